// Energy and impact-parameter grids of the scattering tables and their index lookups. The stored
// table files are tabulated on exactly these values, so the grids are fixed.
#pragma once

#include <bit>
#include <cstdint>

inline constexpr int N_ENERGY = 72;  // projectile energies, eV
inline constexpr int N_S = 30;       // impact parameters, Å

// Twelve points per decade from 10 eV, close to 10^(k/12), with two fixed irregularities: the
// fourth point of every decade is 2.008546611·10^d, and the second point of the first decade is
// 12.11527659 while the other decades use the mantissa 1.211527569.
// clang-format off
inline constexpr double EnergyGrid[N_ENERGY] = {
    10.0,      12.11527659, 14.67799268, 20.08546611, 21.5443469, 26.10157216,
    31.6227766, 38.31186849, 46.41588834, 56.23413252, 68.12920691, 82.54041852,
    100.0,      121.1527569, 146.7799268, 200.8546611, 215.443469, 261.0157216,
    316.227766, 383.1186849, 464.1588834, 562.3413252, 681.2920691, 825.4041852,
    1000.0,     1211.527569, 1467.799268, 2008.546611, 2154.43469, 2610.157216,
    3162.27766, 3831.186849, 4641.588834, 5623.413252, 6812.920691, 8254.041852,
    10000.0,    12115.27569, 14677.99268, 20085.46611, 21544.3469, 26101.57216,
    31622.7766, 38311.86849, 46415.88834, 56234.13252, 68129.20691, 82540.41852,
    100000.0,   121152.7569, 146779.9268, 200854.6611, 215443.469, 261015.7216,
    316227.766, 383118.6849, 464158.8834, 562341.3252, 681292.0691, 825404.1852,
    1000000.0,  1211527.569, 1467799.268, 2008546.611, 2154434.69, 2610157.216,
    3162277.66, 3831186.849, 4641588.834, 5623413.252, 6812920.691, 8254041.852};

inline constexpr double ImpactGrid[N_S] = {
    0.0005, 0.001, 0.005, 0.01, 0.03, 0.05, 0.1, 0.15, 0.2, 0.3,
    0.4,    0.6,   0.8,   1.0,  1.2,  1.4,  1.6, 1.8,  2.0, 2.2,
    2.4,    2.6,   2.8,   3.0,  3.2,  3.4,  3.6, 3.8,  4.0, 5.0};
// clang-format on

namespace grid_index {

// The grid point at or below x, found through buckets of the values' bit patterns: a positive
// double's bits, shifted down to its exponent and the top three bits of its mantissa, grow with
// the value and cut every octave into eight buckets. Each bucket keeps the index of the last grid
// point at or below its lowest value; a value starts there and moves past the grid points that lie
// within its bucket at or below it (at most two on these grids). Every value gets the index a
// bisection would give: 0 below the grid, the last index at or above its last point and for NaN.
template <int N>
class GridBuckets {
 public:
  constexpr explicit GridBuckets(const double (&grid)[N]) : grid_(grid) {
    first_ = Key(grid[0]);
    for (int k = 0; k < kBuckets; ++k) {
      const double lowest = std::bit_cast<double>(static_cast<uint64_t>(first_ + k) << kShift);
      int i = 0;
      while (i + 1 < N && grid[i + 1] <= lowest) ++i;
      start_[k] = static_cast<uint8_t>(i);
      // The grid points above the bucket's lowest value and below the next bucket's.
      const double next = std::bit_cast<double>(static_cast<uint64_t>(first_ + k + 1) << kShift);
      int steps = 0;
      while (i + 1 + steps < N && grid[i + 1 + steps] < next) ++steps;
      if (steps > maxSteps_) maxSteps_ = steps;
    }
  }
  // Most grid points a value moves past from its bucket's start.
  constexpr int MaxSteps() const { return maxSteps_; }
  int Index(double x) const {
    if (!(x >= grid_[0])) return x < grid_[0] ? 0 : N - 1;  // below the grid, or NaN
    if (x >= grid_[N - 1]) return N - 1;
    int i = start_[Key(x) - first_];
    // At most two steps (checked when the buckets are made); grid_[N - 1] > x stops them.
    i += grid_[i + 1] <= x;
    i += grid_[i + 1] <= x;
    return i;
  }

 private:
  static constexpr int kShift = 52 - 3;
  static constexpr int kBuckets = 192;  // 24 octaves
  static constexpr int Key(double x) {
    return static_cast<int>(std::bit_cast<uint64_t>(x) >> kShift);
  }
  const double* grid_;
  int first_ = 0;
  int maxSteps_ = 0;
  uint8_t start_[kBuckets] = {};
};

inline constexpr GridBuckets<N_ENERGY> kEnergyBuckets(EnergyGrid);
inline constexpr GridBuckets<N_S> kImpactBuckets(ImpactGrid);
static_assert(kEnergyBuckets.MaxSteps() <= 2 && kImpactBuckets.MaxSteps() <= 2);
// Every value between the first and the last grid point falls in a bucket.
static_assert((std::bit_cast<uint64_t>(EnergyGrid[N_ENERGY - 1]) >> 49) -
                  (std::bit_cast<uint64_t>(EnergyGrid[0]) >> 49) <
              192);
static_assert((std::bit_cast<uint64_t>(ImpactGrid[N_S - 1]) >> 49) -
                  (std::bit_cast<uint64_t>(ImpactGrid[0]) >> 49) <
              192);

}  // namespace grid_index

// Index of the grid point at or below E: 0 below the grid, N_ENERGY-1 at or above its last point
// (and for NaN).
inline int EnergyIndex(double E) {
  return grid_index::kEnergyBuckets.Index(E);
}
// grid[index] and grid[index+1]; requires 0 <= index <= N_ENERGY-1. For the last index there is
// no upper point: hi is then set equal to lo and must not be used.
void EnergyBracket(int index, double& lo, double& hi);

// The same two operations on the impact-parameter grid.
inline int ImpactIndex(double p) {
  return grid_index::kImpactBuckets.Index(p);
}
void ImpactBracket(int index, double& lo, double& hi);
