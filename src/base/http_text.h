#pragma once
// The plain-ASCII rules of protocol text (HTTP headers, cookies, JSON member
// names, desktop entries): the blanks around a value or one of its parts, and
// names that match without regard to letter case. Bytes outside ASCII are
// compared as they are, whatever the C locale says (the toolkit sets it).
#include <string>
#include <string_view>

namespace lumaq {

constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The text without spaces and tabs at either end.
constexpr std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace lumaq
