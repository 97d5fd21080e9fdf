#pragma once
// Just enough HTTP/1.1 over a connected socket for the interop test and the
// benchmark: one request, a Content-Length answer, the body streamed to a sink.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumaq::interop {

// Bounds every read and write on the socket, so no exchange can hang a test.
inline void limitIo(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline Status writeAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(wrap("write", sysError(errno)));
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}
inline Status writeAll(int fd, std::string_view text) {
  return writeAll(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

struct Answer {
  int status = 0;
  uint64_t length = 0;  // body bytes that reached the sink
};

using BodySink = std::function<void(std::span<const uint8_t>)>;

// Reads one answer: the head, then Content-Length bytes of body to the sink.
inline Result<Answer> readAnswer(int fd, const BodySink& sink) {
  std::string head;
  uint8_t buf[65536];
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n == 0 ? Error("the connection closed before the answer") : wrap("read", sysError(errno)));
    head.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    if (head.size() > 65536) return fail("the answer's head is too long");
    end = head.find("\r\n\r\n");
  }
  Answer a;
  if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) return fail("not an HTTP answer");
  std::from_chars(head.data() + 9, head.data() + 12, a.status);
  uint64_t want = 0;
  const size_t cl = head.find("Content-Length: ");
  if (cl == std::string::npos || cl > end) return fail("the answer has no Content-Length");
  std::from_chars(head.data() + cl + 16, head.data() + end, want);

  std::string_view early(head.data() + end + 4, head.size() - end - 4);
  if (early.size() > want) return fail("more body than Content-Length");
  if (!early.empty()) sink(std::span(reinterpret_cast<const uint8_t*>(early.data()), early.size()));
  a.length = early.size();
  while (a.length < want) {
    const ssize_t n = ::recv(fd, buf, std::min<uint64_t>(sizeof buf, want - a.length), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return failf("the body ended after {} of {} bytes: {}", a.length, want,
                   n == 0 ? "closed" : sysError(errno).text());
    }
    sink(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    a.length += static_cast<uint64_t>(n);
  }
  return a;
}

// The deterministic body of the HTTP node (http_node.py): chunk i of 64 KiB
// is its number in 8 big-endian bytes, then the bytes 8..255 and 0..255 repeated.
class BulkBody {
 public:
  static constexpr size_t kChunk = 65536;
  // Byte number `at` of the body.
  static uint8_t byteAt(uint64_t at) {
    const uint64_t offset = at % kChunk;
    if (offset < 8) return static_cast<uint8_t>((at / kChunk) >> (8 * (7 - offset)));
    return static_cast<uint8_t>(offset);
  }
  // Fills out with the body from position `at`.
  static void fill(uint64_t at, std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = byteAt(at + i);
  }
};

}  // namespace lumaq::interop
