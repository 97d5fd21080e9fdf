#include <sodium.h>

#include <optional>

#include "invite/link.h"
#include "base/white_space.h"

namespace lumaq::invite {
namespace {

constexpr std::string_view kPrefix = "lumaq-control://invite/";
constexpr int64_t kVersion = 1;
constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

constexpr char kNotInvitation[] = "not an invitation link";
constexpr char kDamaged[] = "the invitation link is damaged";
constexpr char kNewer[] = "this invitation needs a newer version of the app";
constexpr char kIncomplete[] = "the invitation link is incomplete";

std::string encode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    kVariant);
  out.resize(out.size() - 1);  // the encoder's closing NUL
  return out;
}

// Strict: besides "=" and characters outside the alphabet, a last character
// whose unused low bits are not zero is refused, so every payload has exactly
// one spelling and a link cannot be altered without the change showing.
std::optional<std::string> decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, kVariant) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace

std::string String(const Link& l) { return std::string(kPrefix) + encode(json::write(toJson(l))); }

Result<Link> Parse(std::string_view text) {
  std::string whole = removeWhiteSpace(text);
  std::string_view s = whole;
  if (!s.starts_with(kPrefix)) return fail(kNotInvitation);
  s.remove_prefix(kPrefix.size());
  if (s.ends_with('/')) s.remove_suffix(1);

  auto payload = decode(s);
  if (!payload || payload->empty()) return fail(kDamaged);
  auto value = json::parseWhole(*payload);
  if (!value) return fail(kDamaged);
  Link l;
  if (!readLink(*value, l)) return fail(kDamaged);

  if (l.Version != kVersion) return fail(kNewer);
  if (l.Key.empty() || !l.IP.is4() || l.Nodes.empty()) return fail(kIncomplete);
  return l;
}

}  // namespace lumaq::invite
