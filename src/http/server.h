#pragma once
// The local HTTP/1.1 server: one thread per connection, keep-alive, and the
// bounds of http/limits.h on connections, header size and every wait.
// close() closes the listener and every open connection at once; the
// destructor also waits until every connection thread has ended.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "base/task_group.h"
#include "http/limits.h"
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
  std::chrono::milliseconds headerTimeout = limits::kHeaderTimeout;
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout = limits::kIdleTimeout;
  // How long one read of a request body may wait for the next bytes.
  std::chrono::milliseconds bodyStall = limits::kBodyStall;
  // A request's header as a whole; below limits::kFieldBytes. Smaller only
  // where the limit must be met with small inputs (the fuzzer).
  uint32_t headerBytes = limits::kRequestHeaderBytes;
  int maxConnections = limits::kConnections;
  int maxUnproven = limits::kUnprovenConnections;
};

// The header parser with the server's own limits.
void prepareRequestParser(StreamParser<true>& p, uint32_t headerBytes = limits::kRequestHeaderBytes);

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until close(); then returns kServerClosed.
  Status serve(Listener listener);
  void close();

  // Serves one connection to its end on the calling thread, outside every
  // bound on connections (the fuzzer's requests from memory).
  void serveConnection(Conn& conn);

  // Connections open now, and of them those not yet trusted (for tests).
  int connections();
  int unproven();

 private:
  // How far a connection is in its current request. Written by its thread, read when choosing whom to evict.
  enum class Stage : uint8_t { Waiting, Reading, Serving };
  struct Slot {
    Context ctx;
    int fd = -1;  // open for as long as the slot is listed
    std::atomic<Stage> stage{Stage::Waiting};
    bool trusted = false;
    bool evicted = false;  // cancelled to make room, its thread still ending
  };
  using SlotRef = std::list<Slot>::iterator;

  // Makes room for one more connection and starts its thread; a connection
  // there is no room for is closed at once.
  void admit(Fd fd);
  void makeRoomLocked();
  // 0 for an idle connection (no byte of a request read or waiting), 1 for one whose header is coming in,
  // 2 for one being served: the lowest goes first.
  static int evictionRank(const Slot& s);
  // Waits before the next accept; false once the server is closed.
  bool pause(std::chrono::milliseconds d);
  void serveConn(Conn& conn, Context ctx, std::atomic<Stage>& stage, const std::function<void()>& onTrust);
  // One exchange on the connection; false when it must end.
  bool exchange(BeastStream& stream, beast::flat_buffer& buf, bool first, std::atomic<Stage>& stage,
                const std::function<void()>& onTrust);
  void trust(SlotRef slot);

  Handler handler_;
  ServerOptions options_;
  Context ctx_;
  std::mutex mu_;
  std::condition_variable wake_;  // only for pause()
  std::list<Slot> slots_;         // one per connection thread, oldest first; guarded by mu_
  TaskGroup connTasks_{"http connection"};
};

}  // namespace lumaq::http
