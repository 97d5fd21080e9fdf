#pragma once
// Bytes on their way from one socket to another, held between the two: in
// the kernel where the system moves them without a copy through our memory
// (a pipe between two splices on Linux), in a buffer of ours elsewhere. One
// thread uses a spool from its making to its end.
#include <cstddef>
#include <expected>
#include <memory>
#include <system_error>

namespace lumaq::platform {

class Spool {
 public:
  static std::expected<Spool, std::error_code> make();
  Spool(Spool&&) noexcept;
  Spool& operator=(Spool&&) noexcept;
  ~Spool();

  // Takes up to `most` bytes from the socket, as far as there is room,
  // without waiting; 0 at the stream's end.
  std::expected<size_t, std::error_code> fill(int from, size_t most);
  // Writes what it holds to the socket, as far as it takes it, without
  // waiting. A peer that is gone is an error, not a signal.
  std::expected<size_t, std::error_code> drain(int to);
  size_t held() const;
  size_t room() const;

 private:
  struct State;
  explicit Spool(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace lumaq::platform
