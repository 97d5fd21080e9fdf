#pragma once
// The local HTTP/1.1 server: one thread per connection, keep-alive, a limit
// for reading each request header and no other limit. close() closes the
// listener and every open connection at once; the destructor also waits
// until every connection thread has ended.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "http/message.h"

namespace lumaq::http {

// The error that serve() returns once close() was called.
inline constexpr std::string_view kServerClosed = "http: Server closed";

class Listener {
 public:
  // Listens for TCP on an IPv4 address; port 0 lets the system choose.
  static Result<Listener> listen(std::string_view ip, uint16_t port);
  // "ip:port" as bound.
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  Fd& fd() { return fd_; }

 private:
  Fd fd_;
  std::string address_;
  uint16_t port_ = 0;
};

struct ServerOptions {
  // How long a client may take to send a request's header, counted from the
  // connection (for the first request) or from the request's first byte.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until close(); then returns kServerClosed.
  Status serve(Listener listener);
  void close();

 private:
  void serveConn(Fd fd, Context ctx);
  // One exchange on the connection; false when it must end.
  bool exchange(BeastStream& stream, beast::flat_buffer& buf, bool first);

  Handler handler_;
  ServerOptions options_;
  Context ctx_;
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;  // connection threads running, guarded by mu_
};

}  // namespace lumaq::http
