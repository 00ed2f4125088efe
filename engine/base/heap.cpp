#include "base/heap.h"

// Any C library header defines __GLIBC__ where glibc is the C library; tested before one is
// included, it is never defined and both calls below compile to nothing.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace heap {

void releaseFree() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void keepLargeBuffersApart() {
#if defined(__GLIBC__)
  // A fixed threshold also stops glibc from raising it after each large free, which is what would
  // move the next large buffer onto the heap.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace heap
