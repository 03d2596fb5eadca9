#include "base/SignRandom.h"

#include <cstring>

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
