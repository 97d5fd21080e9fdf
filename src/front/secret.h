#pragma once
// Comparing the secrets that arrive in requests (launch key, session cookie,
// hand-over token) without leaking how much of them matched.
#include <sodium.h>

#include <string_view>

namespace lumaq::front {

// Values of different length are unequal at once.
inline bool secretEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lumaq::front
