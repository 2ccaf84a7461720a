#include "platform/allocator.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ostrelan {

void tune_allocator() {
#if defined(__GLIBC__)
  // glibc trims a heap whose free end passes 128 KiB (its threshold moves
  // only once large blocks have been mapped and unmapped). A fixed 4 MiB keeps
  // at most that much per heap resident; blocks of 1 MiB and more are still
  // mapped on their own and returned when freed.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
#endif
}

}  // namespace ostrelan
