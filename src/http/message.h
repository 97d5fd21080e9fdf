#pragma once
// The two sides a handler of the local server sees: the request (header
// parsed, body readable piece by piece, the raw connection on request) and
// the response writer (header, then body that is buffered until it is
// flushed or grows, so short answers get a Content-Length and streamed ones
// go out chunked).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/stream.h"

namespace lumaq::http {

using Fields = bhttp::fields;

class Request {
 public:
  const bhttp::request_header<>& header() const { return parser_.get().base(); }
  std::string_view method() const { return header().method_string(); }
  // The request target as received: path and query, still escaped.
  std::string_view target() const { return header().target(); }
  // The path of the target (without the query); "/" when it has none.
  std::string_view path() const;
  // The query of the target without its "?", empty when there is none.
  std::string_view query() const;
  // The first value of the header, empty when absent.
  std::string_view get(bhttp::field f) const;
  std::string_view get(std::string_view name) const;
  // Ends when the connection ends or the server closes.
  const Context& context() const { return stream_.context(); }
  // The connection's socket, for a handler that watches from another thread
  // whether the client has hung up (see HangupWatch); never read from it.
  int socket() const { return stream_.conn().fd(); }

  // Up to out.size() bytes of the body; 0 at its end.
  Result<size_t> readSome(std::span<char> out);
  // The body up to limit bytes; what lies beyond is left unread.
  Result<std::string> readUpTo(size_t limit);

  // The body of declared length that nothing has read yet, for a handler
  // that moves it straight from the connection: the bytes that came with
  // the header, how many more follow on `conn`, and how long the client may
  // pause. A client that waits for "100 Continue" has been sent it. Nothing
  // for a chunked body, none, or one already begun.
  struct RawBody {
    std::string_view buffered;
    uint64_t more = 0;
    Conn* conn = nullptr;
    std::chrono::milliseconds stall{};
  };
  Result<std::optional<RawBody>> rawBody();
  // The handler moved all of it: the body reads as ended from now on.
  void rawBodyMoved();

  // Takes the connection out of the server's hands (for a protocol upgrade):
  // the server writes nothing more on it and closes it once the handler
  // returns. `buffered` holds bytes the client sent after the header.
  struct Hijacked {
    Conn* conn;
    std::string buffered;
  };
  Hijacked hijack();
  bool hijacked() const { return hijacked_; }

  // Marks the connection as the window's, once a request on it has shown
  // the session cookie: it then no longer counts among the strangers' and
  // is never closed to make room for another connection.
  void trustConnection();

 private:
  friend class Server;
  friend class ResponseWriter;
  Request(BeastStream& stream, beast::flat_buffer& buf, StreamParser<true>& parser, std::chrono::milliseconds bodyStall,
          std::function<void()> onTrust)
      : stream_(stream), buf_(buf), parser_(parser), bodyStall_(bodyStall), onTrust_(std::move(onTrust)) {}
  // Sends "100 Continue" once when the client waits for it before its body.
  Status continueIfAsked();

  BeastStream& stream_;
  beast::flat_buffer& buf_;
  StreamParser<true>& parser_;
  std::chrono::milliseconds bodyStall_;
  std::function<void()> onTrust_;
  bool hijacked_ = false;
  bool continued_ = false;
  bool bodyMoved_ = false;
  bool responded_ = false;  // set once the response header went out
};

class ResponseWriter {
 public:
  // Response header fields; changes after the header went out have no effect.
  Fields& header() { return fields_; }
  // Sets the status; the first call wins. The header goes out with the
  // first flush, when the buffered body grows, or when the handler returns.
  void writeHeader(unsigned status);
  // Appends body bytes (a 200 header is implied); dropped for HEAD and for
  // statuses without a body.
  Status write(std::string_view data);
  // Sends the header and everything buffered now (server-sent events).
  Status flush();
  bool headerSent() const { return headerSent_; }
  // Whether the body goes on the wire as it is, of a declared length: the
  // body may then be written straight to the connection (see rawBody).
  bool takesRawBody() const;
  // For n body bytes written straight to the connection by the caller:
  // sends the header and what is buffered, counts them as written, and
  // gives the connection. Only when takesRawBody holds.
  Result<Conn*> rawBody(uint64_t n);
  // Gives the response up where it stands: nothing more is written and the
  // connection closes without completing the body, so the client sees an
  // answer cut off rather than a short one that looks whole.
  void abort() { aborted_ = true; }
  unsigned status() const { return status_; }

 private:
  friend class Server;
  ResponseWriter(Request& req, bool keepAlive);
  Status sendHeader(bool final, std::string_view firstBody);
  Status sendBody(std::string_view data);
  // The body's bytes as they go on the wire (in a chunk when chunked).
  std::string framed(std::string_view data) const;
  Status send(std::string_view bytes);
  // Completes the response; false when the connection cannot be reused.
  bool finish();
  bool bodyAllowed() const;

  Request& req_;
  Fields fields_;
  unsigned status_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool keepAlive_;
  bool failed_ = false;
  bool aborted_ = false;
  std::optional<uint64_t> declared_;  // Content-Length as sent
  uint64_t sent_ = 0;                 // body bytes counted so far
  std::string pending_;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

}  // namespace lumaq::http
