#include "base/SignRandom.h"

#include <cstring>

#if VANTOREL_WIDE
#include <immintrin.h>
#endif

void SignRandom::Seed(uint32_t seed) {
  int32_t word = seed == 0 ? 1 : static_cast<int32_t>(seed);
  uint32_t state[kDegree];
  state[0] = static_cast<uint32_t>(word);
  for (int i = 1; i < kDegree; ++i) {
    // 16807 * word mod (2^31 - 1) without overflow (Schrage's method).
    const int32_t hi = word / 127773;
    const int32_t lo = word % 127773;
    word = 16807 * lo - 2836 * hi;
    if (word < 0) word += 2147483647;
    state[i] = static_cast<uint32_t>(word);
  }
  // The library's ring starts adding at word 3 (plus word 0): in sequence order the words run
  // 3..30, then 0, 1, 2.
  for (int i = 0; i < kDegree; ++i) history_[i] = state[(i + kSeparation) % kDegree];
  next_ = kDegree;
  for (int i = 0; i < 10 * kDegree; ++i) Next();
}

void SignRandom::Shift() {
  std::memmove(history_, history_ + next_ - kDegree, kDegree * sizeof(uint32_t));
  next_ = kDegree;
}

#if VANTOREL_WIDE
VANTOREL_WIDE_TARGET int SignRandom::NextWide(uint32_t* h, int n, int32_t* out) {
  // With x[j] = x[j-31] + x[j-3] (mod 2^32), the three values after the next three are
  // x[j] = x[j-31] + x[j-34] + x[j-6]: six new values from values already made, the sums exact
  // in any order. Lanes 0-2 take x[j-31] + x[j-3], lanes 3-5 x[j-31] + x[j-34] + x[j-6]; the
  // last three values made stay in a register, in lanes 0-2 and again in lanes 3-5.
  static_assert(kSeparation == 3 && kDegree == 31);
  const __m256i twice = _mm256_setr_epi32(0, 1, 2, 0, 1, 2, 0, 0);
  const __m256i lastThree = _mm256_setr_epi32(3, 4, 5, 3, 4, 5, 0, 0);
  const __m256i shifted = _mm256_setr_epi32(0, 0, 0, 0, 1, 2, 0, 0);
  const __m256i middle = _mm256_setr_epi32(0, 0, 0, -1, -1, -1, 0, 0);
  // h[-3..-1] (h[0], not made yet, rides along unused).
  __m256i last = _mm256_permutevar8x32_epi32(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h - 3))), twice);
  int i = 0;
  for (; i + 8 <= n; i += 6) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i - kDegree));
    const __m256i b = _mm256_and_si256(_mm256_permutevar8x32_epi32(a, shifted), middle);
    const __m256i x = _mm256_add_epi32(_mm256_add_epi32(a, b), last);
    // Lanes 6 and 7 hold nothing yet: the next step (or the narrow loop) writes them over.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + i), x);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_srli_epi32(x, 1));
    last = _mm256_permutevar8x32_epi32(x, lastThree);
  }
  return i;
}
#endif
