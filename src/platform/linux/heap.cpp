#include "platform/heap.h"

#include <malloc.h>

namespace lumaq::platform {

namespace {
// glibc keeps one arena per thread that ever contended, each holding its own
// free memory; with a thread per connection that multiplies the heap. Two
// arenas keep contention low while bounding that. A fixed mmap threshold
// sends large blocks (bodies, QR images) straight to mmap, so they return
// to the system on free instead of raising the dynamic threshold for good.
constexpr int kArenas = 2;
constexpr int kMmapThreshold = 256 << 10;
constexpr int kTrimThreshold = 1 << 20;
}  // namespace

void tuneHeap() {
  mallopt(M_ARENA_MAX, kArenas);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

// mallinfo2 walks the arenas' bins: cheap at a pace of seconds.
HeapUse heapUse() {
  struct mallinfo2 mi = mallinfo2();
  return {mi.arena + mi.hblkhd, mi.fordblks};
}

void trimHeap() { malloc_trim(0); }

}  // namespace lumaq::platform
