/*
 * Passes a link that externalURL accepts to the desktop's default handler and turns a failure into
 * an Error.
 */
#include <gio/gio.h>

#include "winshell/open_external.h"

namespace lumaq::winshell {

Status OpenExternal(std::string_view link) {
  auto url = externalURL(link);
  if (!url) return fail(url.error());
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) {
    Error e(err != nullptr ? err->message : "the link could not be opened");
    // Frees the GError, which belongs to the caller.
    g_clear_error(&err);
    return fail(std::move(e));
  }
  return {};
}

}  // namespace lumaq::winshell
