/*
 * Probes AVX2 support once and caches it; builds without VANTOREL_WIDE always report false.
 */
#include "base/WideLanes.h"

namespace wide_lanes {

bool Available() {
#if VANTOREL_WIDE
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
#else
  return false;
#endif
}

}  // namespace wide_lanes
