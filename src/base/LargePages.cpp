/*
 * Narrows a range to whole 2 MB pages and hints that the kernel should back them with large pages.
 */
#include "base/LargePages.h"

#include <cstdint>
#if defined(__linux__)
#include <sys/mman.h>
#endif

void PreferLargePages(void* data, std::size_t bytes, bool filled) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kLarge = kLargePageBytes;
  // Begin rounds up and end rounds down: data at 3 MB with 4 MB of bytes gives [4 MB, 6 MB).
  const std::uintptr_t begin =
      (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kLarge - 1);
  if (end <= begin) return;
  void* const start = reinterpret_cast<void*>(begin);
  const std::size_t length = end - begin;
  madvise(start, length, MADV_HUGEPAGE);
  if (!filled) return;
  // Kernels before 6.1 do not know the request and refuse it.
  constexpr int kCollapse = 25;  // MADV_COLLAPSE
  // The result is ignored, since the request is only a hint.
  madvise(start, length, kCollapse);
#else
  (void)data;
  (void)bytes;
  (void)filled;
#endif
}
