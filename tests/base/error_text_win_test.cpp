// System error texts in the user's language arrive as UTF-8, whatever the
// ANSI code page. Run once per language (LANG, as Wine takes it from the
// host locale); the texts are Wine's translations of Windows' messages.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/socket.h"

namespace lumaq {
namespace {

struct Language {
  std::string_view lang;  // LANG's first two letters
  std::string_view accessDenied, fileNotFound, connectionRefused;
};

constexpr Language kLanguages[] = {
    {"en", "Access denied.", "File not found.", "Connection refused."},
    {"fr", "Accès refusé.", "Fichier introuvable.", "Connexion refusée."},
    {"de", "Zugriff verweigert.", "Datei nicht gefunden.", "Verbindung abgelehnt."},
    {"ru", "Доступ запрещён.", "Файл не найден.", "Соединение отвергнуто."},
};

const Language* current() {
  const char* lang = std::getenv("LANG");
  std::string_view code = lang != nullptr && std::string_view(lang).size() >= 2 ? std::string_view(lang, 2) : "en";
  if (code == "C.") code = "en";
  for (const Language& l : kLanguages) {
    if (l.lang == code) return &l;
  }
  return nullptr;
}

Error windowsError(DWORD code) { return sysError(std::error_code(static_cast<int>(code), std::system_category())); }

TEST(SystemErrorText, IsTheSystemsOwnMessageInUtf8) {
  const Language* l = current();
  ASSERT_NE(l, nullptr) << "no texts for LANG=" << std::getenv("LANG");
  EXPECT_EQ(windowsError(ERROR_ACCESS_DENIED).text(), l->accessDenied);
  EXPECT_EQ(windowsError(ERROR_FILE_NOT_FOUND).text(), l->fileNotFound);
  // Asio's and Beast's errors take Boost's road to the same messages (Boost drops the final period).
  std::string_view denied = l->accessDenied;
  denied.remove_suffix(1);
  EXPECT_EQ(boost::system::error_code(ERROR_ACCESS_DENIED, boost::system::system_category()).message(), denied);
  // A name lookup's failure is told by its Winsock code.
  EXPECT_EQ(platform::lookupErrorText(WSAECONNREFUSED), l->connectionRefused);
  // The code stays attached for whoever decides by it.
  EXPECT_EQ(windowsError(ERROR_ACCESS_DENIED).code().value(), static_cast<int>(ERROR_ACCESS_DENIED));
}

TEST(SystemErrorText, AnUnknownCodeIsNamedByItsNumber) {
  EXPECT_EQ(windowsError(0x2fffffff).text(), "Windows error 805306367");
}

}  // namespace
}  // namespace lumaq
