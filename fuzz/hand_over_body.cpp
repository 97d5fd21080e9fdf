// The JSON bodies of POST /app/forward and POST /app/invite as the handlers
// read them: at most the first 8192 bytes, one JSON value, its member "link".
// Two inputs per run: the raw bytes as a body, and a well-formed body built
// from them whose link must come through exactly when it fits the limit.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "front/request_body.h"

namespace {

using lumaq::front::readMember;

// The body limit of both endpoints.
constexpr size_t kLimit = 8192;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "hand_over_body: %s\n", what);
  std::abort();
}

// What a handler makes of the body: only the first kLimit bytes are read.
lumaq::Result<std::string> asHandler(std::string_view body) {
  return readMember(body.substr(0, std::min(body.size(), kLimit)), "link");
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Where the first JSON value of the text ends, by Boost's own parser; nullopt
// when the text does not begin with a whole value.
std::optional<size_t> firstValueEnd(std::string_view text, boost::json::value& out) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  size_t n = p.write_some(text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  if (!p.done()) {
    p.finish(ec);
    if (ec || !p.done()) return std::nullopt;
  }
  out = p.release();
  // The parser may have gone on through white space after the value.
  while (n > 0 && std::string_view(" \t\r\n").find(text[n - 1]) != std::string_view::npos) --n;
  return n;
}

// The reading rules for this one record: an object (or null) whose members
// named "link" in any letter case hold texts, the last non-null one counting.
std::optional<std::string> linkOf(const boost::json::value& v) {
  if (v.is_null()) return std::string();
  if (!v.is_object()) return std::nullopt;
  std::string link;
  for (const auto& m : v.as_object()) {
    if (!equalFold(m.key(), "link") || m.value().is_null()) continue;
    if (!m.value().is_string()) return std::nullopt;
    link = std::string(m.value().as_string());
  }
  return link;
}

void checkRaw(std::string_view body) {
  auto got = asHandler(body);
  boost::json::value v;
  auto end = firstValueEnd(body, v);
  std::optional<std::string> want;
  if (end && *end <= kLimit) want = linkOf(v);
  if (!want) {
    check(!got.has_value(), "a body was taken whose value is not a link record ending within the limit");
    check(!got.error().text().empty(), "a refusal without a reason");
    return;
  }
  check(got.has_value(), "a link record ending within the limit was refused");
  check(*got == *want, "the link read is not the body's link member");
}

// Valid UTF-8 text made of the input, so that it can be a JSON string.
std::string asText(std::string_view in) {
  std::string s;
  for (char c : in) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      s += c;
    } else {
      s += static_cast<char>(0xc0 | (b >> 6));
      s += static_cast<char>(0x80 | (b & 0x3f));
    }
  }
  return s;
}

void checkBuilt(std::string_view in) {
  if (in.size() < 2) return;
  // The first two bytes pick how much white space comes before the object,
  // so the object's end falls on either side of the limit.
  auto byte = [&in](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(in[i])); };
  size_t pad = (byte(0) << 8 | byte(1)) % (kLimit + 64);
  std::string link = asText(in.substr(2));
  std::string object = boost::json::serialize(boost::json::object{{"other", 1}, {"link", link}});
  std::string body = std::string(pad, ' ') + object + "trailing bytes are not read";
  auto got = asHandler(body);
  if (pad + object.size() <= kLimit) {
    check(got.has_value(), "a valid link record within the limit was refused");
    check(*got == link, "the link came through changed");
  } else {
    check(!got.has_value(), "a link record running past the limit was taken");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkRaw(in);
  checkBuilt(in);
  return 0;
}
