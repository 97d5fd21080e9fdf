/*
 * Converts IP addresses between text and bytes in network order. Text with a colon goes to the
 * IPv6 parser after its zone is split off, other text to the IPv4 parser, which also reads a
 * dotted tail inside IPv6. Both parsers give up at the first departure from the form, so no partly
 * read address gets out. An IPv4 address fills the first four bytes and leaves the rest zero,
 * because equality compares all sixteen.
 */
#include "base/inner_addr.h"

#include <fmt/format.h>

namespace lumaq {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexVal(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal fields of 0..255, no leading zeros, nothing else.
std::optional<std::array<uint8_t, 4>> parse4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    int val = 0;
    while (i < s.size() && isDigit(s[i])) {
      if (i - start == 1 && s[start] == '0') return std::nullopt;  // leading zero
      val = val * 10 + (s[i] - '0');
      // Checked after each digit, so a long run of digits cannot overflow val: "256" is refused at
      // its third digit.
      if (val > 255) return std::nullopt;
      ++i;
    }
    if (i == start) return std::nullopt;
    out[field] = static_cast<uint8_t>(val);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

// Fills groups from the left and notes where "::" stood; the groups after it move to the end once
// their number is known. For "fe80::1", pos ends at 4 with ellipsis at 2, so n is 12: bytes 2 and
// 3 move to 14 and 15, and bytes 2 to 13 become zero.
std::optional<std::array<uint8_t, 16>> parse6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int ellipsis = -1;  // byte position of "::"
  size_t i = 0;
  int pos = 0;  // next byte to fill
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  while (pos < 16) {
    size_t start = i;
    int val = 0;
    while (i < s.size() && i - start < 4 && hexVal(s[i]) >= 0) {
      val = val * 16 + hexVal(s[i]);
      ++i;
    }
    if (i == start) return std::nullopt;
    if (i < s.size() && hexVal(s[i]) >= 0) return std::nullopt;  // more than four digits
    if (i < s.size() && s[i] == '.') {
      // Embedded IPv4 in the last 32 bits.
      if (pos > 12) return std::nullopt;
      auto v4 = parse4(s.substr(start));
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) out[pos + k] = (*v4)[k];
      pos += 4;
      i = s.size();
      break;
    }
    out[pos] = static_cast<uint8_t>(val >> 8);
    out[pos + 1] = static_cast<uint8_t>(val);
    pos += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = pos;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // trailing single colon
    }
  }
  if (i != s.size()) return std::nullopt;
  if (pos < 16) {
    if (ellipsis < 0) return std::nullopt;
    int n = 16 - pos;
    // Goes from the last byte down, because source and target overlap when the gap is shorter than
    // the groups behind it.
    for (int j = pos - 1; j >= ellipsis; --j) out[j + n] = out[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) out[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

}  // namespace

InnerAddr InnerAddr::v4(std::array<uint8_t, 4> b) {
  InnerAddr a;
  a.kind_ = Kind::V4;
  for (int i = 0; i < 4; ++i) a.bytes_[i] = b[i];
  return a;
}

InnerAddr InnerAddr::v6(std::array<uint8_t, 16> b, std::string zone) {
  InnerAddr a;
  a.kind_ = Kind::V6;
  a.bytes_ = b;
  a.zone_ = std::move(zone);
  return a;
}

std::optional<InnerAddr> InnerAddr::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.find(':') == std::string_view::npos) {
    auto b = parse4(text);
    if (!b) return std::nullopt;
    return v4(*b);
  }
  std::string zone;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return std::nullopt;
    text = text.substr(0, pct);
  }
  auto b = parse6(text);
  if (!b) return std::nullopt;
  return v6(*b, std::move(zone));
}

bool InnerAddr::is4In6() const {
  if (kind_ != Kind::V6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

// The zone of a mapped address is dropped, since v4() takes none.
InnerAddr InnerAddr::unmap() const {
  if (!is4In6()) return *this;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

uint32_t InnerAddr::v4Value() const {
  if (!is4()) return 0;
  return uint32_t(bytes_[0]) << 24 | uint32_t(bytes_[1]) << 16 | uint32_t(bytes_[2]) << 8 | uint32_t(bytes_[3]);
}

bool InnerAddr::inPrefix4(const InnerAddr& prefix, int bits) const {
  if (!is4() || !prefix.is4() || bits < 0 || bits > 32) return false;
  if (bits == 0) return true;
  // Shifting a 32-bit value by 32 is undefined, so a full-length prefix has its own case. With
  // bits at 24 the shift leaves 0x000000ff, which inverts to 0xffffff00.
  uint32_t mask = bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
  return (v4Value() & mask) == (prefix.v4Value() & mask);
}

std::string InnerAddr::str() const {
  switch (kind_) {
    case Kind::Unset:
      return "invalid IP";
    case Kind::V4:
      return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
    case Kind::V6:
      break;
  }
  std::string out;
  if (is4In6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  } else {
    // The longest run of two or more zero groups becomes "::" (the first such run on a tie).
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = uint16_t(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > bestLen && j - i >= 2) {
        bestStart = i;
        bestLen = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        out += "::";
        // The loop's own increment makes the last step past the run. For 2001:db8::1 the run
        // starts at group 2 with length 5, so i becomes 6 here and 7 on the next turn.
        i += bestLen - 1;
        continue;
      }
      // After "::" the text already ends in a colon, so no second separator is added.
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", g[i]);
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

}  // namespace lumaq
