#include "http/message.h"

#include <sstream>

#include "base/http_text.h"

namespace lumaq::http {
namespace {

// Body bytes kept back before the header goes out; an answer that ends
// within it is sent with its length.
constexpr size_t kBufferedBody = 4096;

std::string_view fieldValue(const bhttp::request_header<>& h, auto key) {
  auto it = h.find(key);
  if (it == h.end()) return {};
  return it->value();
}

}  // namespace

std::string_view Request::path() const {
  std::string_view t = target();
  std::string_view p = t.substr(0, t.find('?'));
  return p.empty() ? std::string_view("/") : p;
}

std::string_view Request::query() const {
  std::string_view t = target();
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string_view Request::get(bhttp::field f) const { return fieldValue(header(), f); }
std::string_view Request::get(std::string_view name) const { return fieldValue(header(), name); }

Status Request::continueIfAsked() {
  // An interim answer is only valid before the final one, so none goes out once the response
  // header has; a body already parsed whole needs none either.
  if (continued_ || responded_ || parser_.is_done()) return {};
  continued_ = true;
  if (!equalsIgnoringCase(get(bhttp::field::expect), "100-continue")) return {};
  return stream_.conn().writeAll("HTTP/1.1 100 Continue\r\n\r\n", stream_.context());
}

Result<size_t> Request::readSome(std::span<char> out) {
  if (hijacked_) return fail("http: the connection was hijacked");
  if (bodyMoved_) return size_t{0};
  if (auto s = continueIfAsked(); !s) return fail(s.error());
  // A body that stalls ends here rather than holding the connection forever.
  stream_.setLimit(SteadyClock::now() + bodyStall_);
  return readBodySome(stream_, buf_, parser_, out);
}

Result<std::optional<Request::RawBody>> Request::rawBody() {
  if (hijacked_ || bodyMoved_ || !stream_.conn().valid() || parser_.is_done() || parser_.chunked()) return std::nullopt;
  auto length = parser_.content_length();
  if (!length || parser_.content_length_remaining() != length) return std::nullopt;
  if (auto s = continueIfAsked(); !s) return fail(s.error());
  const size_t have = static_cast<size_t>(std::min<uint64_t>(buf_.size(), *length));
  return RawBody{std::string_view(static_cast<const char*>(buf_.data().data()), have), *length - have, &stream_.conn(),
                 bodyStall_};
}

void Request::rawBodyMoved() {
  if (bodyMoved_) return;
  bodyMoved_ = true;
  buf_.consume(static_cast<size_t>(std::min<uint64_t>(buf_.size(), parser_.content_length().value_or(0))));
}

void Request::trustConnection() {
  if (auto f = std::exchange(onTrust_, nullptr)) f();
}

Result<std::string> Request::readUpTo(size_t limit) {
  std::string body;
  char chunk[8192];
  while (body.size() < limit) {
    // Capped so that nothing past the limit is taken: with a limit of 10000, full reads ask for
    // 8192 and then 1808 bytes.
    size_t want = std::min(sizeof chunk, limit - body.size());
    auto n = readSome(std::span<char>(chunk, want));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    body.append(chunk, *n);
  }
  return body;
}

Request::Hijacked Request::hijack() {
  hijacked_ = true;
  // Bytes read along with the header belong to the new protocol; they are copied out before the
  // buffer lets go of them.
  std::string rest(static_cast<const char*>(buf_.data().data()), buf_.size());
  buf_.consume(buf_.size());
  return Hijacked{&stream_.conn(), std::move(rest)};
}

ResponseWriter::ResponseWriter(Request& req, bool keepAlive) : req_(req), keepAlive_(keepAlive) {}

void ResponseWriter::writeHeader(unsigned status) {
  // Zero means not set yet, which lets write(), flush() and finish() imply 200 without overriding
  // the handler's choice.
  if (status_ == 0) status_ = status;
}

bool ResponseWriter::bodyAllowed() const {
  if (req_.header().method() == bhttp::verb::head) return false;
  return !(status_ < 200 || status_ == 204 || status_ == 304);
}

Status ResponseWriter::write(std::string_view data) {
  writeHeader(200);
  if (failed_) return fail("http: the response could not be written");
  if (declared_ ? sent_ + data.size() > *declared_ : false)
    return fail("http: wrote more than the declared Content-Length");
  // Counted even when the body is dropped, so an answer to HEAD can state the length of what the
  // handler wrote.
  sent_ += data.size();
  if (!bodyAllowed()) return {};
  if (headerSent_) return sendBody(data);
  pending_.append(data);
  // Exactly 4096 bytes still wait; one more sends the header and everything pending.
  if (pending_.size() <= kBufferedBody) return {};
  return flush();
}

Status ResponseWriter::flush() {
  writeHeader(200);
  if (failed_) return fail("http: the response could not be written");
  if (!headerSent_) return sendHeader(false, std::exchange(pending_, {}));
  return sendBody(std::exchange(pending_, {}));
}

bool ResponseWriter::takesRawBody() const {
  if (failed_ || aborted_ || chunked_ || !bodyAllowed() || !req_.stream_.conn().valid()) return false;
  return headerSent_ ? declared_.has_value() : fields_.find(bhttp::field::content_length) != fields_.end();
}

Result<Conn*> ResponseWriter::rawBody(uint64_t n) {
  if (!takesRawBody()) return fail("http: this body cannot be written straight to the connection");
  if (auto s = flush(); !s) return fail(s.error());
  if (!declared_ || sent_ + n > *declared_) return fail("http: wrote more than the declared Content-Length");
  sent_ += n;
  return &req_.stream_.conn();
}

Status ResponseWriter::sendHeader(bool final, std::string_view firstBody) {
  // Set before the write, so that a failed one is never followed by a second header.
  headerSent_ = true;
  req_.responded_ = true;
  bhttp::response_header<> h;
  h.version(11);
  h.result(status_);
  // insert keeps repeated fields, such as several Set-Cookie, where set would leave only the last.
  for (const auto& f : fields_) h.insert(f.name_string(), f.value());
  if (auto cl = h.find(bhttp::field::content_length); cl != h.end()) {
    uint64_t n = 0;
    std::istringstream(std::string(cl->value())) >> n;
    declared_ = n;
  } else if (status_ >= 200 && status_ != 204 && status_ != 304) {
    bool isHead = req_.header().method() == bhttp::verb::head;
    // With final set, sent_ is the whole body. A HEAD handler that wrote nothing gets no length,
    // since 0 could misstate what GET would return.
    if (final && (!isHead || sent_ > 0)) {
      declared_ = sent_;
      h.set(bhttp::field::content_length, std::to_string(sent_));
    } else if (!isHead && req_.header().version() >= 11) {
      chunked_ = true;
      h.set(bhttp::field::transfer_encoding, "chunked");
    } else if (!isHead) {
      keepAlive_ = false;  // the end of the body is the end of the connection
    }
  }
  // The handler's own Connection field gives way, so that the header agrees with what finish()
  // returns.
  h.erase(bhttp::field::connection);
  if (!keepAlive_) h.set(bhttp::field::connection, "close");
  std::ostringstream os;
  os << h;
  // One write, so that the head and the body's first bytes leave in one segment.
  return send(os.str() + framed(firstBody));
}

std::string ResponseWriter::framed(std::string_view data) const {
  // Empty data must not become a chunk: one of size zero would end the body early.
  if (data.empty() || !bodyAllowed()) return {};
  if (!chunked_) return std::string(data);
  // The size is in hexadecimal: 26 bytes go out as "1a", a line break, the data and another line
  // break.
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

Status ResponseWriter::sendBody(std::string_view data) {
  if (data.empty() || !bodyAllowed()) return {};
  if (!chunked_) return send(data);
  return send(framed(data));
}

Status ResponseWriter::send(std::string_view bytes) {
  if (auto s = req_.stream_.conn().writeAll(bytes, req_.context()); !s) {
    failed_ = true;
    return s;
  }
  return {};
}

bool ResponseWriter::finish() {
  if (aborted_) return false;
  writeHeader(200);
  if (!headerSent_) {
    // Nothing has gone out yet, so the length is known and a short answer avoids chunks.
    if (!sendHeader(true, std::exchange(pending_, {}))) return false;
  } else if (!pending_.empty()) {
    if (!sendBody(std::exchange(pending_, {}))) return false;
  }
  if (chunked_ && !req_.stream_.conn().writeAll("0\r\n\r\n", req_.context())) return false;
  if (failed_) return false;
  // A body shorter than its declared length leaves the client waiting for the rest.
  if (declared_ && bodyAllowed() && sent_ < *declared_) return false;
  // sendHeader() may have cleared this for a client older than HTTP/1.1 that got a body without a
  // length.
  return keepAlive_;
}

}  // namespace lumaq::http
