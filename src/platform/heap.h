#pragma once
// The memory manager: tuning for a small heap, its size, and giving free memory back.
#include <cstddef>

namespace lumaq::platform {

struct HeapUse {
  size_t held;        // taken from the system
  size_t freeInside;  // of that, free for reuse
};

// Sets the allocator up to keep a small heap for a process with a thread per connection.
void tuneHeap();
HeapUse heapUse();
// Gives free memory back to the system.
void trimHeap();

}  // namespace lumaq::platform
