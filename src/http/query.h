#pragma once
// Form-style query texts: escaping, unescaping, and the clean-up that a
// forwarded request's query gets.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaq::http {

// Letters, digits and "-_.~" stay, a space becomes "+", every other byte
// "%XX" with upper-case hex digits.
std::string queryEscape(std::string_view s);

// The reverse: "+" is a space, "%XX" a byte; nullopt on a "%" that is not
// followed by two hex digits.
std::optional<std::string> queryUnescape(std::string_view s);

// The name=value pairs of a raw query in their order, unescaped; a pair
// without "=" has an empty value. Pairs that cannot be parsed (a ";" in them,
// a bad escape, an empty pair) are left out.
std::vector<std::pair<std::string, std::string>> queryPairs(std::string_view raw);

// A raw query as it may be forwarded. A query without ";" and without a bad
// "%" escape stays byte for byte. Otherwise it is parsed as name=value pairs,
// the pairs that cannot be parsed (a ";" in them, a bad escape, an empty
// pair) are dropped, and the rest is written again sorted by name.
std::string cleanQuery(std::string_view raw);

}  // namespace lumaq::http
