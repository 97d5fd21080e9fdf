#pragma once
// A server on a loopback port for the length of a test, and a raw client
// that sends bytes as they are and reads until the server closes.
#include <memory>
#include <string>
#include <thread>

#include "http/conn.h"
#include "http/dial.h"
#include "http/server.h"

namespace lumaq::http {

class RunningServer {
 public:
  explicit RunningServer(Handler h, ServerOptions o = {}) {
    auto l = Listener::listen("127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().text());
    port_ = l->port();
    addr_ = l->address();
    srv_ = std::make_unique<Server>(std::move(h), o);
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)srv_->serve(std::move(l)); });
  }
  ~RunningServer() {
    srv_->close();
    thread_.join();
    srv_.reset();
  }
  uint16_t port() const { return port_; }
  std::string url(std::string_view path) const { return "http://" + addr_ + std::string(path); }
  Server& server() { return *srv_; }

 private:
  uint16_t port_ = 0;
  std::string addr_;
  std::unique_ptr<Server> srv_;
  std::thread thread_;
};

// Bounds every raw exchange so that a broken server fails the test instead of hanging it.
inline constexpr auto kRawLimit = std::chrono::seconds(10);

inline Conn rawConnect(uint16_t port) {
  auto fd = dialTcp("127.0.0.1", port, Context());
  if (!fd) throw std::runtime_error(fd.error().text());
  return Conn(std::move(*fd));
}

// Everything the server sends until it closes the connection.
inline std::string readToEnd(Conn& c) {
  Context ctx = Context().withTimeout(kRawLimit);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.readSome(buf, ctx);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Reads until the text has arrived (or the connection ends).
inline std::string readUntil(Conn& c, std::string_view text) {
  Context ctx = Context().withTimeout(kRawLimit);
  std::string out;
  char buf[4096];
  while (out.find(text) == std::string::npos) {
    auto n = c.readSome(buf, ctx);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

inline std::string rawExchange(uint16_t port, std::string_view bytes) {
  Conn c = rawConnect(port);
  if (!c.writeAll(bytes, Context())) return "";
  return readToEnd(c);
}

}  // namespace lumaq::http
