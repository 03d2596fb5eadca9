#include "base/RandomGenerator.h"

#include <cstring>
#include <iostream>

#include "base/WideLanes.h"

void RandomGenerator::Seed(int32_t seed1, int32_t seed2) {
  if (static_cast<uint32_t>(seed1) > 31328u || seed2 < 0 || seed2 > 30081) {
    std::cerr << "\nThe first SEED must have a value beetwen 0 and 31328"
              << "\nThe second SEED beetwen 0 and 30081\n";
  }
  const uint32_t s1 = static_cast<uint32_t>(seed1);
  const uint32_t s2 = static_cast<uint32_t>(seed2);
  uint32_t i = (s1 / 177u) % 177u + 2u;
  uint32_t j = s1 % 177u + 2u;
  uint32_t k = (s2 / 169u) % 178u + 1u;
  uint32_t l = s2 % 169u;
  int32_t u[97];
  for (int n = 0; n < 97; ++n) {
    int32_t s = 0;
    int32_t t = 16777216;
    for (int b = 0; b < 24; ++b) {
      const uint32_t m = ((i * j % 179u) * k) % 179u;
      i = j;
      j = k;
      k = m;
      l = (53u * l + 1u) % 169u;
      t /= 2;
      if ((l * m) % 64u >= 32u) s += t;
    }
    u[n] = s;
  }
  // The table is used from its end: u[96] is the oldest value of the lagged sequence.
  for (int n = 0; n < 97; ++n) lag_[n] = u[96 - n];
  c_ = 362436;
  next_ = 0;
  end_ = 0;
  signs.Seed(1);
  perIon_ = false;
}

namespace {

// N 32-bit lanes.
template <int N>
struct IntLanes;
template <>
struct IntLanes<4> {
  using Type = int32_t __attribute__((vector_size(16)));
};
template <>
struct IntLanes<8> {
  using Type = int32_t __attribute__((vector_size(32)));
};

// RANMAR values of one batch of `batch` (a multiple of N) computed N lanes at a time from the
// carry `c` of the last value made: the new values of the lagged sequence go after the 97 of
// `lag`, the uniforms to `out`; returns the carry of the last value. The values a lane takes from
// the lag were made at least 33 - N + 1 values before it, in an earlier step of the loop. Always
// inlined, so that a caller compiled for wider vectors computes the lanes with them.
template <int N>
[[gnu::always_inline]] inline int32_t MakeBatchInLanes(int32_t c, int32_t* lag, int32_t* out,
                                                       int batch) {
  using Lanes = typename IntLanes<N>::Type;
  constexpr int32_t kMask = 16777215;  // mod 2^24 of a value in (-2^24, 2^24)
  constexpr int32_t kCarryModulus = 16777213;
  constexpr int32_t kCarryStep = 7654321;
  // The carry moves on by N steps per step of the loop (N·7654321 mod 16777213).
  constexpr auto kSteps = static_cast<int32_t>(int64_t{N} * kCarryStep % kCarryModulus);
  // The carries of the next N values.
  Lanes carry;
  for (int lane = 0; lane < N; ++lane) {
    c -= kCarryStep;
    if (c < 0) c += kCarryModulus;
    carry[lane] = c;
  }
  for (int t = 0; t < batch; t += N) {
    Lanes older, newer;
    std::memcpy(&older, lag + t, sizeof older);
    std::memcpy(&newer, lag + 64 + t, sizeof newer);  // from t = 32 on, partly made by this batch
    const Lanes x = (older - newer) & kMask;
    std::memcpy(lag + 97 + t, &x, sizeof x);
    const Lanes r = (x - carry) & kMask;
    std::memcpy(out + t, &r, sizeof r);
    c = carry[N - 1];
    carry -= kSteps;
    carry += (carry >> 31) & kCarryModulus;
  }
  return c;
}

}  // namespace

#if VANTOREL_WIDE
VANTOREL_WIDE_TARGET void RandomGenerator::MakeBatchWide() {
  static_assert(kBatch % 8 == 0);
  c_ = MakeBatchInLanes<8>(c_, lag_, block_ + end_, kBatch);
  end_ += kBatch;
  std::memmove(lag_, lag_ + kBatch, 97 * sizeof(int32_t));
}
#endif

void RandomGenerator::MakeBatch() {
#if VANTOREL_WIDE
  if (wide_) {
    MakeBatchWide();
    return;
  }
#endif
  static_assert(kBatch % 4 == 0);
  c_ = MakeBatchInLanes<4>(c_, lag_, block_ + end_, kBatch);
  end_ += kBatch;
  std::memmove(lag_, lag_ + kBatch, 97 * sizeof(int32_t));
}

void RandomGenerator::Refill() {
  const int kept = end_ - next_;
  std::memmove(block_, block_ + next_, static_cast<size_t>(kept) * sizeof(int32_t));
  next_ = 0;
  end_ = kept;
  while (end_ + kBatch <= kBlock) MakeBatch();  // ends with more than kMaxUniforms held
}

namespace {
uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
}  // namespace

uint64_t RandomGenerator::StreamKey(int32_t seed1, int32_t seed2, uint64_t ion) {
  // Each input is mixed in through one SplitMix64 step, so that neighbouring seeds or indexes
  // give unrelated keys.
  uint64_t state = static_cast<uint32_t>(seed1);
  uint64_t key = SplitMix64(state);
  state = key ^ static_cast<uint32_t>(seed2);
  key = SplitMix64(state);
  state = key ^ ion;
  return SplitMix64(state);
}

void RandomGenerator::SeedIon(int32_t seed1, int32_t seed2, uint64_t ion) {
  uint64_t state = StreamKey(seed1, seed2, ion);
  for (uint64_t& word : s_) word = SplitMix64(state);
  perIon_ = true;
}

void RandomGenerator::RandomRotation(Matrix3& out) {
  if (perIon_) {
    QuaternionRotationFrom([this] { return Bits(); }, out);
    return;
  }
  RandomRotationFrom([this] { return Uniform(); }, out);
}

int RandomGenerator::DivergeDirection(Vector& dir, int type, double angle) {
  return DivergeDirectionFrom([this] { return Uniform(); }, dir, type, angle);
}
