// Whether the hot loops take their four- and eight-lane paths (AVX2), chosen once at run time
// from what the processor offers. Every wide path gives the same bits as the narrow one: the
// same operations in the same order in each lane, no fused multiply-add; so runs on machines
// with and without AVX2 (an MPI run may mix them) give the same results.
#pragma once

#include <atomic>

namespace wide_lanes {

namespace detail {
extern std::atomic<bool> on;
}

// True when the wide paths are taken: the processor (and the system) runs AVX2 and they have not
// been switched off.
inline bool On() {
  return detail::on.load(std::memory_order_relaxed);
}

// True when the processor runs AVX2.
bool Available();

// Switches the wide paths off (false) or back on where available (true); returns whether they
// are now taken. The tests check each path against the other.
bool Use(bool wanted);

}  // namespace wide_lanes

// The attribute of a function compiled for AVX2 (without FMA: a product and a sum stay rounded
// one after the other, as in the narrow paths).
#if defined(__x86_64__) && defined(__GNUC__)
#define VANTOREL_WIDE 1
#define VANTOREL_WIDE_TARGET __attribute__((target("avx2")))
#else
#define VANTOREL_WIDE 0
#define VANTOREL_WIDE_TARGET
#endif
