#include "platform/poller.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/fd.h"

namespace lumaq::platform {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

uint32_t readyOf(uint32_t events) {
  uint32_t r = 0;
  if (events & EPOLLIN) r |= kReadable;
  if (events & EPOLLOUT) r |= kWritable;
  if (events & EPOLLRDHUP) r |= kPeerShut;
  if (events & EPOLLHUP) r |= kHangup;
  if (events & EPOLLERR) r |= kFailed;
  return r;
}

}  // namespace

std::expected<Waker, std::error_code> Waker::create() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return std::unexpected(lastError());
  return Waker(fd);
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
Waker::Waker(Waker&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}

Waker& Waker::operator=(Waker&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}

Waker::~Waker() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Adds one to the eventfd's counter, which makes it readable until drain() is called.
void Waker::wake() const {
  const uint64_t one = 1;
  (void)!::write(static_cast<int>(handle_), &one, sizeof one);  // a full counter is still set
}

// One read returns the whole count and sets it to zero, so several wakes before a drain collapse
// into one. With the counter at zero the non-blocking read just fails.
void Waker::drain() const {
  uint64_t count;
  (void)!::read(static_cast<int>(handle_), &count, sizeof count);
}

// A signal or a failure ends the wait early, which only shortens it.
void Waker::await(std::chrono::microseconds most) const {
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  // ppoll wants seconds and a remainder below one second: 1,500,000 microseconds become 1 s and
  // 500,000,000 ns.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(most);
  const timespec limit{secs.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(most - secs).count()};
  (void)::ppoll(&p, 1, &limit, nullptr);
}

struct Poller::State {
  Fd epoll;
  std::vector<epoll_event> events;  // the wait's own buffer, kept between waits
};

std::expected<Poller, std::error_code> Poller::create() {
  auto state = std::make_unique<State>();
  state->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!state->epoll) return std::unexpected(lastError());
  return Poller(std::move(state));
}

Poller::Poller(std::unique_ptr<State> state) : state_(std::move(state)) {}
Poller::Poller(Poller&&) noexcept = default;
Poller& Poller::operator=(Poller&&) noexcept = default;
Poller::~Poller() = default;

// EPOLLET reports new activity, not a lasting state: bytes left unread are not announced again by
// themselves. Hangups and errors are reported without being asked for.
constexpr uint32_t kEdgeEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

std::error_code Poller::add(int fd, uint64_t tag, Trigger trigger) {
  epoll_event ev{};
  ev.events = trigger == Trigger::Edge ? kEdgeEvents | EPOLLOUT : EPOLLIN;
  ev.data.u64 = tag;
  if (::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return lastError();
  return {};
}

// A change of the mask reports the socket at once if it is ready for it, so room that the other end made
// meanwhile is not missed.
std::error_code Poller::watchWrites(int fd, uint64_t tag, bool on) {
  // MOD replaces the whole mask, so the read events and the tag have to be given again.
  epoll_event ev{};
  ev.events = on ? kEdgeEvents | EPOLLOUT : kEdgeEvents;
  ev.data.u64 = tag;
  if (::epoll_ctl(state_->epoll.get(), EPOLL_CTL_MOD, fd, &ev) != 0) return lastError();
  return {};
}

std::error_code Poller::add(const Waker& waker, uint64_t tag) {
  return add(static_cast<int>(waker.native()), tag, Trigger::Readable);
}

// A closed descriptor leaves the epoll set by itself.
void Poller::forget(int) {}

// An open one stays in it, and would be reported under its old tag (and refused to a second add) until closed.
void Poller::remove(int fd) { (void)::epoll_ctl(state_->epoll.get(), EPOLL_CTL_DEL, fd, nullptr); }

std::expected<size_t, std::error_code> Poller::wait(std::span<PollEvent> out, int timeoutMs) {
  auto& events = state_->events;
  // The buffer grows to the largest `out` seen and is not shrunk. `out` must not be empty, as
  // epoll_wait rejects a maximum of zero.
  if (events.size() < out.size()) events.resize(out.size());
  const int n = ::epoll_wait(state_->epoll.get(), events.data(), static_cast<int>(out.size()), timeoutMs);
  // A signal counts as a wait without events, so callers may see zero before the timeout is over.
  if (n < 0 && errno == EINTR) return 0;
  if (n < 0) return std::unexpected(lastError());
  for (int i = 0; i < n; ++i) out[i] = PollEvent{events[i].data.u64, readyOf(events[i].events)};
  return static_cast<size_t>(n);
}

}  // namespace lumaq::platform
