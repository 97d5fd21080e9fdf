/*
 * Splits an address at its last colon and refuses brackets or colons that make the split
 * ambiguous. The host and port returned are views into the caller's text, so that text must
 * outlive them.
 */
#include "tunnel/hostport.h"

namespace lumaq::tunnel {
namespace {

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

std::unexpected<Error> addrError(std::string_view text, std::string_view why) {
  if (text.empty()) return fail(std::string(why));
  return failf("address {}: {}", text, why);
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return addrError(text, kMissingPort);

  HostPort out;
  // Positions before which a '[' or a ']' may legitimately appear.
  size_t openFrom = 0;
  size_t closeFrom = 0;
  // A colon was found, so the text is not empty and front() is defined.
  if (text.front() == '[') {
    const size_t end = text.find(']');
    if (end == std::string_view::npos) return addrError(text, "missing ']' in address");
    if (end + 1 == text.size()) return addrError(text, kMissingPort);
    if (end + 1 != colon) {
      // Either "]" is not followed by a colon, or by one that is not the last.
      return addrError(text, text[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    // For "[::1]:80", end is 4 and colon is 5: the host is the three characters "::1", and the
    // bracket searches below start at 1 and 5, past the legitimate pair.
    out.host = text.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    out.host = text.substr(0, colon);
    if (out.host.find(':') != std::string_view::npos) return addrError(text, kTooManyColons);
  }
  if (text.find('[', openFrom) != std::string_view::npos) return addrError(text, "unexpected '[' in address");
  if (text.find(']', closeFrom) != std::string_view::npos) return addrError(text, "unexpected ']' in address");
  out.port = text.substr(colon + 1);
  return out;
}

}  // namespace lumaq::tunnel
