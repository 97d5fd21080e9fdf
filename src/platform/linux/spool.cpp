#include "platform/spool.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/fd.h"

namespace lumaq::platform {
namespace {

// As much as an ordinary user's pipe may hold by default: fewer, larger moves.
constexpr int kPipeBytes = 1 << 20;

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

// A splice into a socket whose peer is gone raises SIGPIPE, which would end
// the process; it is blocked on this thread while the spool lives and any
// that came is taken before the thread's mask is put back.
struct Spool::State {
  Fd in, out;  // the pipe's read and write ends
  size_t held = 0;
  size_t capacity = 0;
  sigset_t savedMask{};
  bool pipeBlocked = false;  // SIGPIPE was not blocked before

  ~State() {
    if (!pipeBlocked) return;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      const timespec now{0, 0};
      (void)sigtimedwait(&pipe, nullptr, &now);
    }
    (void)pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  }
};

std::expected<Spool, std::error_code> Spool::make() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(lastError());
  auto s = std::make_unique<State>();
  s->in = Fd(p[0]);
  s->out = Fd(p[1]);
  (void)::fcntl(p[1], F_SETPIPE_SZ, kPipeBytes);
  const int size = ::fcntl(p[1], F_GETPIPE_SZ);
  if (size <= 0) return std::unexpected(lastError());
  s->capacity = static_cast<size_t>(size);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipe, &s->savedMask) == 0) s->pipeBlocked = !sigismember(&s->savedMask, SIGPIPE);
  return Spool(std::move(s));
}

Spool::Spool(std::unique_ptr<State> s) : s_(std::move(s)) {}
Spool::Spool(Spool&&) noexcept = default;
Spool& Spool::operator=(Spool&&) noexcept = default;
Spool::~Spool() = default;

size_t Spool::held() const { return s_->held; }
size_t Spool::room() const { return s_->capacity - s_->held; }

std::expected<size_t, std::error_code> Spool::fill(int from, size_t most) {
  const size_t want = std::min(most, room());
  if (want == 0) return size_t{0};
  for (;;) {
    const ssize_t n = ::splice(from, nullptr, s_->out.get(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) {
      s_->held += static_cast<size_t>(n);
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return std::unexpected(lastError());
  }
}

std::expected<size_t, std::error_code> Spool::drain(int to) {
  if (s_->held == 0) return size_t{0};
  for (;;) {
    const ssize_t n = ::splice(s_->in.get(), nullptr, to, nullptr, s_->held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) {
      s_->held -= static_cast<size_t>(n);
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return std::unexpected(lastError());
  }
}

}  // namespace lumaq::platform
