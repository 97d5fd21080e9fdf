#include "http/server.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "base/http_text.h"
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

// A refusal the server makes before any handler sees the request; the
// connection closes after it. The peer gets as long to take it as it had
// to send its header, so one that reads nothing cannot hold the thread.
void refuse(BeastStream& stream, unsigned status, std::string_view reason, std::chrono::milliseconds limit) {
  std::string body = fmt::format("{} {}\n", status, reason);
  std::string text = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, reason, body.size(), body);
  (void)stream.conn().writeAll(text, stream.context(), SteadyClock::now() + limit);
}

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The target as the routes see it, in origin form: an absolute-form target
// counts by its path and query, so that "http://x/a" is a request for "/a"
// and never a path that begins "/http:". Every other form is refused.
std::optional<std::string> originForm(std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u || !u->has_authority()) return std::nullopt;
  if (!equalsIgnoringCase(u->scheme(), "http") && !equalsIgnoringCase(u->scheme(), "https")) return std::nullopt;
  std::string out(u->encoded_path());
  if (out.empty()) out = "/";
  if (u->has_query()) out += "?" + std::string(u->encoded_query());
  return out;
}

// One Host in HTTP/1.1 (at most one before), and a Transfer-Encoding only
// with chunked as its last coding: any other leaves the body's end unknown,
// and the body would be read as the next request.
bool servable(const StreamParser<true>& p) {
  const auto& h = p.get();
  size_t hosts = h.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && h.version() >= 11)) return false;
  return h.find(bhttp::field::transfer_encoding) == h.end() || p.chunked();
}

// Bytes read at a time while a header comes in.
constexpr size_t kHeaderRead = 16 * 1024;

// Reads a request's header within the header limit as a whole. Beast's own
// limit counts only the bytes it has not parsed yet, so a header whose
// fields it takes one read at a time could grow without end.
template <class Stage>
void readHeader(BeastStream& stream, beast::flat_buffer& buf, StreamParser<true>& parser, uint32_t limit,
                std::atomic<Stage>& stage, boost::system::error_code& ec) {
  size_t taken = 0;  // header bytes the parser has consumed
  for (;;) {
    if (buf.size() > 0) {
      parser.header_limit(static_cast<uint32_t>(limit - taken));
      size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      taken += used;
      if (parser.is_header_done() || ec != bhttp::error::need_more) return;
      ec = {};
      if (taken + buf.size() >= limit) {
        ec = bhttp::error::header_limit;
        return;
      }
    }
    // Eviction takes a connection for idle when its stage says so and its socket holds nothing: the stage must
    // turn before the read empties the socket, or a prompt client would look idle in between.
    if (stage.load() == Stage::Waiting &&
        stream.conn().waitReady(platform::kWaitRead, stream.context(), stream.limit()))
      stage = Stage::Reading;
    size_t n = stream.read_some(buf.prepare(kHeaderRead), ec);
    if (ec == boost::asio::error::eof) {
      // The stream's end before a request, or inside one.
      if (parser.got_some()) {
        parser.put_eof(ec);
      } else {
        ec = bhttp::error::end_of_stream;
      }
      return;
    }
    if (ec) return;
    buf.commit(n);
    stage = Stage::Reading;
  }
}

bool shortOfResources(const std::error_code& ec) {
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
         ec == std::errc::no_buffer_space || ec == std::errc::not_enough_memory;
}

}  // namespace

void prepareRequestParser(StreamParser<true>& p, uint32_t headerBytes) {
  prepareParser(p);
  p.header_limit(headerBytes);
}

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
  connTasks_.wait();
}

void Server::close() { ctx_.cancel(); }

int Server::connections() {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.evicted; }));
}

int Server::unproven() {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.evicted && !s.trusted; }));
}

bool Server::pause(std::chrono::milliseconds d) {
  // Made before the lock is taken: on a closed server it runs at once.
  OnCancel wakeUp(ctx_.token(), [this] {
    std::lock_guard lock(mu_);
    wake_.notify_all();
  });
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, d, [this] { return ctx_.canceled(); });
  return !ctx_.canceled();
}

Status Server::serve(Listener listener) {
  int lfd = listener.fd().get();
  OnCancel stop(ctx_.token(), [lfd] { platform::shutdownSocket(lfd, platform::Shut::Both); });
  std::chrono::milliseconds backoff{0};
  for (;;) {
    if (ctx_.canceled()) return fail(std::string(kServerClosed));
    auto r = platform::waitSocket(lfd, platform::kWaitRead, -1);
    if (!r) return fail(sysError(r.error()));
    if (ctx_.canceled()) return fail(std::string(kServerClosed));
    if (!*r) continue;
    auto accepted = platform::acceptSocket(lfd);
    if (!accepted) {
      const std::error_code ec = accepted.error();
      if (platform::wouldBlock(ec) || ec == std::errc::interrupted || ec == std::errc::connection_aborted) continue;
      if (!shortOfResources(ec)) return fail(sysError(ec));
      // The connection stays queued; trying again at once would only spin.
      if (backoff.count() == 0) logf("http: accept: {}; pausing", sysError(ec).text());
      backoff = backoff.count() == 0 ? limits::kAcceptBackoffFirst : std::min(backoff * 2, limits::kAcceptBackoffLast);
      if (!pause(backoff)) return fail(std::string(kServerClosed));
      continue;
    }
    backoff = {};
    platform::sendAtOnce(accepted->get());
    admit(std::move(*accepted));
  }
}

