#pragma once
// Boost.Beast's synchronous algorithms over a Conn. The adapter keeps the
// Context and limit of the current operation and the Error behind the last
// failed read or write, so callers report our own texts rather than a
// generic error code.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "http/conn.h"

namespace lumaq::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

class BeastStream {
 public:
  BeastStream(Conn& conn, Context ctx) : conn_(&conn), ctx_(std::move(ctx)) {}

  Conn& conn() { return *conn_; }
  const Context& context() const { return ctx_; }
  // A limit for the operations that follow, on top of the context's deadline.
  void setLimit(Deadline limit) { limit_ = limit; }
  Deadline limit() const { return limit_; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = conn_->readSome(std::span<char>(static_cast<char*>(b.data()), b.size()), ctx_, limit_);
      if (!n) {
        last_ = n.error();
        ec = boost::asio::error::operation_aborted;
        return 0;
      }
      if (*n == 0) ec = boost::asio::error::eof;
      return *n;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (auto s = conn_->writeAll(std::string_view(static_cast<const char*>(b.data()), b.size()), ctx_, limit_); !s) {
        last_ = s.error();
        ec = boost::asio::error::operation_aborted;
        return total;
      }
      total += b.size();
    }
    return total;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Our error for a failed Beast operation: the I/O error behind it, or
  // the parser's complaint.
  Error errorFor(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted && last_) return *std::exchange(last_, std::nullopt);
    if (ec == boost::asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
      return Error("unexpected EOF");
    }
    return Error(ec.message());
  }

 private:
  Conn* conn_;
  Context ctx_;
  Deadline limit_;
  std::optional<Error> last_;
};

// Limits of what we accept in a message header.
inline constexpr uint32_t kMaxHeaderBytes = 1 << 20;

// A parser for a message whose body is read piece by piece into the caller's buffers.
template <bool isRequest>
using StreamParser = bhttp::parser<isRequest, bhttp::buffer_body>;

template <bool isRequest>
void prepareParser(StreamParser<isRequest>& p) {
  p.header_limit(kMaxHeaderBytes);
  p.body_limit(boost::none);
}

// Reads up to out.size() bytes of the message body; 0 once it has ended.
template <bool isRequest>
Result<size_t> readBodySome(BeastStream& s, beast::flat_buffer& buf, StreamParser<isRequest>& p, std::span<char> out) {
  while (!p.is_done()) {
    p.get().body().data = out.data();
    p.get().body().size = out.size();
    boost::system::error_code ec;
    bhttp::read_some(s, buf, p, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return fail(s.errorFor(ec));
    size_t n = out.size() - p.get().body().size;
    if (n > 0) return n;
  }
  return size_t{0};
}

}  // namespace lumaq::http
