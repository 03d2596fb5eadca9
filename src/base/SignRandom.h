// The stream that decides the signs of thermal displacements: the C library's rand() as it runs
// unseeded (the additive feedback generator x[i] = x[i-3] + x[i-31] seeded with 1, output
// x >> 1), reproduced here without the library's lock so that it costs a few instructions per
// draw. The values are those of glibc's rand() after srand(1) (or no srand at all).
#pragma once

#include <cstdint>

class SignRandom {
 public:
  SignRandom() { Seed(1); }
  void Seed(uint32_t seed);
  // Next value in [0, 2^31 - 1].
  int32_t Next() {
    state_[front_] += state_[rear_];
    const int32_t result = static_cast<int32_t>(state_[front_] >> 1);
    if (++front_ == kDegree) front_ = 0;
    if (++rear_ == kDegree) rear_ = 0;
    return result;
  }

 private:
  static constexpr int kDegree = 31;
  uint32_t state_[kDegree];
  int front_ = 3;
  int rear_ = 0;
};
