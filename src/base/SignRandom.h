// The stream that decides the signs of thermal displacements: the C library's rand() as it runs
// unseeded (the additive feedback generator x[i] = x[i-3] + x[i-31] seeded with 1, output
// x >> 1), reproduced here without the library's lock so that it costs a few instructions per
// draw. The values are those of glibc's rand() after srand(1) (or no srand at all).
#pragma once

#include <cstdint>

#include "base/WideLanes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

class SignRandom {
 public:
  SignRandom() { Seed(1); }
  void Seed(uint32_t seed);
  // Next value in [0, 2^31 - 1].
  int32_t Next() {
    if (next_ == kHeld) Shift();
    return Make();
  }
  // Most values Next(n, out) gives at once.
  static constexpr int kMaxValues = 256;
  // Runs of values six at a time in eight lanes where the processor has AVX2 (the default), or
  // three at a time in four (off, or no AVX2): the same values either way.
  void UseWideLanes(bool on) { wide_ = on && wide_lanes::Available(); }
  bool WideLanes() const { return wide_; }
  // The next n (<= kMaxValues) values, those of n calls of Next() in the same order.
  void Next(int n, int32_t* __restrict out) {
    if (next_ + n > kHeld) Shift();
    uint32_t* __restrict h = history_ + next_;
    int i = 0;
    // Three values at a time: each of them depends on the three before, not on each other.
    static_assert(kSeparation == 3);
#if VANTOREL_WIDE
    if (n >= 8 && wide_) i = NextWide(h, n, out);
#endif
#if defined(__SSE2__)
    // In four lanes, of which the fourth (from a value not made yet) is made again as the first
    // lane of the next three; it stays within the first n.
    for (; i + 4 <= n; i += 3) {
      const __m128i sum =
          _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i - kDegree)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i - 3)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(h + i), sum);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_srli_epi32(sum, 1));
    }
#endif
    for (; i + 3 <= n; i += 3) {
      const uint32_t a = h[i - kDegree] + h[i - 3];
      const uint32_t b = h[i + 1 - kDegree] + h[i - 2];
      const uint32_t c = h[i + 2 - kDegree] + h[i - 1];
      h[i] = a;
      h[i + 1] = b;
      h[i + 2] = c;
      out[i] = static_cast<int32_t>(a >> 1);
      out[i + 1] = static_cast<int32_t>(b >> 1);
      out[i + 2] = static_cast<int32_t>(c >> 1);
    }
    for (; i < n; ++i) {
      h[i] = h[i - kDegree] + h[i - kSeparation];
      out[i] = static_cast<int32_t>(h[i] >> 1);
    }
    next_ += n;
  }

 private:
  static constexpr int kDegree = 31;
  static constexpr int kSeparation = 3;
  static constexpr int kHeld = kDegree + kMaxValues;
  // The sequence kept in order instead of in a ring: every new value goes after the last, and
  // the newest kDegree move back to the front when the room is used up.
  int32_t Make() {
    const uint32_t value = history_[next_ - kDegree] + history_[next_ - kSeparation];
    history_[next_++] = value;
    return static_cast<int32_t>(value >> 1);
  }
  void Shift();
  // The first values of Next(n, out) (n >= 8), six at a time in eight lanes (AVX2); returns how
  // many were made, leaving fewer than eight.
  static int NextWide(uint32_t* h, int n, int32_t* out);
  uint32_t history_[kHeld];
  int next_ = kDegree;  // where the next value goes
  bool wide_ = wide_lanes::Available();
};
