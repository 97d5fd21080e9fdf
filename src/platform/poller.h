#pragma once
// An I/O thread's wait: on sockets and on wake-ups that other threads set, with a time limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

namespace lumaq::platform {

// A wake-up: any thread sets it, the Poller it was added to reports it until the waiting thread drains it.
class Waker {
 public:
  static std::expected<Waker, std::error_code> create();
  Waker(Waker&& o) noexcept;
  Waker& operator=(Waker&& o) noexcept;
  ~Waker();
  void wake() const;
  void drain() const;
  // Waits until it is set or `most` has passed, and leaves it set. Where the system's waits are coarser than
  // that (Windows rounds them up to its tick, some 16 ms) it returns at once.
  void await(std::chrono::microseconds most) const;
  intptr_t native() const { return handle_; }

 private:
  explicit Waker(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
};

// What a socket is ready for; several may be or-ed.
enum Ready : uint32_t {
  kReadable = 1,
  kWritable = 2,
  kPeerShut = 4,  // the peer shut its sending side
  kHangup = 8,    // both directions are gone
  kFailed = 16,   // an error is pending
};

struct PollEvent {
  uint64_t tag;
  uint32_t ready;  // Ready flags (kReadable for a Waker)
};

enum class Trigger {
  Readable,  // reported while there is something to read
  // Reading reported once per change, the owner going on until it would block; writing reported once when
  // added and then once after each write that would block, which the owner marks with watchWrites.
  Edge,
};

class Poller {
 public:
  static std::expected<Poller, std::error_code> create();
  Poller(Poller&&) noexcept;
  Poller& operator=(Poller&&) noexcept;
  ~Poller();

  // May be called while another thread waits.
  std::error_code add(int fd, uint64_t tag, Trigger trigger);
  std::error_code add(const Waker& waker, uint64_t tag);
  // The poller stops looking at a socket that was added: call it when the socket is closed.
  void forget(int fd);
  // Stops watching a socket that stays open, so that it may be added again (a kept connection's next request).
  void remove(int fd);
  // For an Edge socket: on after a write would block, off once writability was reported. Without it,
  // every read by the other end of a stream would report the socket writable again.
  std::error_code watchWrites(int fd, uint64_t tag, bool on);
  // Up to out.size() events; 0 when the time (negative: no limit) passed or a signal came.
  std::expected<size_t, std::error_code> wait(std::span<PollEvent> out, int timeoutMs);

 private:
  struct State;
  explicit Poller(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lumaq::platform