int Server::evictionRank(const Slot& s) {
  switch (s.stage.load()) {
    case Stage::Serving:
      return 2;
    case Stage::Reading:
      return 1;
    case Stage::Waiting:
      break;
  }
  // A new connection's thread may not have read yet what its client sent at once.
  auto queued = platform::queuedBytes(s.fd);
  return queued && *queued > 0 ? 1 : 0;
}

// Only connections that have not shown the cookie go, and of them the idle ones first: a client that sends
// its header at once is never the one to make room while a connection that sent nothing is open.
void Server::makeRoomLocked() {
  int open = 0, unproven = 0;
  for (const Slot& s : slots_) {
    if (s.evicted) continue;
    ++open;
    if (!s.trusted) ++unproven;
  }
  while (unproven >= options_.maxUnproven || open >= options_.maxConnections) {
    Slot* victim = nullptr;
    int lowest = 3;
    for (Slot& s : slots_) {
      if (s.evicted || s.trusted) continue;
      const int rank = evictionRank(s);
      if (rank < lowest) {
        lowest = rank;
        victim = &s;
      }
      if (rank == 0) break;
    }
    if (victim == nullptr) return;
    victim->evicted = true;
    victim->ctx.cancel();
    --open;
    --unproven;
  }
}

void Server::admit(Fd fd) {
  std::lock_guard lock(mu_);
  makeRoomLocked();
  if (std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.evicted; }) >=
      options_.maxConnections) {
    return;  // every place is the window's own: the newcomer is closed
  }
  SlotRef slot = slots_.emplace(slots_.end());
  slot->ctx = ctx_.withCancel();
  slot->fd = fd.get();
  const bool started = connTasks_.spawn([this, slot, fd = std::move(fd), ctx = slot->ctx]() mutable {
    Conn conn(std::move(fd));
    serveConn(conn, std::move(ctx), slot->stage, [this, slot] { trust(slot); });
    std::lock_guard lock(mu_);
    slots_.erase(slot);
  });
  // No thread to be had: this connection is closed, the server goes on.
  if (!started) slots_.erase(slot);
}

void Server::trust(SlotRef slot) {
  std::lock_guard lock(mu_);
  slot->trusted = true;
}

void Server::serveConnection(Conn& conn) {
  std::atomic<Stage> stage{Stage::Waiting};
  serveConn(conn, ctx_.withCancel(), stage, [] {});
}

void Server::serveConn(Conn& conn, Context ctx, std::atomic<Stage>& stage, const std::function<void()>& onTrust) {
  BeastStream stream(conn, std::move(ctx));
  beast::flat_buffer buf;
  // Nothing that goes wrong on one connection may end the program.
  try {
    for (bool first = true; exchange(stream, buf, first, stage, onTrust); first = false) {
    }
  } catch (const std::exception& e) {
    logf("http: connection ended by an error: {}", e.what());
  } catch (...) {
    logf("http: connection ended by an unknown error");
  }
  conn.shutdown();
}

bool Server::exchange(BeastStream& stream, beast::flat_buffer& buf, bool first, std::atomic<Stage>& stage,
                      const std::function<void()>& onTrust) {
  // A kept-alive connection waits for its next request's first byte within
  // the idle limit; the header limit starts with that byte.
  if (!first && buf.size() == 0) {
    stage = Stage::Waiting;
    auto space = buf.prepare(4096);
    auto n = stream.conn().readSome(std::span<char>(static_cast<char*>(space.data()), space.size()), stream.context(),
                                    SteadyClock::now() + options_.idleTimeout);
    if (!n || *n == 0) return false;
    buf.commit(*n);
  }
  if (buf.size() > 0) stage = Stage::Reading;
  StreamParser<true> parser;
  prepareRequestParser(parser, options_.headerBytes);
  stream.setLimit(SteadyClock::now() + options_.headerTimeout);
  boost::system::error_code ec;
  try {
    readHeader(stream, buf, parser, options_.headerBytes, stage, ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;  // a field longer than the fields can hold
  }
  stream.setLimit({});
  if (ec == bhttp::error::header_limit) {
    refuse(stream, 431, "Request Header Fields Too Large", options_.headerTimeout);
    return false;
  }
  if (ec) {
    if (isParseError(ec)) refuse(stream, 400, "Bad Request", options_.headerTimeout);
    return false;
  }
  auto target = originForm(parser.get().target());
  if (!target || !servable(parser)) {
    refuse(stream, 400, "Bad Request", options_.headerTimeout);
    return false;
  }
  if (*target != parser.get().target()) parser.get().target(*target);
  stage = Stage::Serving;

  Request req(stream, buf, parser, options_.bodyStall, onTrust);
  ResponseWriter w(req, parser.get().keep_alive());
  try {
    handler_(req, w);
  } catch (const std::exception& e) {
    logf("http: a request handler failed: {}", e.what());
    if (!w.headerSent() && !req.hijacked()) refuse(stream, 500, "Internal Server Error", options_.headerTimeout);
    return false;
  }
  if (req.hijacked()) return false;
  if (!w.finish()) return false;
  return static_cast<bool>(drainBody(req));
}

}  // namespace lumaq::http
