#pragma once
// Zeroing the memory that held a secret, in a way the compiler may not leave
// out as a store nobody reads.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <type_traits>

namespace lumaq {

void wipeMemory(void* data, size_t size);

template <class T, size_t N>
requires std::is_trivially_copyable_v<T>
void wipe(std::span<T, N> items) { wipeMemory(items.data(), items.size_bytes()); }

template <class T, size_t N>
requires std::is_trivially_copyable_v<T>
void wipe(std::array<T, N>& items) { wipeMemory(items.data(), sizeof items); }

// The whole buffer, the bytes past the end included (a shorter text may have
// been written over a longer one); the string is empty afterwards.
void wipe(std::string& text);

// Wipes the object on every way out of the scope that holds it.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& secret) : secret_(secret) {}
  ~WipeOnExit() { wipe(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& secret_;
};

}  // namespace lumaq
