#include "platform/spool.h"

#include <vector>

#include "platform/socket.h"

namespace lumaq::platform {
namespace {

constexpr size_t kSpoolBytes = 256 * 1024;

}  // namespace

// Winsock has no way to move bytes between sockets in the kernel: a buffer of ours.
struct Spool::State {
  std::vector<char> buf = std::vector<char>(kSpoolBytes);
  size_t start = 0, end = 0;  // what is held: [start, end)
};

std::expected<Spool, std::error_code> Spool::make() { return Spool(std::make_unique<State>()); }

Spool::Spool(std::unique_ptr<State> s) : s_(std::move(s)) {}
Spool::Spool(Spool&&) noexcept = default;
Spool& Spool::operator=(Spool&&) noexcept = default;
Spool::~Spool() = default;

size_t Spool::held() const { return s_->end - s_->start; }
size_t Spool::room() const { return s_->buf.size() - s_->end; }

std::expected<size_t, std::error_code> Spool::fill(int from, size_t most) {
  const size_t want = std::min(most, room());
  if (want == 0) return size_t{0};
  auto n = receive(from, s_->buf.data() + s_->end, want);
  if (n) s_->end += *n;
  return n;
}

std::expected<size_t, std::error_code> Spool::drain(int to) {
  if (held() == 0) return size_t{0};
  auto n = send(to, s_->buf.data() + s_->start, held());
  if (n) s_->start += *n;
  if (s_->start == s_->end) s_->start = s_->end = 0;  // all of the buffer is room again
  return n;
}

}  // namespace lumaq::platform
