#include "front/proxy_rewrite.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <iterator>
#include <optional>
#include <vector>

#include "base/http_text.h"
#include "front/proxy_cookies.h"
#include "http/query.h"

namespace lumaq::front {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade"};
constexpr std::array<std::string_view, 4> kForwarding = {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                                                         "X-Forwarded-Proto"};

// The comma-separated tokens of every value of the header.
std::vector<std::string> tokens(const bhttp::fields& h, bhttp::field name) {
  std::vector<std::string> out;
  auto [begin, end] = h.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    std::string_view v = it->value();
    while (true) {
      size_t comma = v.find(',');
      std::string_view t = trimBlanks(v.substr(0, comma));
      if (!t.empty()) out.emplace_back(t);
      if (comma == std::string_view::npos) break;
      v = v.substr(comma + 1);
    }
  }
  return out;
}

bool hasToken(const bhttp::fields& h, bhttp::field name, std::string_view token) {
  for (const auto& t : tokens(h, name)) {
    if (equalsIgnoringCase(t, token)) return true;
  }
  return false;
}

bool printable(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// A text in double quotes with backslash escapes, for error messages.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c > 0x7e) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string_view originForm(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return target;
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return target;
  size_t path = target.find_first_of("/?", scheme + 3);
  return path == std::string_view::npos ? std::string_view() : target.substr(path);
}

// The one length that every Content-Length field and list item gives, if any.
Result<std::optional<uint64_t>> agreedLength(const bhttp::fields& h) {
  std::optional<uint64_t> agreed;
  auto [begin, end] = h.equal_range(bhttp::field::content_length);
  for (auto it = begin; it != end; ++it) {
    std::string_view v = it->value();
    for (;;) {
      size_t comma = v.find(',');
      std::string_view t = trimBlanks(v.substr(0, comma));
      uint64_t n = 0;
      auto [last, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      if (t.empty() || ec != std::errc() || last != t.data() + t.size()) {
        return fail(std::string(kConflictingLength));
      }
      if (agreed && *agreed != n) return fail(std::string(kConflictingLength));
      agreed = n;
      if (comma == std::string_view::npos) break;
      v = v.substr(comma + 1);
    }
  }
  return agreed;
}

// The cookie name of a Set-Cookie value: what stands before its "=", without blanks around it.
std::string_view setCookieName(std::string_view value) {
  size_t eq = value.find('=');
  if (eq == std::string_view::npos) return {};  // a nameless cookie
  return trimBlanks(value.substr(0, eq));
}

}  // namespace

void removeWindowCookie(bhttp::fields& answer) {
  auto [it, end] = answer.equal_range(bhttp::field::set_cookie);
  while (it != end) it = setCookieName(it->value()) == kWindowCookie ? answer.erase(it) : std::next(it);
}

std::string upgradeType(const bhttp::fields& h) {
  if (!hasToken(h, bhttp::field::connection, "upgrade")) return {};
  auto it = h.find(bhttp::field::upgrade);
  return it == h.end() ? std::string() : std::string(it->value());
}

void removeHopByHop(bhttp::fields& h) {
  for (const auto& named : tokens(h, bhttp::field::connection)) h.erase(named);
  for (auto name : kHopByHop) h.erase(name);
}

std::string panelTarget(std::string_view target) {
  target = originForm(target);
  size_t q = target.find('?');
  std::string_view pathPart = target.substr(0, q);
  std::string path(pathPart.empty() ? std::string_view("/") : pathPart);
  if (q == std::string_view::npos) return path;
  std::string_view raw = target.substr(q + 1);
  // A bare "?" stays; a query that loses every parameter goes altogether.
  std::string query = http::cleanQuery(raw);
  if (raw.empty() || !query.empty()) path.append(1, '?').append(query);
  return path;
}

Status rewriteForPanel(bhttp::request_header<>& req, std::string_view version) {
  // Read what the window offered before the hop-by-hop headers go.
  std::string upgrade = upgradeType(req);
  if (!printable(upgrade)) return failf("client tried to switch to invalid protocol {}", quoted(upgrade));
  bool trailers = hasToken(req, bhttp::field::te, "trailers");
  auto joined = cookieHeaderWithout(readCookies(req), kWindowCookie);
  if (!joined) return fail(joined.error());
  auto length = agreedLength(req);
  if (!length) return fail(length.error());

  removeHopByHop(req);
  if (trailers) req.set(bhttp::field::te, "trailers");
  if (!upgrade.empty()) {
    req.set(bhttp::field::connection, "Upgrade");
    req.set(bhttp::field::upgrade, upgrade);
  }
  for (auto name : kForwarding) req.erase(name);
  req.target(panelTarget(req.target()));

  req.set(bhttp::field::host, kPanelHost);
  req.erase(kVersionHeader);
  if (!version.empty()) req.set(kVersionHeader, version);
  req.erase(bhttp::field::cookie);
  if (!joined->empty()) req.set(bhttp::field::cookie, *joined);
  // The panel reads one plain number, whatever form the window's parser let through.
  req.erase(bhttp::field::content_length);
  if (*length) req.set(bhttp::field::content_length, std::to_string(**length));
  return {};
}

Status checkUpgradeAnswer(std::string_view requested, const bhttp::fields& answer) {
  std::string got = upgradeType(answer);
  if (!printable(got)) return failf("backend tried to switch to invalid protocol {}", quoted(got));
  if (!equalsIgnoringCase(got, requested)) {
    return failf("backend tried to switch protocol {} when {} was requested", quoted(got), quoted(requested));
  }
  return {};
}

}  // namespace lumaq::front
