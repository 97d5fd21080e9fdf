/*
 * Keeps heap use down from a detached thread that measures the heap every two seconds and trims it
 * when shouldTrim agrees. The loop has no exit of its own and runs until the process ends or an
 * error escapes it.
 */
#include "cmd/memory.h"

#include <chrono>
#include <thread>

#include "platform/heap.h"
#include "base/task.h"

namespace lumaq::cmd {
namespace {

// The heap is measured by walking it: cheap at this pace.
constexpr auto kCheckEvery = std::chrono::seconds(2);
constexpr size_t kWorthTrimming = 1u << 20;

void checkHeap() {
  const platform::HeapUse use = platform::heapUse();
  if (shouldTrim(use.held, use.freeInside)) platform::trimHeap();
}

}  // namespace

// With 30 MiB held but only 512 KiB free inside, the heap is left alone: a trim could give back
// too little.
bool shouldTrim(size_t held, size_t freeInside) { return held >= kSoftMemoryLimit && freeInside >= kWorthTrimming; }

void setSoftMemoryLimit() {
  platform::tuneHeap();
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
