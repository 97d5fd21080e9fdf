/*
 * Turns text into a quoted, escaped form for error messages. The loop in quotedText takes one
 * character at a time from the front: decode validates and measures it, and printable decides
 * whether its bytes are copied or escaped by value. Each pass removes at least one byte, so
 * malformed input ends the loop too.
 */
#include "winshell/quote.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace lumaq::winshell {
namespace {

struct Rune {
  char32_t cp;
  size_t len;
};

// One UTF-8 sequence at the front, or nothing when it is not well formed
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<Rune> decode(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // Needs a non-empty view, which the loop in quotedText ensures.
  uint8_t c = b(0);
  if (c < 0x80) return Rune{c, 1};
  // The lead byte gives the length; 0x80 to 0xbf can only continue a sequence and gets 0.
  size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (len == 0 || len > s.size() || c > 0xf4) return std::nullopt;
  // Keeps the lead byte's payload bits. For 0xe2 0x82 0xac that is 2, and the loop makes it 0x82,
  // then 0x20ac.
  char32_t cp = c & (0x7f >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // The least value each length may carry, indexed by len: 0xc0 0x80 decodes to 0, below 0x80, and
  // is refused.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  return Rune{cp, len};
}

// Characters that do not print: controls, format characters, line and
// paragraph separators and non-characters (the ranges that occur in practice).
bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad) return false;
  if ((cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x206f)) return false;
  // The mask matches the last two values of every plane, such as 0xfffe and 0x1ffff.
  if (cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb) || (cp & 0xfffe) == 0xfffe) return false;
  if ((cp >= 0xe000 && cp <= 0xf8ff) || cp >= 0xe0000) return false;  // tags, private use
  return true;
}

}  // namespace

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto r = decode(text);
    if (!r) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[0]));
      // Only the bad byte goes, so a valid character right after it is still decoded.
      text.remove_prefix(1);
      continue;
    }
    std::string_view raw = text.substr(0, r->len);
    text.remove_prefix(r->len);
    switch (r->cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (printable(r->cp)) {
      out += raw;
    } else if (r->cp < 0x80) {
      // The value picks the width: 0x1b gives two digits, 0x200b four and 0xe0001 eight, as
      // 000e0001.
      out += fmt::format("\\x{:02x}", static_cast<uint32_t>(r->cp));
    } else if (r->cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r->cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r->cp));
    }
  }
  return out + "\"";
}

}  // namespace lumaq::winshell
