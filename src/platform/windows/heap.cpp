#include "platform/heap.h"

#include <malloc.h>

namespace lumaq::platform {

// The C runtime's heap already keeps its free blocks in few lists for all threads.
void tuneHeap() {}

// A walk over the C runtime's heap blocks: at a pace of seconds over a heap of megabytes, cheap enough.
HeapUse heapUse() {
  HeapUse use{0, 0};
  _HEAPINFO info{};
  info._pentry = nullptr;
  while (_heapwalk(&info) == _HEAPOK) {
    use.held += info._size;
    if (info._useflag == _FREEENTRY) use.freeInside += info._size;
  }
  return use;
}

void trimHeap() { (void)_heapmin(); }

}  // namespace lumaq::platform
