#include "platform/poller.h"

#include <winsock2.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/wsa_error.h"

namespace lumaq::platform {

namespace {

SOCKET native(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::error_code lastError() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

bool isSet(HANDLE h) { return ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

uint32_t readyOf(const WSANETWORKEVENTS& ne) {
  uint32_t r = 0;
  if (ne.lNetworkEvents & FD_READ) r |= kReadable;
  if (ne.lNetworkEvents & FD_WRITE) r |= kWritable;
  if (ne.lNetworkEvents & FD_CLOSE) {
    // A peer that shut its side gracefully, or a connection reset: then both directions are gone.
    r |= kReadable | kPeerShut;
    if (ne.iErrorCode[FD_CLOSE_BIT] != 0) r |= kWritable | kHangup | kFailed;
  }
  return r;
}

}  // namespace

std::expected<Waker, std::error_code> Waker::create() {
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr) return std::unexpected(lastError());
  return Waker(reinterpret_cast<intptr_t>(h));
}

Waker::Waker(Waker&& o) noexcept : handle_(std::exchange(o.handle_, 0)) {}

Waker& Waker::operator=(Waker&& o) noexcept {
  if (this != &o) {
    if (handle_ != 0) ::CloseHandle(handleOf(handle_));
    handle_ = std::exchange(o.handle_, 0);
  }
  return *this;
}

Waker::~Waker() {
  if (handle_ != 0) ::CloseHandle(handleOf(handle_));
}

void Waker::wake() const { ::SetEvent(handleOf(handle_)); }

void Waker::drain() const { ::ResetEvent(handleOf(handle_)); }

// A wait here lasts at least a tick of the system's timer: far longer than any caller asks for.
void Waker::await(std::chrono::microseconds) const {}

// Every socket signals one event (WSAEventSelect), so any number of sockets fit one wait; after it, each
// socket's record says what happened. Winsock re-arms a socket's read after each receive and its write after
// a send that would have blocked, which is edge-style reporting for both triggers.
struct Poller::State {
  WSAEVENT sockets = WSA_INVALID_EVENT;
  struct Entry {
    int fd;
    uint64_t tag;
  };
  struct Wake {
    HANDLE handle;
    uint64_t tag;
  };
  std::mutex mu;  // guards entries and wakes: add and forget come from other threads
  std::vector<Entry> entries;
  std::vector<Wake> wakes;
  // The waiting thread's copies.
  std::vector<Entry> seen;
  std::vector<HANDLE> handles;

  ~State() {
    if (sockets != WSA_INVALID_EVENT) ::WSACloseEvent(sockets);
  }
};

std::expected<Poller, std::error_code> Poller::create() {
  auto state = std::make_unique<State>();
  state->sockets = ::WSACreateEvent();
  if (state->sockets == WSA_INVALID_EVENT) return std::unexpected(wsaError(::WSAGetLastError()));
  return Poller(std::move(state));
}

Poller::Poller(std::unique_ptr<State> state) : state_(std::move(state)) {}
Poller::Poller(Poller&&) noexcept = default;
Poller& Poller::operator=(Poller&&) noexcept = default;
Poller::~Poller() = default;

std::error_code Poller::add(int fd, uint64_t tag, Trigger trigger) {
  const long events = trigger == Trigger::Edge ? FD_READ | FD_WRITE | FD_CLOSE : FD_READ | FD_CLOSE;
  std::lock_guard lock(state_->mu);
  if (::WSAEventSelect(native(fd), state_->sockets, events) != 0) return wsaError(::WSAGetLastError());
  state_->entries.push_back({fd, tag});
  return {};
}

// Winsock signals FD_WRITE only when the socket is associated and after a send that failed with
// WSAEWOULDBLOCK, which is already what Edge asks for.
std::error_code Poller::watchWrites(int, uint64_t, bool) { return {}; }

std::error_code Poller::add(const Waker& waker, uint64_t tag) {
  std::lock_guard lock(state_->mu);
  if (state_->wakes.size() + 1 >= MAXIMUM_WAIT_OBJECTS) return std::make_error_code(std::errc::too_many_files_open);
  state_->wakes.push_back({handleOf(waker.native()), tag});
  return {};
}

// A handle value is reused by the next socket, so a closed one must not stay listed. The association
// is left alone: by now the handle may already be another thread's new socket.
void Poller::forget(int fd) {
  std::lock_guard lock(state_->mu);
  auto& e = state_->entries;
  const auto gone = std::remove_if(e.begin(), e.end(), [fd](const State::Entry& x) { return x.fd == fd; });
  e.erase(gone, e.end());
}

// The socket is still the caller's: its association with the poller's event can be ended too.
void Poller::remove(int fd) {
  forget(fd);
  (void)::WSAEventSelect(native(fd), nullptr, 0);
}

std::expected<size_t, std::error_code> Poller::wait(std::span<PollEvent> out, int timeoutMs) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.handles.assign(1, s.sockets);
    for (const auto& w : s.wakes) s.handles.push_back(w.handle);
  }
  const DWORD r = ::WSAWaitForMultipleEvents(static_cast<DWORD>(s.handles.size()), s.handles.data(), FALSE,
                                             timeoutMs < 0 ? WSA_INFINITE : static_cast<DWORD>(timeoutMs), FALSE);
  if (r == WSA_WAIT_TIMEOUT) return 0;
  if (r == WSA_WAIT_FAILED) return std::unexpected(wsaError(::WSAGetLastError()));
  size_t n = 0;
  {
    std::lock_guard lock(s.mu);
    for (const auto& w : s.wakes)
      if (n < out.size() && isSet(w.handle)) out[n++] = PollEvent{w.tag, kReadable};
    s.seen = s.entries;
  }
  if (!isSet(s.sockets)) return n;
  // Reset before reading the records: whatever happens after this sets the event again.
  ::WSAResetEvent(s.sockets);
  for (size_t i = 0; i < s.seen.size(); ++i) {
    if (n == out.size()) {
      ::WSASetEvent(s.sockets);  // the rest is read by the next wait
      break;
    }
    WSANETWORKEVENTS ne{};
    if (::WSAEnumNetworkEvents(native(s.seen[i].fd), nullptr, &ne) != 0) continue;  // closed meanwhile
    if (const uint32_t ready = readyOf(ne)) out[n++] = PollEvent{s.seen[i].tag, ready};
  }
  return n;
}

}  // namespace lumaq::platform
