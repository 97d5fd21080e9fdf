#include "cmd/memory.h"

#include <malloc.h>

#include <chrono>
#include <thread>

#include "base/task.h"

namespace lumaq::cmd {
namespace {

// glibc keeps one arena per thread that ever contended, each holding its own
// free memory; with a thread per connection that multiplies the heap. Two
// arenas keep contention low while bounding that. A fixed mmap threshold
// sends large blocks (bodies, QR images) straight to mmap, so they return
// to the system on free instead of raising the dynamic threshold for good.
constexpr int kArenas = 2;
constexpr int kMmapThreshold = 256 << 10;
constexpr int kTrimThreshold = 1 << 20;
constexpr size_t kWorthTrimming = 1u << 20;
// mallinfo2 walks the arenas' bins: cheap at this pace.
constexpr auto kCheckEvery = std::chrono::seconds(2);

void checkHeap() {
  struct mallinfo2 mi = mallinfo2();
  if (shouldTrim(mi.arena + mi.hblkhd, mi.fordblks)) malloc_trim(0);
}

}  // namespace

bool shouldTrim(size_t held, size_t freeInside) { return held >= kSoftMemoryLimit && freeInside >= kWorthTrimming; }

void setSoftMemoryLimit() {
  mallopt(M_ARENA_MAX, kArenas);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  std::thread([] {
    runTask("memory", [] {
      for (;;) {
        std::this_thread::sleep_for(kCheckEvery);
        checkHeap();
      }
    });
  }).detach();
}

}  // namespace lumaq::cmd
