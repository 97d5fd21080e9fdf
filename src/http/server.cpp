#include "http/server.h"

#include <thread>

#include "base/log.h"
#include "platform/socket.h"

namespace lumaq::http {
namespace {

// How much of an unread request body is drained to keep the connection.
constexpr size_t kMaxDrain = 256 * 1024;

Status drainBody(Request& req) {
  char chunk[8192];
  size_t total = 0;
  while (total <= kMaxDrain) {
    auto n = req.readSome(chunk);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    total += *n;
  }
  return fail("http: request body too large to drain");
}

}  // namespace

Result<Listener> Listener::listen(std::string_view ip, uint16_t port) {
  Listener l;
  auto fd = platform::openSocket(AF_INET, SOCK_STREAM);
  if (!fd) return fail(sysError(fd.error()));
  l.fd_ = std::move(*fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, std::string(ip).c_str(), &sa.sin_addr) != 1) return failf("listen: bad address {}", ip);
  platform::reuseAddress(l.fd_.get());
  if (::bind(l.fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return fail(wrap("listen", sysError(platform::lastSocketError())));
  if (::listen(l.fd_.get(), SOMAXCONN) != 0) return fail(wrap("listen", sysError(platform::lastSocketError())));
  socklen_t len = sizeof sa;
  ::getsockname(l.fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  l.port_ = ntohs(sa.sin_port);
  l.address_ = fmt::format("{}:{}", ip, l.port_);
  return l;
}

Server::Server(Handler handler, ServerOptions options) : handler_(std::move(handler)), options_(options) {}

Server::~Server() {
  close();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return active_ == 0; });
}

void Server::close() { ctx_.cancel(); }

Status Server::serve(Listener listener) {
  int lfd = listener.fd().get();
  std::stop_callback stop(ctx_.token(), [lfd] { platform::shutdownSocket(lfd, platform::Shut::Both); });
  for (;;) {
    if (ctx_.canceled()) return fail(std::string(kServerClosed));
    auto r = platform::waitSocket(lfd, platform::kWaitRead, -1);
    if (!r) return fail(sysError(r.error()));
    if (ctx_.canceled()) return fail(std::string(kServerClosed));
    if (!*r) continue;
    auto accepted = platform::acceptSocket(lfd);
    if (!accepted) {
      const std::error_code ec = accepted.error();
      if (platform::wouldBlock(ec) || ec == std::errc::connection_aborted || ec == std::errc::too_many_files_open ||
          ec == std::errc::too_many_files_open_in_system)
        continue;
      return fail(sysError(ec));
    }
    int fd = accepted->release();
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    std::thread([this, conn = Fd(fd), ctx = ctx_.withCancel()]() mutable {
      serveConn(std::move(conn), std::move(ctx));
      std::lock_guard lock(mu_);
      if (--active_ == 0) idle_.notify_all();
    }).detach();
  }
}

void Server::serveConn(Fd fd, Context ctx) {
  Conn conn(std::move(fd));
  BeastStream stream(conn, ctx);
  beast::flat_buffer buf;
  for (bool first = true; exchange(stream, buf, first); first = false) {
  }
  conn.shutdown();
}

bool Server::exchange(BeastStream& stream, beast::flat_buffer& buf, bool first) {
  // An idle keep-alive connection waits without limit; the header limit
  // starts with the first byte of the next request.
  if (!first && buf.size() == 0) {
    stream.setLimit({});
    auto space = buf.prepare(4096);
    auto n = stream.conn().readSome(std::span<char>(static_cast<char*>(space.data()), space.size()), stream.context());
    if (!n || *n == 0) return false;
    buf.commit(*n);
  }
  StreamParser<true> parser;
  prepareParser(parser);
  stream.setLimit(SteadyClock::now() + options_.headerTimeout);
  boost::system::error_code ec;
  bhttp::read_header(stream, buf, parser, ec);
  stream.setLimit({});
  if (ec) {
    bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                     ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (malformed) {
      (void)stream.conn().writeAll(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
          "Content-Length: 16\r\n\r\n400 Bad Request\n",
          stream.context());
    }
    return false;
  }
  Request req(stream, buf, parser);
  ResponseWriter w(req, parser.get().keep_alive());
  handler_(req, w);
  if (req.hijacked()) return false;
  if (!w.finish()) return false;
  return static_cast<bool>(drainBody(req));
}

}  // namespace lumaq::http
