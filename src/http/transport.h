#pragma once
// The outbound side: one request/response exchange over a pooled or fresh
// connection. Connections come from the transport's dialer; no outbound
// proxy is ever consulted. A response body is read as it arrives; once it
// has been read to its end the connection goes back to the idle pool
// (keep-alive on), otherwise closing the response closes the connection.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/dial.h"
#include "http/stream.h"

namespace lumaq::http {

using Fields = bhttp::fields;

// Produces a request body piece by piece; 0 marks its end.
using BodySource = std::function<Result<size_t>(std::span<char>)>;
// Writes a request body straight to the connection, as long as the header's Content-Length says.
using BodyMover = std::function<Status(Conn&, const Context&)>;

// Where a request goes, taken apart: what a caller of the transport that
// already holds the parts gives instead of a URL. (A Client goes by the URL.)
struct Target {
  std::string hostname;
  uint16_t port = 80;
  std::string path;  // origin form, "/path?query", sent byte for byte
};

struct OutRequest {
  std::string method = "GET";
  std::string url;  // absolute: "http://host[:port]/path?query"; not read when `to` is set
  std::optional<Target> to;
  Fields header;
  std::string body;
  // A streamed body instead of `body`: sent with the Content-Length of
  // `header` when there is one, chunked otherwise.
  BodySource bodySource;
  // Or a body of the header's Content-Length that the caller writes itself.
  BodyMover bodyMover;
};

struct TransportOptions {
  // Where connections go; empty means TCP to the URL's host and port.
  Dialer dialer;
  bool keepAlive = true;
  // An idle connection older than this is not used again.
  SteadyClock::duration idleTimeout = std::chrono::seconds(90);
  // As many as a browser loads one page's resources over at once, so that
  // a page does not dial most of them afresh.
  int maxIdlePerHost = 64;
  // Counted once the request has been written; none when absent.
  std::optional<SteadyClock::duration> responseHeaderTimeout;
};

inline constexpr std::string_view kHeaderTimeout = "timeout awaiting response headers";
// An answer's header or trailer field longer than a field can hold.
inline constexpr std::string_view kFieldTooLarge = "response header field too large";
// A request with this header may be sent again after a lost connection, whatever its method.
inline constexpr std::string_view kIdempotencyKey = "Idempotency-Key";

namespace detail {
struct Destination;
struct Exchange;
class Pool;
}  // namespace detail

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  unsigned status() const;
  const bhttp::response_header<>& header() const;
  std::string_view get(bhttp::field f) const;
  std::string_view get(std::string_view name) const;

  // Up to out.size() bytes of the body; 0 at its end.
  Result<size_t> read(std::span<char> out);
  // The body up to limit bytes; what lies beyond is left unread.
  Result<std::string> readUpTo(size_t limit);
  // Ends the exchange; an unread body closes the connection.
  void close();

  // The body of declared length that nothing has read yet, for a caller
  // that moves it straight from the connection: the bytes that came with
  // the header, and how many more follow on `conn`. Nothing for a chunked
  // body or one that ends with the connection.
  struct RawBody {
    std::string_view buffered;
    uint64_t more = 0;
    Conn* conn = nullptr;
  };
  std::optional<RawBody> rawBody();
  // The caller moved all of it: the exchange ends as a read to the end does.
  void rawBodyMoved();

  // The connection of a 101 answer, with the bytes that followed its header.
  struct Upgraded {
    Conn conn;
    std::string buffered;
  };
  Upgraded takeConnection();

 private:
  friend class Transport;
  explicit Response(std::unique_ptr<detail::Exchange> x);
  std::unique_ptr<detail::Exchange> x_;
};

class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and reads the response header. The context bounds
  // the whole exchange, the reading of the body included.
  Result<Response> roundTrip(const OutRequest& req, const Context& ctx);
  // Closes the connections that wait in the pool; those in use stay.
  void closeIdleConnections();

 private:
  Result<Response> attempt(const OutRequest& req, const detail::Destination& to, const Context& ctx, bool mayReuse,
                           bool& reusedAndEmpty);
  TransportOptions options_;
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace lumaq::http
