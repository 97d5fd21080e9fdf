#pragma once
// The cookies of a request from the window, as the panel may see them.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "base/error.h"

namespace lumaq::front {

struct Cookie {
  std::string name;
  std::string value;
};

// Every Cookie header in order, split into name=value pairs. A pair whose
// name is not a token, or whose value holds a byte no cookie value may
// hold, is dropped; one pair of double quotes around a value is removed.
std::vector<Cookie> readCookies(const boost::beast::http::fields& h);

// The longest header value that Beast's fields hold: their lengths are
// 16-bit and count two bytes of their own.
inline constexpr size_t kMaxFieldValue = 65533;
inline constexpr std::string_view kCookiesTooLarge = "the cookies for the panel do not fit in one header";

// One Cookie header value with every cookie not named `drop`, joined by
// "; "; a value holding a space or a comma is written in double quotes.
// Empty when nothing is left; kCookiesTooLarge when the joined value would
// be longer than kMaxFieldValue.
Result<std::string> cookieHeaderWithout(const std::vector<Cookie>& cookies, std::string_view drop);

}  // namespace lumaq::front
