#pragma once
// The soft memory limit: not a cap, a point past which the allocator gives
// freed memory back to the system sooner.
#include <cstddef>

namespace lumaq::cmd {

inline constexpr size_t kSoftMemoryLimit = 24u << 20;  // 25,165,824 bytes

// Whether the heap is worth trimming: it holds at least the limit and at
// least a trim's worth of that is free.
bool shouldTrim(size_t held, size_t freeInside);

// Sets the allocator up for the limit and starts the background check.
void setSoftMemoryLimit();

}  // namespace lumaq::cmd
