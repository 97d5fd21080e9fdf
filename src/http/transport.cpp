#include "http/transport.h"

#include <boost/url/parse.hpp>
#include <sstream>
#include <stdexcept>

namespace lumaq::http {
namespace detail {

// Where an exchange goes, as the request line, the Host header, the dialer
// and the idle pool take it.
struct Destination {
  std::string host;  // for the Host header: the name, and the port as the URL wrote it
  std::string hostname;
  uint16_t port = 80;
  std::string requestTarget;
  std::string key;  // of the idle pool: "hostname:port"
};

// The most an answer's header may take in all, whatever our own server
// accepts: a panel may set many cookies at once. Each field on its own must
// still fit in Beast's fields (see guarded).
constexpr uint32_t kMaxAnswerHeaderBytes = 1 << 20;

struct Idle {
  Conn conn;
  SteadyClock::time_point since;
};

// Idle keep-alive connections by "host:port".
class Pool {
 public:
  Pool(SteadyClock::duration idleTimeout, int maxPerHost) : idleTimeout_(idleTimeout), maxPerHost_(maxPerHost) {}

  std::optional<Conn> take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return std::nullopt;
    auto& list = it->second;
    auto now = SteadyClock::now();
    while (!list.empty()) {
      Idle i = std::move(list.back());
      list.pop_back();
      if (now - i.since < idleTimeout_ && !i.conn.unusable()) return std::move(i.conn);
    }
    return std::nullopt;
  }

  void put(const std::string& key, Conn c) {
    std::lock_guard lock(mu_);
    auto now = SteadyClock::now();
    auto& list = idle_[key];
    std::erase_if(list, [&](const Idle& i) { return now - i.since >= idleTimeout_; });
    if (static_cast<int>(list.size()) >= maxPerHost_) return;
    list.push_back(Idle{std::move(c), now});
  }

  void clear() {
    std::map<std::string, std::deque<Idle>> gone;
    std::lock_guard lock(mu_);
    gone.swap(idle_);
  }

 private:
  SteadyClock::duration idleTimeout_;
  int maxPerHost_;
  std::mutex mu_;
  std::map<std::string, std::deque<Idle>> idle_;
};

// One exchange: its connection, read buffer and response parser.
struct Exchange {
  Exchange(Conn c, Context ctx) : conn(std::move(c)), stream(conn, std::move(ctx)) { freshParser(); }
  void freshParser() {
    parser.emplace();
    prepareParser(*parser);
    parser->header_limit(kMaxAnswerHeaderBytes);
  }
  Conn conn;
  BeastStream stream;
  beast::flat_buffer buf;
  std::optional<StreamParser<false>> parser;
  std::shared_ptr<Pool> pool;  // null when the connection is not kept
  std::string key;
  bool ended = false;
};

}  // namespace detail

