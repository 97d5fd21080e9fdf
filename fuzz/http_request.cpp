// Raw bytes as one connection to the local server, served from memory on
// the fuzzer's own thread: the header parser with the server's own limits
// (the header limit scaled down, so that small inputs meet it and a run
// stays fast), the form of the target, the cleaning of the path, and the
// app's route table. Whatever the server takes reaches exactly the handler the routing
// rules name (or a redirect to the clean path that stays on this origin);
// whatever it refuses reaches no handler and gets 400, 431 or nothing; and
// nothing a client sends ends the process.
#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"
#include "http/server.h"
#include "http/stream.h"

namespace {

using namespace lumaq;
using namespace lumaq::http;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "http_request: %s\n", what);
  std::abort();
}

// The server's header limit here: above Beast's 4 KiB buffer for a folded
// field value, so that both limits are met.
constexpr uint32_t kHeaderBytes = 4608;
// The client's bytes arrive in pieces of this size: a header near the limit
// comes in several reads, as over a socket.
constexpr size_t kPieceBytes = kHeaderBytes / 4;

// A connection whose client sent the bytes and closed its side; what the
// server writes is kept.
class MemoryConn : public Conn {
 public:
  explicit MemoryConn(std::string_view in) : in_(in) {}
  Result<size_t> readSome(std::span<char> out, const Context&, Deadline) override {
    if (shut_) return fail("use of a closed connection");
    size_t n = std::min({out.size(), in_.size(), kPieceBytes});
    std::copy_n(in_.data(), n, out.data());
    in_.remove_prefix(n);
    return n;
  }
  Status writeAll(std::string_view data, const Context&, Deadline) override {
    if (shut_) return fail("use of a closed connection");
    out_.append(data);
    return {};
  }
  void shutdown() override { shut_ = true; }
  const std::string& written() const { return out_; }

 private:
  std::string_view in_;
  std::string out_;
  bool shut_ = false;
};

struct Route {
  std::string_view method, pattern, name;
};

// The app's route table, in its order; "" is the catch-all of every method.
constexpr Route kRoutes[] = {
    {"GET", "/app/launch", "launch"},
    {"POST", "/app/forward", "forward"},
    {"GET", "/app/", "home"},
    {"GET", "/app/setup", "setup"},
    {"GET", "/app/status", "status"},
    {"POST", "/app/invite", "invite"},
    {"POST", "/app/forget", "forget"},
    {"POST", "/app/device-key", "device-key"},
    {"POST", "/app/device-link", "device-link"},
    {"GET", "/app/device-qr.png", "device-qr"},
    {"", "/", "proxy"},
};

// What a handler saw of the first request.
struct Seen {
  bool called = false;
  std::string name, method, path;
};
Seen seen;
Server* server;
const MemoryConn* current;  // the connection being served

// How much of each input is also cleaned as a path by itself.
constexpr size_t kCleanCheckBytes = 256;

bool isGet(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The routing rules spelled out for this table: the exact routes by method
// (GET taking HEAD), the subtree "/app/" for GET, "/app" sent on to it, and
// the panel proxy for all the rest.
struct Expected {
  std::string redirect;  // Location of a 301; empty when a handler serves
  std::string_view name;
};
Expected expectedFor(std::string_view method, std::string_view path, std::string_view query) {
  if (std::string clean = cleanPath(path); clean != path) return {escapeLocation(clean, query), {}};
  if (isGet(method) && path == "/app") return {escapeLocation("/app/", query), {}};
  for (const Route& r : kRoutes) {
    bool methodOk = r.method == method || (r.method == "GET" && method == "HEAD");
    if (methodOk && !r.pattern.ends_with('/') && r.pattern == path) return {{}, r.name};
  }
  if (isGet(method) && path.starts_with("/app/")) return {{}, "home"};
  return {{}, "proxy"};
}

bool hasDotSegment(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == "..") return true;
    i = j + 1;
  }
  return false;
}

bool isClean(std::string_view p) {
  return p.starts_with('/') && p.find("//") == std::string_view::npos && !hasDotSegment(p);
}

void checkClean(std::string_view path) {
  std::string c = cleanPath(path);
  check(isClean(c), "a cleaned path is not clean");
  check(cleanPath(c) == c, "cleaning is not idempotent");
  check(!path.ends_with('/') || c.ends_with('/'), "cleaning lost the trailing slash");
  check(!isClean(path) || c == path, "a clean path is changed by cleaning");
}

// A Location no browser can read as another host: a single leading slash,
// and nothing but plain URL characters and whole escapes.
void checkLocation(std::string_view loc) {
  check(loc.starts_with('/') && !loc.starts_with("//"), "a redirect leaves this origin");
  constexpr std::string_view kPlain = "-._~!$&'()*+,;=:@/?%";
  for (size_t i = 0; i < loc.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(loc[i]);
    check(std::isalnum(c) || kPlain.find(static_cast<char>(c)) != std::string_view::npos,
          "a redirect carries a byte unescaped");
    if (c == '%') {
      check(i + 2 < loc.size() && std::isxdigit(loc[i + 1]) && std::isxdigit(loc[i + 2]), "a broken escape");
    }
  }
}

