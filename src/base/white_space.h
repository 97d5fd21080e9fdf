#pragma once
// Characters with the Unicode White_Space property, recognised in UTF-8 text
// without decoding it: links and keys that mail programs broke over lines or
// padded with no-break spaces still read as the text that was sent.
#include <cstddef>
#include <string>
#include <string_view>

namespace lumaq {

// The byte length of the white-space character that begins at s[i], or 0.
inline size_t whiteSpaceAt(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char c = at(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2) return at(1) == 0x85 || at(1) == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  if (c == 0xE1) return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE3) return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;  // U+3000
  if (c != 0xE2) return 0;
  unsigned char c1 = at(1), c2 = at(2);
  if (c1 == 0x80) {
    bool spaces = c2 >= 0x80 && c2 <= 0x8A;                    // U+2000..U+200A
    bool separators = c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF;  // U+2028, U+2029, U+202F
    return spaces || separators ? 3 : 0;
  }
  return c1 == 0x81 && c2 == 0x9F ? 3 : 0;  // U+205F
}

// The text with every white-space character taken out; other bytes, valid
// UTF-8 or not, stay as they are.
inline std::string removeWhiteSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (size_t n = whiteSpaceAt(s, i)) {
      i += n;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// The text without white space at either end.
inline std::string_view trimWhiteSpace(std::string_view s) {
  while (size_t n = whiteSpaceAt(s, 0)) s.remove_prefix(n);
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (whiteSpaceAt(s, s.size() - n) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace lumaq
