#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/CubeRootLanes.h"
#include "base/WideLanes.h"

namespace {

// The inputs of the comparison, in blocks: each kind fills a block of its own.
enum class Kind {
  kAnyPositive,   // any bit pattern from +0 to +inf: subnormals, every exponent
  kDensityRange,  // 0.2387/ρ for densities 1e-10..1e4 electrons/Å³, uniform in log
  kNearUnity,     // [0.5, 8): every residue of the exponent mod 3 with fine steps in between
  kAnyNegative,   // any bit pattern from -0 to -inf
};

std::vector<double> Block(Kind kind, std::mt19937_64& random, int n) {
  std::vector<double> x(n);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (double& v : x) {
    switch (kind) {
      case Kind::kAnyPositive:
        v = std::bit_cast<double>(random() % 0x7FF0000000000001ull);
        break;
      case Kind::kDensityRange:
        v = 0.238732414637843 / std::pow(10.0, -10.0 + 14.0 * unit(random));
        break;
      case Kind::kNearUnity:
        v = 0.5 + 7.5 * unit(random);
        break;
      case Kind::kAnyNegative:
        v = -std::bit_cast<double>(random() % 0x7FF0000000000001ull);
        break;
    }
  }
  return x;
}

// Every power of two from the smallest subnormal to the largest, and the three doubles on
// either side of each; exact cubes; zeros, infinities and NaNs.
std::vector<double> EdgeCases() {
  std::vector<double> x;
  for (int e = -1074; e <= 1023; ++e) {
    const double p = std::ldexp(1.0, e);
    double below = p, above = p;
    x.push_back(p);
    for (int i = 0; i < 3; ++i) {
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, 2.0 * p);
      x.push_back(below);
      x.push_back(above);
    }
  }
  for (int k = 1; k <= 2000; ++k) x.push_back(static_cast<double>(k) * k * k);
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  for (double v : {0.0, -0.0, kInf, -kInf, kNaN, -kNaN, 2.2250738585072014e-308,
                   2.2250738585072009e-308, 1.7976931348623157e308, 4.9406564584124654e-324}) {
    x.push_back(v);
  }
  const size_t n = x.size();
  for (size_t i = 0; i < n; ++i) x.push_back(-x[i]);
  return x;
}

using CubeRoots = void (*)(const double*, double*, int);

// Compares the lanes with std::cbrt bit for bit over x, in runs of 1 to 37 values, so that
// every way a run ends (full registers, a last partial one) is met. Returns the number of
// differences and describes the first few.
int64_t Differences(CubeRoots roots, const std::vector<double>& x, std::string& first) {
  std::vector<double> y(x.size());
  int run = 1;
  for (size_t k = 0; k < x.size();) {
    const int n = static_cast<int>(std::min<size_t>(run, x.size() - k));
    roots(x.data() + k, y.data() + k, n);
    k += n;
    run = run % 37 + 1;
  }
  int64_t differences = 0;
  for (size_t k = 0; k < x.size(); ++k) {
    const double expected = std::cbrt(x[k]);
    if (std::bit_cast<uint64_t>(y[k]) != std::bit_cast<uint64_t>(expected)) {
      if (++differences, first.size() < 400) {
        char line[160];
        std::snprintf(line, sizeof line, "cbrt(%a) = %a, the lanes give %a\n", x[k], expected,
                      y[k]);
        first += line;
      }
    }
  }
  return differences;
}

struct Width {
  const char* name;
  CubeRoots roots;
  bool available;
};

// The bits of the C library's cbrt over ten million inputs and more per lane width. The lanes
// follow the library's routine operation for operation; a library with another cube root fails
// here instead of shifting the run-wide stream's results.
TEST(CubeRootLanes, EqualTheLibraryCubeRootBitForBit) {
  const Width widths[] = {{"two lanes", cube_root_lanes::Narrow, true},
                          {"four lanes", cube_root_lanes::Wide, wide_lanes::Available()}};
  constexpr int kBlock = 1 << 16;
  constexpr int kBlocksPerKind[] = {64, 64, 16, 10};
  static_assert((64 + 64 + 16 + 10) * kBlock >= 10000000);
  for (const Width& width : widths) {
    if (!width.available) {
      std::printf("no AVX2 here: the four lanes are not compared\n");
      continue;
    }
    SCOPED_TRACE(width.name);
    std::mt19937_64 random(20261216);
    std::string first;
    int64_t differences = Differences(width.roots, EdgeCases(), first);
    for (const Kind kind :
         {Kind::kAnyPositive, Kind::kDensityRange, Kind::kNearUnity, Kind::kAnyNegative}) {
      for (int b = 0; b < kBlocksPerKind[static_cast<int>(kind)]; ++b) {
        differences += Differences(width.roots, Block(kind, random, kBlock), first);
      }
    }
    EXPECT_EQ(differences, 0) << first;
  }
}

}  // namespace
