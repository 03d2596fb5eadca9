// Whether the processor runs the hot loops' four- and eight-lane paths (AVX2), found once at run
// time. Every wide path gives the same bits as the narrow one: the
// same operations in the same order in each lane, no fused multiply-add; so runs on machines
// with and without AVX2 (an MPI run may mix them) give the same results.
#pragma once

namespace wide_lanes {

// True when the processor (and the system) runs AVX2. Each object with a wide path takes it
// when this is true, unless told otherwise (the tests check each path against the other).
bool Available();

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
