#include "front/proxy_cookies.h"

#include "base/http_text.h"

namespace lumaq::front {
namespace {

namespace bhttp = boost::beast::http;

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool validValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

bool readValue(std::string_view raw, std::string& out) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (char c : raw) {
    if (!validValueByte(static_cast<unsigned char>(c))) return false;
  }
  out = std::string(raw);
  return true;
}

void readLine(std::string_view line, std::vector<Cookie>& out) {
  while (!line.empty()) {
    size_t semi = line.find(';');
    std::string_view part = trimBlanks(line.substr(0, semi));
    line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view name = trimBlanks(part.substr(0, eq));
    if (!validName(name)) continue;
    Cookie c{.name = std::string(name)};
    if (!readValue(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), c.value)) continue;
    out.push_back(std::move(c));
  }
}

}  // namespace

std::vector<Cookie> readCookies(const bhttp::fields& h) {
  std::vector<Cookie> out;
  auto [begin, end] = h.equal_range(bhttp::field::cookie);
  for (auto it = begin; it != end; ++it) readLine(trimBlanks(it->value()), out);
  return out;
}

Result<std::string> cookieHeaderWithout(const std::vector<Cookie>& cookies, std::string_view drop) {
  auto quoted = [](const Cookie& c) { return c.value.find_first_of(" ,") != std::string::npos; };
  size_t length = 0;
  for (const Cookie& c : cookies) {
    if (c.name == drop) continue;
    if (length > 0) length += 2;
    length += c.name.size() + 1 + c.value.size() + (quoted(c) ? 2 : 0);
  }
  if (length > kMaxFieldValue) return fail(std::string(kCookiesTooLarge));
  std::string out;
  out.reserve(length);
  for (const Cookie& c : cookies) {
    if (c.name == drop) continue;
    if (!out.empty()) out += "; ";
    out += c.name;
    out += '=';
    if (quoted(c)) out += '"';
    out += c.value;
    if (quoted(c)) out += '"';
  }
  return out;
}

}  // namespace lumaq::front
