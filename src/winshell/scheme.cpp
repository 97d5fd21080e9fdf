#include "winshell/scheme.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http_text.h"
#include "winshell/fs.h"
#include "winshell/xdg.h"

namespace lumaq::winshell {
namespace {

constexpr const char* kDefaultGroup = "Default Applications";
constexpr const char* kEntryGroup = "Desktop Entry";

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_unref)>;

Error glibError(GError* err) {
  Error e(err->message);
  g_error_free(err);
  return e;
}

// The text as a key file that writes back the comments and translations it read. GKeyFile reads a line
// only up to a NUL byte and would drop the rest of it; such a file is refused instead.
Result<KeyFile> readKeyFile(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail("the file holds a NUL byte");
  KeyFile kf(g_key_file_new(), &g_key_file_unref);
  GError* err = nullptr;
  if (!g_key_file_load_from_data(kf.get(), text.data() != nullptr ? text.data() : "", text.size(),
                                 GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), &err))
    return fail(glibError(err));
  return kf;
}

std::string keyFileText(GKeyFile* kf) {
  gsize size = 0;
  std::unique_ptr<gchar, decltype(&g_free)> text(g_key_file_to_data(kf, &size, nullptr), &g_free);
  return std::string(text.get(), size);
}

// The items of a list value, without the blanks around them; empty ones are left out.
std::vector<std::string> listItems(GKeyFile* kf, const char* group, const char* key) {
  std::vector<std::string> items;
  gsize n = 0;
  gchar** list = g_key_file_get_string_list(kf, group, key, &n, nullptr);
  for (gsize i = 0; i < n; ++i) {
    std::string_view item = trimBlanks(list[i]);
    if (!item.empty()) items.emplace_back(item);
  }
  g_strfreev(list);
  return items;
}

size_t keyLines(GKeyFile* kf, const char* group, const char* key) {
  gsize n = 0;
  gchar** keys = g_key_file_get_keys(kf, group, &n, nullptr);
  size_t count = std::count_if(keys, keys + n, [&](const gchar* k) { return std::string_view(k) == key; });
  g_strfreev(keys);
  return count;
}

// Leaves the first line of a key that a hand-edited file repeats in the group, and returns the ids that all of
// them listed, in the order they stood. Readers disagree on which line counts (GIO takes the last, xdg-mime the
// first). GKeyFile keeps every line but reaches only the last; reading its text again brings the one before
// to light.
Result<std::vector<std::string>> foldRepeats(KeyFile& kf, const char* group, const char* key) {
  std::vector<std::vector<std::string>> lines;
  while (true) {
    lines.push_back(listItems(kf.get(), group, key));
    if (keyLines(kf.get(), group, key) <= 1) break;
    g_key_file_remove_key(kf.get(), group, key, nullptr);
    auto again = readKeyFile(keyFileText(kf.get()));
    if (!again) return fail(again.error());
    kf = std::move(*again);
  }
  std::vector<std::string> ids;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    for (auto& id : *line) {
      if (std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
    }
  }
  return ids;
}

// The characters for which the Desktop Entry rules require an Exec argument
// to be quoted. Quoting only then keeps the entry runnable by openers that
// split Exec on blanks and run the first word as it is (generic xdg-open).
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Inside a quoted Exec argument `"`, backtick, `$` and backslash take a
// backslash; a literal percent sign is written twice, quoted or not, as it is
// no field code.
std::string execArg(std::string_view s) {
  bool quote = s.find_first_of(kReserved) != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (char c : s) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return quote ? out + "\"" : out;
}

// The first argument of an Exec value whose string escapes are undone.
std::string firstExecArg(std::string_view exec) {
  std::string out;
  if (!exec.starts_with('"')) {
    out = exec.substr(0, exec.find_first_of(" \t"));
  } else {
    for (size_t i = 1; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      out += exec[i];
    }
  }
  std::string program;
  for (size_t i = 0; i < out.size(); ++i) {
    program += out[i];
    if (out[i] == '%' && i + 1 < out.size() && out[i + 1] == '%') ++i;
  }
  return program;
}