void startServer() {
  Router router;
  for (const Route& r : kRoutes) {
    router.handle(std::string(r.method), std::string(r.pattern), [name = r.name](Request& req, ResponseWriter& w) {
      // Only the first request counts: nothing was answered before it.
      if (current->written().empty()) {
        seen = Seen{true, std::string(name), std::string(req.method()), std::string(req.path())};
      }
      (void)w.write(name);
    });
  }
  // Lives as long as the process; only serveConnection() is used.
  server = new Server(router.handler(), ServerOptions{.headerBytes = kHeaderBytes});
}

struct Answer {
  unsigned status = 0;
  std::string location;
};

// The first answer the server wrote; status 0 when it wrote none.
Answer firstAnswer(std::string_view bytes) {
  if (bytes.empty()) return {};
  bhttp::response_parser<bhttp::empty_body> p;
  p.skip(true);  // the body does not matter, and a HEAD answer has none
  p.header_limit(1 << 20);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  check(p.is_header_done(), "the server's answer has no readable header");
  Answer a{p.get().result_int(), {}};
  if (auto it = p.get().find(bhttp::field::location); it != p.get().end()) a.location = std::string(it->value());
  return a;
}

// The server's rules for a parsed header, spelled out: the target in origin
// form (an absolute http or https target counts by its path and query), one
// Host in HTTP/1.1 and at most one before, and a Transfer-Encoding only with
// chunked last. nullopt when the request is refused.
std::optional<std::string> servedTarget(const StreamParser<true>& p) {
  const auto& h = p.get();
  size_t hosts = h.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && h.version() >= 11)) return std::nullopt;
  if (h.find(bhttp::field::transfer_encoding) != h.end() && !p.chunked()) return std::nullopt;
  std::string_view t = h.target();
  if (t.starts_with('/')) return std::string(t);
  auto u = boost::urls::parse_absolute_uri(t);
  if (!u || !u->has_authority()) return std::nullopt;
  std::string scheme(u->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string out(u->encoded_path());
  if (out.empty()) out = "/";
  if (u->has_query()) out += "?" + std::string(u->encoded_query());
  return out;
}

void checkServed(const Answer& a, std::string_view method, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  size_t q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  checkClean(path);
  Expected want = expectedFor(method, path, query);
  check(a.status != 0, "the server dropped a request it takes");
  check(a.status != 404 && a.status != 405, "the router answered by itself");
  if (!want.redirect.empty()) {
    check(!seen.called, "a handler served a path that needed a redirect");
    check(a.status == 301 && a.location == want.redirect, "the redirect is not to the cleaned path");
    checkLocation(a.location);
    return;
  }
  check(seen.called && a.status == 200, "no handler served the request");
  check(seen.name == want.name, "the request reached the wrong handler");
  check(seen.method == method && seen.path == path, "the handler saw another method or path");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  startServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Any bytes as a path, beyond what a request target may hold. A prefix is enough: cleaning goes segment by
  // segment, and the whole of a header-sized input would take most of each run.
  checkClean(bytes.substr(0, kCleanCheckBytes));

  seen = Seen{};
  MemoryConn conn(bytes);
  current = &conn;
  server->serveConnection(conn);
  Answer a = firstAnswer(conn.written());

  // A header past the server's limit is never served, however the parser's own limit counts it (Beast's
  // lets a header that arrives whole run past it).
  if (size_t end = bytes.find("\r\n\r\n"); end != std::string_view::npos && end + 4 > kHeaderBytes) {
    check(!seen.called, "a request past the header limit was served");
    check(a.status == 0 || a.status == 400 || a.status == 431, "a request past the header limit got another status");
    return 0;
  }

  StreamParser<true> parser;
  prepareRequestParser(parser, kHeaderBytes);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == bhttp::error::need_more || (!ec && !parser.is_header_done())) {
    check(!seen.called, "a request without a whole header was served");
    // Past the header limit the server refuses it as too large before the stream ends.
    const bool tooLarge = bytes.size() >= kHeaderBytes && a.status == 431;
    check(a.status == 0 || a.status == 400 || tooLarge, "a request without a whole header got an answer");
    return 0;
  }
  std::optional<std::string> target = ec ? std::nullopt : servedTarget(parser);
  if (!target) {
    // Read piece by piece, the server may meet the fault before the whole
    // header or only at the end of the stream; it never serves the request.
    check(!seen.called, "a request the server refuses reached a handler");
    check(a.status == 0 || a.status == 400 || a.status == 431, "a refused request got another status");
    // The server has a header past its limit in hand once the header has ended or the limit's worth of it
    // has come. A folded field longer than the parser's fold buffer is met only when the header ends, so a
    // stream that ends before has nothing to answer.
    const bool oversizedInHand = bytes.find("\r\n\r\n") != std::string_view::npos || bytes.size() >= kHeaderBytes;
    check(a.status != 0 || ec != bhttp::error::header_limit || !oversizedInHand,
          "an oversized header was not answered");
    return 0;
  }
  checkServed(a, parser.get().method_string(), *target);
  return 0;
}
