// The window's Cookie headers on their way to the panel: each line of the
// input is one Cookie header. The panel never sees the session cookie, and
// every other pair the reader takes reaches it unchanged and in order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "front/proxy_cookies.h"
#include "front/proxy_rewrite.h"
#include "http/limits.h"
#include "http/stream.h"

namespace {

using namespace lumaq::front;
namespace bhttp = boost::beast::http;

constexpr std::string_view kSession = "lumaq_app";

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "proxy_cookies: %s\n", what);
  std::abort();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// HTTP's optional white space: a CR never reaches the proxy, the local server's parser refuses it.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t";
  while (!s.empty() && kSpace.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kSpace.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool allOf(std::string_view s, bool (*ok)(unsigned char)) {
  for (char c : s) {
    if (!ok(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// RFC 7230 tchar.
bool tokenChar(unsigned char c) {
  constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  return c > 0x20 && c < 0x7f && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}
bool valueChar(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }
bool plainChar(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool plainNameChar(unsigned char c) { return plainChar(c) || c == '_' || c == '-'; }

// Pairs any reader must take: a plain name, "=", a plain value.
std::vector<Cookie> plainPairs(const std::vector<std::string_view>& lines) {
  std::vector<Cookie> out;
  for (std::string_view line : lines) {
    for (std::string_view part : split(line, ';')) {
      part = trim(part);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view name = part.substr(0, eq), value = part.substr(eq + 1);
      if (allOf(name, plainNameChar) && allOf(value, plainChar)) out.push_back({std::string(name), std::string(value)});
    }
  }
  return out;
}

bool sameCookie(const Cookie& a, const Cookie& b) { return a.name == b.name && a.value == b.value; }

bool isSubsequence(const std::vector<Cookie>& small, const std::vector<Cookie>& big) {
  size_t i = 0;
  for (const Cookie& c : big) {
    if (i < small.size() && sameCookie(small[i], c)) ++i;
  }
  return i == small.size();
}

bool sameList(const std::vector<Cookie>& a, const std::vector<Cookie>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameCookie(a[i], b[i])) return false;
  }
  return true;
}

// The names in a Cookie header as the panel would split it.
void checkNoSession(std::string_view header) {
  for (std::string_view part : split(header, ';')) {
    check(trim(part.substr(0, part.find('='))) != kSession, "the session cookie reaches the panel");
  }
}

// The request as the server's parser hands it to the proxy; false when the
// parser refuses the lines (such a request never reaches the proxy).
bool parseRequest(const std::vector<std::string_view>& lines, bhttp::request_header<>& out) {
  std::string text = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (std::string_view line : lines) text.append("Cookie: ").append(line).append("\r\n");
  text += "\r\n";
  lumaq::http::StreamParser<true> p;
  lumaq::http::prepareParser(p);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(text.data(), text.size()), ec);
  if (ec || !p.is_header_done()) return false;
  out = p.get().base();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> lines = split(std::string_view(reinterpret_cast<const char*>(data), size), '\n');
  // A Cookie line longer than the fields can hold never gets past the local server (431).
  for (std::string_view line : lines) {
    if (line.size() > lumaq::http::limits::kFieldBytes) return 0;
  }
  bhttp::fields h;
  for (std::string_view line : lines) h.insert(bhttp::field::cookie, line);

  std::vector<Cookie> cookies = readCookies(h);
  for (const Cookie& c : cookies) {
    check(!c.name.empty() && allOf(c.name, tokenChar), "a cookie name that is not a token was taken");
    check(allOf(c.value, valueChar), "a cookie value with a forbidden byte was taken");
  }
  check(isSubsequence(plainPairs(lines), cookies), "a plain name=value pair was lost or reordered");

  std::vector<Cookie> others;
  for (const Cookie& c : cookies) {
    if (c.name != kSession) others.push_back(c);
  }
  auto result = cookieHeaderWithout(cookies, kSession);
  if (!result) {
    check(result.error().text() == kCookiesTooLarge, "joining failed for another reason than length");
    return 0;
  }
  std::string joined = *result;
  check(joined.size() <= kMaxFieldValue, "the joined header is longer than a field holds");
  check(joined.empty() == others.empty(), "the joined header is empty exactly when nothing is left");
  checkNoSession(joined);
  bhttp::fields back;
  if (!joined.empty()) back.insert(bhttp::field::cookie, joined);
  check(sameList(readCookies(back), others), "the joined header does not read back to the other cookies in order");

  bhttp::request_header<> req;
  if (!parseRequest(lines, req)) return 0;
  auto fromParsed = cookieHeaderWithout(readCookies(req), kSession);
  auto rewritten = rewriteForPanel(req, "0.0.0-fuzz");
  check(rewritten.has_value() == fromParsed.has_value(), "a plain GET was refused for another reason than its cookies");
  if (!rewritten) return 0;
  check(req.count(bhttp::field::cookie) <= 1, "more than one Cookie header goes to the panel");
  auto it = req.find(bhttp::field::cookie);
  std::string sent = it == req.end() ? std::string() : std::string(it->value());
  check(sent == *fromParsed, "the panel's Cookie header is not the window's cookies less the session cookie");
  checkNoSession(sent);
  return 0;
}