// An absolute path as it is, a bare name through $PATH; nothing unless it
// names an executable file.
std::optional<std::string> executable(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (program.starts_with('/') && ::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  for (const auto& dir : absoluteEntries(std::getenv("PATH"))) {
    std::string candidate = (dir / program).string();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// What the installed launcher of the program starts, when there is one for
// the scheme; the first data directory that holds the launcher decides.
std::optional<std::string> installedProgram(std::string_view scheme, std::string_view exePath) {
  std::string id = std::filesystem::path(exePath).filename().string() + ".desktop";
  for (const auto& dir : dataDirs()) {
    auto text = readWholeFile(dir / "applications" / id);
    if (!text) continue;
    auto program = entryProgram(*text, scheme);
    return program ? executable(*program) : std::nullopt;
  }
  return std::nullopt;
}

// Takes back what an earlier start registered for this user (an earlier version did so also for the
// installed program), so that nothing of it shadows the installed launcher or outlives the package. The
// list is read first: a file that cannot be read leaves everything as it was.
Status unregister(const std::filesystem::path& entry, const std::filesystem::path& list, const std::string& mimeapps,
                  std::string_view mimeType, std::string_view id) {
  auto kept = withoutDefaultApp(mimeapps, mimeType, id);
  if (!kept) return fail(wrap(fmt::format("read {}", list.string()), kept.error()));
  std::error_code ec;
  std::filesystem::remove(entry, ec);
  if (ec) return fail(wrap(entry.string(), sysError(ec)));
  if (*kept == mimeapps) return {};
  return writeFileAtomic(list, *kept, FileAccess::EveryoneReads);
}

}  // namespace

std::optional<std::string> entryProgram(std::string_view entry, std::string_view scheme) {
  auto kf = readKeyFile(entry);
  if (!kf) return std::nullopt;
  std::vector<std::string> types = listItems(kf->get(), kEntryGroup, "MimeType");
  if (std::ranges::find(types, fmt::format("x-scheme-handler/{}", scheme)) == types.end()) return std::nullopt;
  std::unique_ptr<gchar, decltype(&g_free)> exec(g_key_file_get_string(kf->get(), kEntryGroup, "Exec", nullptr),
                                                 &g_free);
  if (exec == nullptr) return std::nullopt;
  std::string program = firstExecArg(exec.get());
  if (program.empty()) return std::nullopt;
  return program;
}

std::string schemeDesktopId(std::string_view scheme) { return fmt::format("{}-handler.desktop", scheme); }

std::string schemeCommandLine(std::string_view exePath) { return execArg(exePath) + " %u"; }

std::string schemeDesktopEntry(std::string_view scheme, std::string_view description, std::string_view exePath) {
  KeyFile kf(g_key_file_new(), &g_key_file_unref);
  auto set = [&](const char* key, const std::string& value) {
    g_key_file_set_string(kf.get(), kEntryGroup, key, value.c_str());
  };
  set("Type", "Application");
  set("Name", std::string(description));
  set("TryExec", std::string(exePath));
  set("Exec", schemeCommandLine(exePath));
  set("MimeType", fmt::format("x-scheme-handler/{};", scheme));
  g_key_file_set_boolean(kf.get(), kEntryGroup, "NoDisplay", TRUE);
  g_key_file_set_boolean(kf.get(), kEntryGroup, "Terminal", FALSE);
  return keyFileText(kf.get());
}

Result<std::string> withDefaultApp(std::string_view mimeapps, std::string_view mimeType, std::string_view desktopId) {
  auto kf = readKeyFile(mimeapps);
  if (!kf) return fail(kf.error());
  std::string type(mimeType);
  if (auto folded = foldRepeats(*kf, kDefaultGroup, type.c_str()); !folded) return fail(folded.error());
  g_key_file_set_string(kf->get(), kDefaultGroup, type.c_str(), std::string(desktopId).c_str());
  return keyFileText(kf->get());
}

Result<std::string> withoutDefaultApp(std::string_view mimeapps, std::string_view mimeType,
                                      std::string_view desktopId) {
  auto kf = readKeyFile(mimeapps);
  if (!kf) return fail(kf.error());
  std::string type(mimeType);
  if (!g_key_file_has_key(kf->get(), kDefaultGroup, type.c_str(), nullptr)) return std::string(mimeapps);
  auto ids = foldRepeats(*kf, kDefaultGroup, type.c_str());
  if (!ids) return fail(ids.error());
  if (std::erase(*ids, desktopId) == 0) return std::string(mimeapps);
  if (ids->empty()) {
    g_key_file_remove_key(kf->get(), kDefaultGroup, type.c_str(), nullptr);
  } else {
    std::vector<const gchar*> items;
    for (const auto& id : *ids) items.push_back(id.c_str());
    g_key_file_set_string_list(kf->get(), kDefaultGroup, type.c_str(), items.data(), items.size());
  }
  return keyFileText(kf->get());
}

Status RegisterScheme(std::string_view scheme, std::string_view description, std::string_view exePath) {
  auto data = dataHome();
  if (!data) return fail(data.error());
  auto config = configHome();
  if (!config) return fail(config.error());

  std::filesystem::path apps = *data / "applications";
  std::filesystem::path list = *config / "mimeapps.list";
  std::string id = schemeDesktopId(scheme);
  std::string mimeType = fmt::format("x-scheme-handler/{}", scheme);
  std::string current;
  if (auto text = readWholeFile(list)) {
    current = std::move(*text);
  } else if (text.error().code() != std::errc::no_such_file_or_directory) {
    return fail(text.error());
  }

  if (installedProgram(scheme, exePath)) return unregister(apps / id, list, current, mimeType, id);

  // The new list first: a file that is no key file is left as it is, and so is everything else.
  auto updated = withDefaultApp(current, mimeType, id);
  if (!updated) return fail(wrap(fmt::format("read {}", list.string()), updated.error()));
  if (auto s = makeDirs(apps, 0700); !s) return s;
  if (auto s = writeFileAtomic(apps / id, schemeDesktopEntry(scheme, description, exePath), FileAccess::EveryoneReads);
      !s)
    return s;
  if (auto s = makeDirs(*config, 0700); !s) return s;
  return writeFileAtomic(list, *updated, FileAccess::EveryoneReads);
}

}  // namespace lumaq::winshell
