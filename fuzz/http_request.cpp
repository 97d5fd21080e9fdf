// Raw bytes as a request to the local server: the header parser with the
// server's own limits, the cleaning of the path, and the app's route table
// served by the real server on loopback. Whatever the parser takes reaches
// exactly the handler the routing rules name (or a redirect to the clean
// path); whatever it refuses reaches no handler at all.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "http/stream.h"

namespace {

using namespace lumaq::http;

// Long enough for a loaded machine, short of libFuzzer's own timeout.
constexpr int kAnswerWaitMs = 8000;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "http_request: %s\n", what);
  std::abort();
}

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

// What a handler saw of the last request.
struct Seen {
  bool called = false;
  std::string name, method, path;
};
std::mutex seenMu;
Seen seen;
uint16_t port;

bool isGet(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The routing rules spelled out for this table: the exact routes by method
// (GET taking HEAD), the subtree "/app/" for GET, "/app" sent on to it, and
// the panel proxy for all the rest.
struct Expected {
  std::string redirect;  // Location of a 301; empty when a handler serves
  std::string_view name;
};
Expected expectedFor(std::string_view method, std::string_view path, std::string_view query) {
  std::string keep = query.empty() ? std::string() : "?" + std::string(query);
  if (std::string clean = cleanPath(path); clean != path) return {clean + keep, {}};
  if (isGet(method) && path == "/app") return {"/app/" + keep, {}};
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

void startServer() {
  std::signal(SIGPIPE, SIG_IGN);
  Router router;
  for (const Route& r : kRoutes) {
    router.handle(std::string(r.method), std::string(r.pattern), [name = r.name](Request& req, ResponseWriter& w) {
      {
        std::lock_guard lock(seenMu);
        seen = Seen{true, std::string(name), std::string(req.method()), std::string(req.path())};
      }
      (void)w.write(name);
    });
  }
  auto listener = Listener::listen("127.0.0.1", 0);
  check(listener.has_value(), "cannot listen on loopback");
  port = listener->port();
  // Lives as long as the process; the fuzzer never stops it.
  auto* server = new Server(router.handler());
  std::thread([server, l = std::move(*listener)]() mutable { (void)server->serve(std::move(l)); }).detach();
}

// False when the socket is not ready within kAnswerWaitMs; the fuzzer's
// timer signal interrupting the wait does not count.
bool waitFor(int fd, short events) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// The bytes of one exchange: everything is sent, the sending side closed,
// and the answer read until the server closes. nullopt when the server
// dropped the connection before the answer could be read whole.
std::optional<std::string> exchange(std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Interrupted by the fuzzer's own timer: the connection goes on by itself.
    check(errno == EINTR && waitFor(fd, POLLOUT), "connect to the server");
    int err = 0;
    socklen_t len = sizeof err;
    check(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0, "connect to the server");
  }
  bool sent = true;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sent = false;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  bool whole = sent;
  for (;;) {
    check(waitFor(fd, POLLIN), "the server did not finish a complete request in time");
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) whole = false;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!whole) return std::nullopt;
  return answer;
}

struct Answer {
  unsigned status = 0;
  std::string location;
};

Answer readAnswer(std::string_view bytes) {
  bhttp::response_parser<bhttp::empty_body> p;
  p.skip(true);  // the body does not matter, and a HEAD answer has none
  boost::system::error_code ec;
  p.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  check(p.is_header_done(), "the server's answer has no readable header");
  Answer a{p.get().result_int(), {}};
  if (auto it = p.get().find(bhttp::field::location); it != p.get().end()) a.location = std::string(it->value());
  return a;
}

Seen takeSeen() {
  std::lock_guard lock(seenMu);
  return std::exchange(seen, Seen{});
}

void checkServed(std::string_view header, std::string_view method, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  size_t q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  checkClean(path);
  Expected want = expectedFor(method, path, query);

  auto answer = exchange(header);
  Seen got = takeSeen();
  check(answer.has_value(), "the server dropped a request its parser takes");
  Answer a = readAnswer(*answer);
  check(a.status != 404 && a.status != 405, "the router answered by itself");
  if (!want.redirect.empty()) {
    check(!got.called, "a handler served a path that needed a redirect");
    check(a.status == 301 && a.location == want.redirect, "the redirect is not to the cleaned path");
    return;
  }
  check(got.called && a.status == 200, "no handler served the request");
  check(got.name == want.name, "the request reached the wrong handler");
  check(got.method == method && got.path == path, "the handler saw another method or path");
}

void checkRefused(std::string_view bytes) {
  auto answer = exchange(bytes);
  check(!takeSeen().called, "a request the parser refuses reached a handler");
  if (!answer || answer->empty()) return;
  check(answer->starts_with("HTTP/1.1 400 Bad Request\r\n"), "a refused request got something other than 400");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  startServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkClean(bytes);  // any bytes as a path, beyond what a request target may hold

  StreamParser<true> parser;
  prepareParser(parser);
  boost::system::error_code ec;
  size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) {
    checkRefused(bytes);
    return 0;
  }
  const auto& h = parser.get();
  // Only the header goes to the server: one request, its body left unsent.
  checkServed(bytes.substr(0, used), h.method_string(), h.target());
  return 0;
}
