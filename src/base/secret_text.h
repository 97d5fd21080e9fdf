#pragma once
// Text that is a secret (a private key, the launch key, the session cookie,
// a hand-over token). Its bytes are wiped when it is cleared, replaced or
// destroyed; it has no way to be streamed or formatted, so it is shown only
// where reveal() says so; it is copied only where a copy is spelled out.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/wipe.h"

namespace lumaq {

// The allocator lets a test see the bytes as they are given back.
template <class Alloc = std::allocator<char>>
class BasicSecretText {
  using Traits = std::allocator_traits<Alloc>;
  static_assert(std::is_same_v<typename Traits::pointer, char*>);

 public:
  BasicSecretText() = default;
  explicit BasicSecretText(const Alloc& alloc) : alloc_(alloc) {}
  // Takes the text, and wipes the string it came in.
  explicit BasicSecretText(std::string&& text, const Alloc& alloc = Alloc()) : alloc_(alloc) {
    assign(text);
    wipe(text);
  }
  explicit BasicSecretText(const BasicSecretText& other) : alloc_(other.alloc_) { assign(other.reveal()); }
  BasicSecretText(BasicSecretText&& other) noexcept
      : alloc_(other.alloc_), data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  BasicSecretText& operator=(BasicSecretText&& other) noexcept {
    if (this == &other) return *this;
    clear();
    alloc_ = other.alloc_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  BasicSecretText& operator=(const BasicSecretText&) = delete;
  ~BasicSecretText() { clear(); }

  std::string_view reveal() const { return {data_, size_}; }
  bool empty() const { return size_ == 0; }

  void clear() {
    if (data_ == nullptr) return;
    wipe(std::span(data_, size_));
    Traits::deallocate(alloc_, data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  void assign(std::string_view text) {
    if (text.empty()) return;
    data_ = Traits::allocate(alloc_, text.size());
    std::copy(text.begin(), text.end(), data_);
    size_ = text.size();
  }

  [[no_unique_address]] Alloc alloc_;
  char* data_ = nullptr;
  size_t size_ = 0;
};

using SecretText = BasicSecretText<>;

}  // namespace lumaq