namespace {

// Bytes that cannot stand in a request line.
bool unsendable(unsigned char c) { return c <= 0x20 || c == 0x7f; }

Status checkSendable(std::string_view requestTarget, std::string_view shown) {
  for (char c : requestTarget) {
    if (unsendable(static_cast<unsigned char>(c))) {
      return failf("parse {:?}: invalid character in request target", shown);
    }
  }
  return {};
}

detail::Destination destination(std::string host, std::string hostname, uint16_t port, std::string requestTarget) {
  std::string key = fmt::format("{}:{}", hostname, port);
  return {std::move(host), std::move(hostname), port, std::move(requestTarget), std::move(key)};
}

// Only the origin is parsed; the path and query go on byte for byte, so a
// target that browsers send unescaped ("[", "|", "{", non-ASCII) reaches the
// server as it came.
Result<detail::Destination> parseTarget(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return failf("parse {:?}: missing protocol scheme", url);
  if (url.substr(0, sep) != "http") return failf("unsupported protocol scheme {:?}", std::string(url.substr(0, sep)));
  size_t pathAt = url.find_first_of("/?#", kScheme.size());
  std::string_view rest = pathAt == std::string_view::npos ? std::string_view() : url.substr(pathAt);
  rest = rest.substr(0, rest.find('#'));  // a fragment never leaves the client
  if (auto s = checkSendable(rest, url); !s) return fail(s.error());
  auto u = boost::urls::parse_uri(url.substr(0, pathAt));
  if (!u) return failf("parse {:?}: {}", url, u.error().message());
  std::string hostname(u->encoded_host());
  if (hostname.empty()) return failf("http: no host in request URL");
  const uint16_t port = u->has_port() ? u->port_number() : 80;
  std::string host = u->has_port() ? fmt::format("{}:{}", hostname, port) : hostname;
  std::string requestTarget = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return destination(std::move(host), std::move(hostname), port, std::move(requestTarget));
}

Result<detail::Destination> destinationOf(const OutRequest& req) {
  if (!req.to) return parseTarget(req.url);
  const Target& to = *req.to;
  if (to.hostname.empty()) return failf("http: no host in request URL");
  if (auto s = checkSendable(to.path, to.path); !s) return fail(s.error());
  std::string host = to.port == 80 ? to.hostname : fmt::format("{}:{}", to.hostname, to.port);
  return destination(std::move(host), to.hostname, to.port, to.path);
}

// A request that may go out a second time after its kept connection died
// before any answer: the server may have acted on the first one.
bool replayable(const OutRequest& req) {
  if (req.bodySource || req.bodyMover) return false;
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" || req.method == "TRACE") return true;
  return req.header.find(kIdempotencyKey) != req.header.end();
}

// Beast's parser stores each header and trailer field in fields whose
// lengths are 16-bit and throws when a field does not fit; such an answer is
// an error of the exchange, not of the program.
Status guarded(const std::function<void()>& parse) {
  try {
    parse();
    return {};
  } catch (const std::length_error&) {
    return fail(std::string(kFieldTooLarge));
  } catch (const std::exception& e) {
    return failf("reading the response: {}", e.what());
  }
}

bool sendsLength(const OutRequest& req) {
  if (!req.body.empty()) return true;
  return req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS" && req.method != "DELETE" &&
         req.method != "TRACE";
}

Status writeRequest(detail::Exchange& x, const OutRequest& req, const detail::Destination& t, bool keepAlive) {
  bhttp::request_header<> h;
  h.version(11);
  h.method_string(req.method);
  h.target(t.requestTarget);
  h.set(bhttp::field::host, t.host);
  for (const auto& f : req.header) {
    if (f.name() == bhttp::field::host) continue;
    h.insert(f.name_string(), f.value());
  }
  bool chunked = false;
  if (req.bodyMover) {
    if (h.find(bhttp::field::content_length) == h.end()) return fail("http: a moved body needs a Content-Length");
  } else if (req.bodySource) {
    chunked = h.find(bhttp::field::content_length) == h.end();
    if (chunked) h.set(bhttp::field::transfer_encoding, "chunked");
  } else if (sendsLength(req)) {
    h.set(bhttp::field::content_length, std::to_string(req.body.size()));
  }
  if (!keepAlive) h.set(bhttp::field::connection, "close");
  std::ostringstream os;
  os << h;
  const Context& ctx = x.stream.context();
  if (auto s = x.conn.writeAll(os.str(), ctx); !s) return s;
  if (req.bodyMover) return req.bodyMover(x.conn, ctx);
  if (!req.bodySource) return x.conn.writeAll(req.body, ctx);
  char chunk[16384];
  for (;;) {
    auto n = req.bodySource(chunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    std::string_view piece(chunk, *n);
    if (chunked) {
      if (auto s = x.conn.writeAll(fmt::format("{:x}\r\n", *n), ctx); !s) return s;
    }
    if (auto s = x.conn.writeAll(piece, ctx); !s) return s;
    if (chunked) {
      if (auto s = x.conn.writeAll("\r\n", ctx); !s) return s;
    }
  }
  if (chunked) return x.conn.writeAll("0\r\n\r\n", ctx);
  return {};
}

}  // namespace

Response::Response(std::unique_ptr<detail::Exchange> x) : x_(std::move(x)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() { close(); }

unsigned Response::status() const { return x_->parser->get().result_int(); }
const bhttp::response_header<>& Response::header() const { return x_->parser->get().base(); }
std::string_view Response::get(bhttp::field f) const {
  auto it = header().find(f);
  if (it == header().end()) return {};
  return it->value();
}

std::string_view Response::get(std::string_view name) const {
  auto it = header().find(name);
  if (it == header().end()) return {};
  return it->value();
}

Result<size_t> Response::read(std::span<char> out) {
  if (!x_ || x_->ended) return size_t{0};
  Result<size_t> n = size_t{0};
  if (auto s = guarded([&] { n = readBodySome(x_->stream, x_->buf, *x_->parser, out); }); !s) n = fail(s.error());
  if (!n) {
    x_->pool.reset();
    return n;
  }
  if (x_->parser->is_done()) {
    x_->ended = true;
    // The connection carries the next exchange only when nothing is left
    // over; it is free as soon as the body's last byte is in.
    if (x_->pool && x_->parser->keep_alive() && x_->buf.size() == 0) x_->pool->put(x_->key, std::move(x_->conn));
  }
  return n;
}

Result<std::string> Response::readUpTo(size_t limit) {
  std::string body;
  char chunk[16384];
  while (body.size() < limit) {
    auto n = read(std::span<char>(chunk, std::min(sizeof chunk, limit - body.size())));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    body.append(chunk, *n);
  }
  return body;
}

void Response::close() { x_.reset(); }

std::optional<Response::RawBody> Response::rawBody() {
  if (!x_ || x_->ended || !x_->conn.valid()) return std::nullopt;
  const auto& p = *x_->parser;
  if (!p.is_header_done() || p.chunked() || !p.content_length()) return std::nullopt;
  if (p.content_length_remaining() != p.content_length()) return std::nullopt;  // a read has begun
  const uint64_t length = *p.content_length();
  const size_t have = static_cast<size_t>(std::min<uint64_t>(x_->buf.size(), length));
  return RawBody{std::string_view(static_cast<const char*>(x_->buf.data().data()), have), length - have, &x_->conn};
}

void Response::rawBodyMoved() {
  if (!x_ || x_->ended) return;
  x_->buf.consume(static_cast<size_t>(std::min<uint64_t>(x_->buf.size(), *x_->parser->content_length())));
  x_->ended = true;
  if (x_->pool && x_->parser->keep_alive() && x_->buf.size() == 0) x_->pool->put(x_->key, std::move(x_->conn));
}

Response::Upgraded Response::takeConnection() {
  std::string rest(static_cast<const char*>(x_->buf.data().data()), x_->buf.size());
  Upgraded u{std::move(x_->conn), std::move(rest)};
  x_.reset();
  return u;
}

Transport::Transport(TransportOptions options)
    : options_(std::move(options)),
      pool_(std::make_shared<detail::Pool>(options_.idleTimeout, options_.maxIdlePerHost)) {}

Transport::~Transport() = default;

void Transport::closeIdleConnections() { pool_->clear(); }

Result<Response> Transport::roundTrip(const OutRequest& req, const Context& ctx) {
  auto to = destinationOf(req);
  if (!to) return fail(to.error());
  bool staleReuse = false;
  auto r = attempt(req, *to, ctx, options_.keepAlive, staleReuse);
  // A pooled connection that the server closed meanwhile fails before any
  // answer. Whether the server read the request first cannot be told, so
  // only a request that is safe to repeat gets one fresh connection.
  if (!r && staleReuse && replayable(req) && !ctx.done()) return attempt(req, *to, ctx, false, staleReuse);
  return r;
}

Result<Response> Transport::attempt(const OutRequest& req, const detail::Destination& to, const Context& ctx,
                                    bool mayReuse, bool& staleReuse) {
  staleReuse = false;
  std::optional<Conn> conn;
  if (mayReuse) conn = pool_->take(to.key);
  bool reused = conn.has_value();
  if (!conn) {
    auto fd = options_.dialer ? options_.dialer(ctx) : dialTcp(to.hostname, to.port, ctx);
    if (!fd) return fail(fd.error());
    conn.emplace(std::move(*fd));
  }
  auto x = std::make_unique<detail::Exchange>(std::move(*conn), ctx);
  if (options_.keepAlive) {
    x->pool = pool_;
    x->key = to.key;
  }
  if (req.method == "HEAD") x->parser->skip(true);
  if (auto s = writeRequest(*x, req, to, options_.keepAlive); !s) {
    staleReuse = reused;
    return fail(s.error());
  }
  if (options_.responseHeaderTimeout) x->stream.setLimit(SteadyClock::now() + *options_.responseHeaderTimeout);
  for (;;) {
    boost::system::error_code ec;
    if (auto s = guarded([&] { bhttp::read_header(x->stream, x->buf, *x->parser, ec); }); !s) return fail(s.error());
    if (ec) {
      Error e = x->stream.errorFor(ec);
      if (e.text() == kIoTimeout) return fail(std::string(kHeaderTimeout));  // it was working on the request
      staleReuse = reused && !x->parser->got_some() && x->buf.size() == 0 && !ctx.done();
      return fail(e);
    }
    unsigned code = x->parser->get().result_int();
    if (code < 100 || code >= 200 || code == 101) break;
    // An interim answer (100 Continue and the like): the real one follows.
    x->freshParser();
    if (req.method == "HEAD") x->parser->skip(true);
  }
  x->stream.setLimit({});
  if (x->parser->is_done() && x->parser->get().result_int() != 101) {
    Response r(std::move(x));
    (void)r.read(std::span<char>());
    return r;
  }
  return Response(std::move(x));
}

}  // namespace lumaq::http
