/*
 * Decides whether a link may be opened by parsing it as a URI, which needs a scheme.
 */
#include "winshell/open_external.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "winshell/quote.h"

namespace lumaq::winshell {

Result<std::string> externalURL(std::string_view link) {
  auto refused = [&] { return failf("refusing to open {}", quotedText(link)); };
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) return refused();
  boost::urls::url u(*parsed);
  // Lower case comes first so that a link starting with HTTPS: passes the exact comparison below.
  u.normalize_scheme();
  if (u.scheme() != "https" && u.scheme() != "http") return refused();
  return std::string(u.buffer());
}

}  // namespace lumaq::winshell
