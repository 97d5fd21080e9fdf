#pragma once
// An owned socket (or, on Linux, any file descriptor); closed when dropped.
// Socket handles fit an int on both systems: Windows keeps the significant
// bits of its handles in the low 32.
#include <utility>

namespace lumaq {

namespace platform {
void closeFd(int fd) noexcept;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) platform::closeFd(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace lumaq
