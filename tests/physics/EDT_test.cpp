// Three-dimensional density tables: the periodic trilinear lookup with its clamped cells and
// floor, the binary and text file forms, and what happens to files that cannot be trusted.

#include "physics/EDT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestScratch.h"
#include "base/AtomicFile.h"
#include "base/RandomGenerator.h"
#include "base/WideLanes.h"

namespace {

std::string UseScratchDensityDir() {
  return UseFreshTableFolder("EDTDIR", "edt");
}

// A grid over a 2 x 3 x 4 Å box holding a linear function of the grid coordinates, which
// trilinear interpolation (and extrapolation) reproduces exactly.
constexpr int kN1 = 4, kN2 = 6, kN3 = 8;
constexpr double kL1 = 2.0, kL2 = 3.0, kL3 = 4.0;
double Linear(double gi, double gj, double gk) {
  return 10.0 + gi + 2.0 * gj + 3.0 * gk;
}

EDT LinearGrid() {
  EDT edt;
  edt.Allocate(kL1, kL2, kL3, kN1, kN2, kN3);
  for (int i = 0; i < kN1; ++i)
    for (int j = 0; j < kN2; ++j)
      for (int k = 0; k < kN3; ++k) edt.Set(i, j, k, Linear(i, j, k));
  return edt;
}

// Expected value at a position: grid coordinates measured from the lowest grid point, after
// reducing the position into the box [−L/2, L/2).
double Expected(double x, double y, double z) {
  auto grid = [](double v, double l, int n) {
    const double u = v + l / 2 - l * std::floor((v + l / 2) / l);
    return u * n / l;
  };
  return Linear(grid(x, kL1, kN1), grid(y, kL2, kN2), grid(z, kL3, kN3));
}

TEST(EDT, DensityIsPeriodicTrilinearAndExtrapolatesTheLastCell) {
  const EDT edt = LinearGrid();
  // Grid point (i, j, k) sits at ((i − N1/2)·L1/N1, ...).
  EXPECT_NEAR(edt.Density(-1.0, -1.5, -2.0), Linear(0, 0, 0), 1e-12);
  EXPECT_NEAR(edt.Density(0.5, 0.0, 1.0), Linear(3, 3, 6), 1e-12);
  RandomGenerator g;
  for (int n = 0; n < 2000; ++n) {
    // Whole box, including the strip between the last grid point and the box edge, where the
    // last cell is extrapolated (a wrap to index 0 would give a much lower value).
    const double x = (g.Uniform() - 0.5) * kL1;
    const double y = (g.Uniform() - 0.5) * kL2;
    const double z = (g.Uniform() - 0.5) * kL3;
    const double rho = edt.Density(x, y, z);
    EXPECT_NEAR(rho, Expected(x, y, z), 1e-9) << x << " " << y << " " << z;
    const int shift = static_cast<int>(g.Uniform() * 7) - 3;
    EXPECT_NEAR(edt.Density(x + shift * kL1, y - 2 * shift * kL2, z + 5 * kL3), rho, 1e-9);
  }
  // The strip beyond the last grid point of x: grid coordinate 3.75 from the last cell.
  EXPECT_NEAR(edt.Density(0.875, -1.5, -2.0), Linear(3.75, 0, 0), 1e-12);
}

// The reduction into the box truncates without the library: the same bits as std::trunc for
// whole and fractional values of both signs, zeros of both signs, the edges of the integer
// route, values beyond it, infinities and NaN, and random values of every exponent.
TEST(EDT, TruncationGivesTheLibrarysBits) {
  auto same = [](double x) {
    const double mine = TruncateToWhole(x), library = std::trunc(x);
    return std::isnan(library) ? std::isnan(mine)
                               : std::bit_cast<uint64_t>(mine) == std::bit_cast<uint64_t>(library);
  };
  const double cases[] = {0.0,          -0.0,          0.5,        -0.5,        1.0,
                          -1.0,         1.9999999,     -1.9999999, 123456.75,   -123456.75,
                          0x1p52 - 0.5, -0x1p52 + 0.5, 0x1p52,     -0x1p52,     0x1p52 + 1,
                          0x1p63,       -0x1p63,       1e300,      -1e300,      4.9e-324,
                          -4.9e-324,    HUGE_VAL,      -HUGE_VAL,  std::nan("")};
  for (double x : cases) EXPECT_TRUE(same(x)) << x;
  RandomGenerator g;
  g.SeedIon(4, 5, 6);
  for (int i = 0; i < 1000000; ++i) {
    const double x = std::bit_cast<double>(g.Bits());
    ASSERT_TRUE(same(x)) << std::hexfloat << x;
    const double y = (g.Uniform() - 0.5) * 1e4;  // the range a coordinate over a period takes
    ASSERT_TRUE(same(y)) << std::hexfloat << y;
  }
}

TEST(EDT, PositionsOnTheLowerFaceOfAnyPeriodAreTheFirstGridPoint) {
  // -L/2 + kL is the lattice point of grid index 0 in every period; none of them may be read
  // from the extrapolated strip at the far face.
  constexpr double L = 5.431;
  constexpr int N = 10;
  EDT edt;
  edt.Allocate(L, L, L, N, N, N);
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j)
      for (int k = 0; k < N; ++k) edt.Set(i, j, k, 1.0 + i + 0.5 * j + 0.25 * k);
  // Grid point (0, 5, 5) is (-L/2, 0, 0); its permutations lie on the other two faces.
  const double onX = 1.0 + 0.5 * 5 + 0.25 * 5, onY = 1.0 + 5 + 0.25 * 5, onZ = 1.0 + 5 + 0.5 * 5;
  int wrong = 0;
  for (int k = -50; k <= 50; ++k) {
    const double face = -L / 2 + k * L;
    wrong += std::fabs(edt.Density(face, 0.0, 0.0) - onX) > 1e-9;
    wrong += std::fabs(edt.Density(0.0, face, 0.0) - onY) > 1e-9;
    wrong += std::fabs(edt.Density(0.0, 0.0, face) - onZ) > 1e-9;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(EDT, SmallCornersTakeTheLargestCornerAndTheResultHasAFloor) {
  EDT edt;
  edt.Allocate(2.0, 2.0, 2.0, 2, 2, 2);
  // Corners of the one cell: 0 at (0,0,0) and (1,1,1), 1e-11 at (1,0,0), 8 elsewhere except
  // (0,1,0) which holds 4. The small ones all count as the largest corner, 8.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) edt.Set(i, j, k, 8.0);
  edt.Set(0, 0, 0, 0.0);
  edt.Set(1, 1, 1, 0.0);
  edt.Set(1, 0, 0, 1e-11);
  edt.Set(0, 1, 0, 4.0);
  // At the (0,1,0) corner exactly, then halfway along y from the (0,0,0) corner.
  EXPECT_DOUBLE_EQ(edt.Density(-1.0, 0.0, -1.0), 4.0);
  EXPECT_DOUBLE_EQ(edt.Density(-1.0, -0.5, -1.0), 6.0);
  EXPECT_DOUBLE_EQ(edt.Density(-0.5, -1.0, -1.0), 8.0);

  EDT zeros;
  zeros.Allocate(2.0, 2.0, 2.0, 3, 3, 3);
  EXPECT_EQ(zeros.Density(0.3, -0.2, 0.9), 1e-10);
  EXPECT_EQ(zeros.Density(-7.0, 5.0, 0.0), 1e-10);

  // Extrapolation below zero is floored too.
  EDT falling;
  falling.Allocate(2.0, 2.0, 2.0, 2, 2, 2);
  for (int j = 0; j < 2; ++j)
    for (int k = 0; k < 2; ++k) {
      falling.Set(0, j, k, 1.0);
      falling.Set(1, j, k, 0.2);
    }
  EXPECT_DOUBLE_EQ(falling.Density(0.0, 0.0, 0.0), 0.2);  // grid x = 1
  EXPECT_EQ(falling.Density(0.5, 0.0, 0.0), 1e-10);       // grid x = 1.5: 1 − 1.2 < 0
}

// The cells of many points at once are Locate's, bit for bit (fractions and corner), wherever
// the points lie: inside the box, on the faces of its periods, far out, at ±0, beyond the reach
// of 32-bit truncation and not finite; and the interpolation in a cell is the trilinear blend of
// its eight corners in its fixed order, with and without holes among them, for one cell and for
// many at once; with the points and cells taken two at a time (cells one at a time) and, where
// the processor has AVX2, four at a time.
TEST(EDT, CellsOfManyPointsAndTheirDensitiesAreThoseOfEachPoint) {
  EDT edt;
  constexpr int N = 10;
  constexpr double L = 5.431;
  edt.Allocate(L, 0.75 * L, 1.5 * L, N, N + 2, N - 3);
  RandomGenerator g;
  g.SeedIon(7, 8, 9);
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N + 2; ++j)
      for (int k = 0; k < N - 3; ++k) edt.Set(i, j, k, g.Uniform() < 0.05 ? 0.0 : g.Uniform());
  auto same = [](double a, double b) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
  };
  const double special[] = {0.0,  -0.0,  -L / 2, L / 2,    -L / 2 + 7 * L, 1e-300,
                            1e12, -3e13, 1e300,  HUGE_VAL, std::nan("")};
  const struct {
    int n;          // points located together
    double spread;  // Å around the origin they are drawn from
    bool specials;  // one coordinate of every point from the list above
  } cases[] = {{30, 3.0, false}, {32, 1e4, false}, {7, 40.0, false},
               {1, 5.0, false},  {30, 5.0, true},  {5, 2.0, true}};
  for (const bool wide : {false, true})
    for (const auto& c : cases) {
      edt.UseWideLanes(wide);
      const bool used = edt.WideLanes();
      for (int round = 0; round < 300; ++round) {
        Vector points[EDT::kMaxEach];
        for (int k = 0; k < c.n; ++k) {
          double x[3];
          for (double& v : x) v = (g.Uniform() - 0.5) * c.spread;
          if (c.specials) x[k % 3] = special[static_cast<int>(g.Uniform() * std::size(special))];
          points[k] = {x[0], x[1], x[2]};
        }
        EDT::Cell cells[EDT::kMaxEach];
        edt.LocateEach(points, c.n, cells);
        double each[EDT::kMaxEach];
        edt.InterpolateEach(cells, c.n, each);
        for (int k = 0; k < c.n; ++k) {
          const EDT::Cell one = edt.Locate(points[k]);
          ASSERT_EQ(cells[k].corner, one.corner)
              << c.n << " " << round << " " << k << (used ? " four" : " two") << " lanes";
          ASSERT_TRUE(same(cells[k].fx, one.fx) && same(cells[k].fy, one.fy) &&
                      same(cells[k].fz, one.fz))
              << points[k].x << " " << points[k].y << " " << points[k].z;
          // Corners c<dx><dy><dz>; at or below the floor they take the largest.
          const size_t sy = N - 3, sx = (N + 2) * sy;
          const double* v = one.corner;
          double c000 = v[0], c001 = v[1], c010 = v[sy], c011 = v[sy + 1], c100 = v[sx],
                 c101 = v[sx + 1], c110 = v[sx + sy], c111 = v[sx + sy + 1];
          const double largest = std::max({c000, c001, c010, c011, c100, c101, c110, c111});
          for (double* corner : {&c000, &c001, &c010, &c011, &c100, &c101, &c110, &c111}) {
            if (*corner <= 1e-10) *corner = largest;
          }
          const double fx = one.fx, fy = one.fy, fz = one.fz;
          const double e00 = c000 * (1.0 - fx) + c100 * fx, e10 = c010 * (1.0 - fx) + c110 * fx;
          const double e01 = c001 * (1.0 - fx) + c101 * fx, e11 = c011 * (1.0 - fx) + c111 * fx;
          const double f0 = e00 * (1.0 - fy) + e10 * fy, f1 = e01 * (1.0 - fy) + e11 * fy;
          const double rho = f0 * (1.0 - fz) + f1 * fz;
          ASSERT_TRUE(same(edt.Interpolate(cells[k]), rho > 0.0 ? rho : 1e-10))
              << edt.Interpolate(cells[k]) << " " << rho;
          ASSERT_TRUE(same(each[k], rho > 0.0 ? rho : 1e-10)) << each[k] << " " << rho;
        }
      }
    }
  EDT empty;
  Vector points[5] = {{0.1, 0.2, 0.3}, {1.0, 2.0, 3.0}, {-1.0, 0.0, 0.5}, {}, {2.0, 2.0, 2.0}};
  EDT::Cell cells[5];
  empty.LocateEach(points, 5, cells);
  for (const EDT::Cell& cell : cells) EXPECT_EQ(cell.corner, nullptr);
  double each[5];
  empty.InterpolateEach(cells, 5, each);
  for (const double rho : each) EXPECT_EQ(rho, 1e-10);
}

// The compact copy read by the per-ion streams, for a table whose values span more than the
// 16-bit copy holds (2^-33 to 2^14): single precision, the same lookup to within the float
// rounding of the values, the same holes, and gone again once the table is replaced.
TEST(EDT, CompactCopyReadsTheSameDensityToFloatRounding) {
  EDT edt;
  edt.Allocate(kL1, kL2, kL3, kN1, kN2, kN3);
  RandomGenerator g;
  g.Seed(7, 11);
  for (int i = 0; i < kN1; ++i)
    for (int j = 0; j < kN2; ++j)
      for (int k = 0; k < kN3; ++k) edt.Set(i, j, k, std::exp(20.0 * g.Uniform() - 10.0));
  // Holes, and values just above the floor that float rounding must not turn into holes.
  edt.Set(1, 2, 3, 0.0);
  edt.Set(2, 2, 3, 1e-10);
  edt.Set(1, 3, 3, 1.0000001e-10);
  edt.Set(1, 2, 4, 1.00000001e-10);
  EXPECT_FALSE(edt.HasCompactCopy());
  edt.KeepCompactCopy(true);
  ASSERT_TRUE(edt.HasCompactCopy());
  EXPECT_EQ(edt.CompactBits(), 32);
  // Inside a cell the weights are positive and sum to one: the difference is at most the float
  // rounding (2^-24 relative) of the largest corner.
  for (int n = 0; n < 2000; ++n) {
    const int i = static_cast<int>(g.Uniform() * (kN1 - 1));
    const int j = static_cast<int>(g.Uniform() * (kN2 - 1));
    const int k = static_cast<int>(g.Uniform() * (kN3 - 1));
    double largest = 0.0;
    for (int c = 0; c < 8; ++c)
      largest = std::max(largest, edt.Get(i + c / 4, j + c / 2 % 2, k + c % 2));
    const double x = (i + g.Uniform() - kN1 / 2) * kL1 / kN1;
    const double y = (j + g.Uniform() - kN2 / 2) * kL2 / kN2;
    const double z = (k + g.Uniform() - kN3 / 2) * kL3 / kN3;
    const EDT::Cell cell = edt.Locate(x, y, z);
    EXPECT_NEAR(edt.InterpolateCompact(cell), edt.Interpolate(cell), 6e-8 * largest)
        << x << " " << y << " " << z;
  }
  // Grid points: the corners one by one, holes and near-floor values included.
  for (int i = 0; i < kN1; ++i)
    for (int j = 0; j < kN2; ++j)
      for (int k = 0; k < kN3; ++k) {
        const double x = (i - kN1 / 2) * kL1 / kN1, y = (j - kN2 / 2) * kL2 / kN2;
        const double z = (k - kN3 / 2) * kL3 / kN3;
        const EDT::Cell cell = edt.Locate(x, y, z);
        const double exact = edt.Interpolate(cell);
        EXPECT_NEAR(edt.InterpolateCompact(cell), exact, 6e-8 * exact) << i << j << k;
      }
  edt.KeepCompactCopy(false);
  EXPECT_FALSE(edt.HasCompactCopy());
  edt.KeepCompactCopy(true);
  edt.Allocate(kL1, kL2, kL3, kN1, kN2, kN3);
  EXPECT_FALSE(edt.HasCompactCopy());
}

// The cells along a step, the grid coordinates carried from point to point, are Locate's at
// every point: same cell and fractions within the carried rounding, forwards and backwards,
// across period faces, and for points farther apart than a period (read one by one). A point
// whose fraction is that close to a cell face may be read from the neighbouring cell, with the
// same value (the linear grid interpolates exactly).
TEST(EDT, CellsAlongAStepAreThoseOfEachPoint) {
  const EDT edt = LinearGrid();
  const struct {
    double length;  // Å between points; the box is 2 x 3 x 4 Å
    bool along;     // along x only (else a random direction)
  } cases[] = {{0.01, false}, {0.2, false}, {1.3, false}, {-0.7, true}, {2.5, true}, {9.0, false}};
  RandomGenerator g;
  g.Seed(11, 29);
  constexpr int kPoints = 30;
  for (const auto& c : cases) {
    for (int n = 0; n < 200; ++n) {
      const Vector p{(g.Uniform() - 0.5) * 9.0, (g.Uniform() - 0.5) * 9.0,
                     (g.Uniform() - 0.5) * 9.0};
      Vector d{1.0, 0.0, 0.0};
      if (!c.along) {
        const double cosT = 2.0 * g.Uniform() - 1.0, phi = 6.283185307179586 * g.Uniform();
        const double sinT = std::sqrt(1.0 - cosT * cosT);
        d = {sinT * std::cos(phi), sinT * std::sin(phi), cosT};
      }
      const Vector step = c.length * d;
      EDT::Cell cells[kPoints];
      edt.LocateAlong(p, step, kPoints, cells);
      Vector q = p;
      for (int k = 0; k < kPoints; ++k, q += step) {
        const EDT::Cell ref = edt.Locate(q);
        const double f[3] = {ref.fx, ref.fy, ref.fz};
        const double got[3] = {cells[k].fx, cells[k].fy, cells[k].fz};
        bool onFace = false;
        for (const double x : f) onFace |= std::fabs(x - std::round(x)) < 1e-6;
        if (!onFace) {
          EXPECT_EQ(cells[k].corner, ref.corner) << c.length << " " << n << " " << k;
          for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], f[a], 1e-8) << c.length << " " << k;
        }
        EXPECT_NEAR(edt.Interpolate(cells[k]), edt.Interpolate(ref), 1e-7) << c.length << " " << k;
      }
    }
  }
  EDT empty;
  EDT::Cell cells[3];
  empty.LocateAlong({0.1, 0.2, 0.3}, {0.1, 0.0, 0.0}, 3, cells);
  for (const EDT::Cell& cell : cells) EXPECT_EQ(cell.corner, nullptr);
}

// LocateDirect finds Locate's cell without reducing the point into the box first: the same
// corner and fractions within the rounding of the scaled coordinate, near the box and many
// periods away from it (either side), on grid nodes and period faces; a point that close to a
// cell face may be read from the neighbouring cell with the same value. The last grid point's
// cell is the one before it, extended.
TEST(EDT, DirectCellsAreThoseOfLocate) {
  const EDT edt = LinearGrid();
  RandomGenerator g;
  g.Seed(13, 31);
  std::vector<Vector> points;
  for (const double span : {9.0, 2e4, 3e7}) {
    for (int n = 0; n < 2000; ++n) {
      points.push_back(
          {(g.Uniform() - 0.5) * span, (g.Uniform() - 0.5) * span, (g.Uniform() - 0.5) * span});
    }
  }
  // Grid nodes and faces: node i of an axis of n points over L sits at (i - n/2)·L/n, plus whole
  // periods; the last node and the point between it and the face.
  for (int i = 0; i <= kN1; ++i) {
    for (const int period : {-3, 0, 2}) {
      const double x = (i - kN1 / 2.0) * kL1 / kN1 + period * kL1;
      const double y = (std::min(i, kN2 - 1) - kN2 / 2.0 + 0.5) * kL2 / kN2 + period * kL2;
      points.push_back({x, y, (kN3 - 1 - kN3 / 2.0) * kL3 / kN3 + 0.25});
    }
  }
  for (const Vector& p : points) {
    const EDT::Cell ref = edt.Locate(p);
    const EDT::Cell got = edt.LocateDirect(p);
    const double f[3] = {ref.fx, ref.fy, ref.fz};
    const double fd[3] = {got.fx, got.fy, got.fz};
    // The scaled coordinate carries |p|/L·2^-52 grid steps of rounding, the reduction of Locate
    // as much again.
    const double tolerance = 1e-12 + 8.0 * Norm(p) * 2.220446049250313e-16;
    bool onFace = false;
    for (const double x : f) onFace |= std::fabs(x - std::round(x)) < tolerance;
    if (!onFace) {
      EXPECT_EQ(got.corner, ref.corner) << p.x << " " << p.y << " " << p.z;
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(fd[a], f[a], tolerance) << p.x << " " << a;
      EXPECT_NEAR(edt.Interpolate(got), edt.Interpolate(ref), 40.0 * tolerance) << p.x;
    }
    for (const double x : fd) {
      EXPECT_GE(x, 0.0);
      EXPECT_LT(x, 2.0);
    }
  }
  EDT empty;
  EXPECT_EQ(empty.LocateDirect({0.1, 0.2, 0.3}).corner, nullptr);
}

// A table of an ordinary range (here 2^-5 to 2^14, as a crystal's, and just above the floor to
// 2^-10) keeps 16-bit values: every lookup within their rounding, 2^-12 + 2^-24 of the
// value, holes kept and values just above the floor not turned into holes; corners read from the
// right neighbours (a mix-up of two corners would be off by far more); the four-lane lookup gives
// the bits of the corner by corner one.
TEST(EDT, CompactCopyOfAnOrdinaryRangeKeeps16BitValuesWithinTheirRounding) {
  for (const double low : {0.03, 1.00001e-10}) {
    EDT edt;
    edt.Allocate(kL1, kL2, kL3, kN1, kN2, kN3);
    RandomGenerator g;
    g.Seed(5, 17);
    const double span = low < 1e-9 ? 1e7 : 4e5;  // 2^23 and 2^18.6
    for (int i = 0; i < kN1; ++i)
      for (int j = 0; j < kN2; ++j)
        for (int k = 0; k < kN3; ++k) edt.Set(i, j, k, low * std::pow(span, g.Uniform()));
    edt.Set(1, 2, 3, 0.0);
    edt.Set(2, 2, 3, 1e-10);
    edt.Set(0, 0, 0, low);
    edt.KeepCompactCopy(true);
    ASSERT_EQ(edt.CompactBits(), 16) << low;
    auto at = [](int i, int j, int k, double fx, double fy, double fz) {
      return std::array<double, 3>{(i + fx - kN1 / 2) * kL1 / kN1, (j + fy - kN2 / 2) * kL2 / kN2,
                                   (k + fz - kN3 / 2) * kL3 / kN3};
    };
    for (int n = 0; n < 3000; ++n) {
      const int i = static_cast<int>(g.Uniform() * (kN1 - 1));
      const int j = static_cast<int>(g.Uniform() * (kN2 - 1));
      const int k = static_cast<int>(g.Uniform() * (kN3 - 1));
      const auto p = at(i, j, k, g.Uniform(), g.Uniform(), g.Uniform());
      const EDT::Cell cell = edt.Locate(p[0], p[1], p[2]);
      const double exact = edt.Interpolate(cell);
      EXPECT_NEAR(edt.InterpolateCompact(cell), exact, EDT::kEdgeRounding * exact)
          << low << ": " << p[0] << " " << p[1] << " " << p[2];
      EXPECT_EQ(std::bit_cast<uint64_t>(edt.InterpolateCompact(cell)),
                std::bit_cast<uint64_t>(edt.InterpolateCompactNarrow(cell)))
          << low << ": " << p[0] << " " << p[1] << " " << p[2];
    }
    for (int i = 0; i < kN1; ++i)
      for (int j = 0; j < kN2; ++j)
        for (int k = 0; k < kN3; ++k) {
          const auto p = at(i, j, k, 0.0, 0.0, 0.0);
          const EDT::Cell cell = edt.Locate(p[0], p[1], p[2]);
          const double exact = edt.Interpolate(cell);
          EXPECT_NEAR(edt.InterpolateCompact(cell), exact, EDT::kEdgeRounding * exact)
              << low << ": " << i << j << k;
          // Every cell around the hole at (1, 2, 3) has it at another corner: the lanes must
          // give the bits of the corner by corner path there too (inside the cell, where every
          // corner counts).
          const auto q = at(i, j, k, 0.31, 0.62, 0.17);
          const EDT::Cell inside = edt.Locate(q[0], q[1], q[2]);
          EXPECT_EQ(std::bit_cast<uint64_t>(edt.InterpolateCompact(inside)),
                    std::bit_cast<uint64_t>(edt.InterpolateCompactNarrow(inside)))
              << low << ": " << i << j << k;
        }
  }
}

// The 16-bit copy holds 32 octaves from the smallest value above the floor; a wider table keeps
// single precision.
TEST(EDT, CompactCopyWidthFollowsTheRangeOfTheTable) {
  const struct {
    double low, high;
    int bits;
  } cases[] = {
      {1.0, 4.0e9, 16},   // 2^31.9
      {1.5, 4.2e9, 16},   // the octave of the smallest value counts from 2^0
      {1.0, 4.3e9, 32},   // 2^32.002
      {1e-3, 1e7, 32},    // 2^33.2
      {0.03, 1.2e4, 16},  // a crystal
  };
  for (const auto& c : cases) {
    EDT edt;
    edt.Allocate(kL1, kL2, kL3, kN1, kN2, kN3);
    for (int i = 0; i < kN1; ++i)
      for (int j = 0; j < kN2; ++j)
        for (int k = 0; k < kN3; ++k) edt.Set(i, j, k, (i + j + k) % 2 == 0 ? c.low : c.high);
    edt.Set(0, 1, 0, 0.0);  // a hole does not count
    edt.KeepCompactCopy(true);
    EXPECT_EQ(edt.CompactBits(), c.bits) << c.low << " " << c.high;
    const EDT::Cell cell = edt.Locate(0.1, 0.2, 0.3);
    EXPECT_NEAR(edt.InterpolateCompact(cell), edt.Interpolate(cell),
                EDT::kEdgeRounding * edt.Interpolate(cell))
        << c.low << " " << c.high;
  }
  EDT holes;
  holes.Allocate(kL1, kL2, kL3, kN1, kN2, kN3);
  holes.KeepCompactCopy(true);
  EXPECT_EQ(holes.CompactBits(), 32);
}

TEST(EDT, BinaryTableRoundTripsWithItsHeader) {
  const std::string dir = UseScratchDensityDir();
  EDT edt = LinearGrid();
  ::testing::internal::CaptureStderr();
  edt.SaveBinTable3D(dir + "EDT_Test");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "# Binary 3D density table written (" + dir + "EDT_Test.lit)\n");

  std::string file;
  ASSERT_TRUE(ReadWholeFile(dir + "EDT_Test.lit", file));
  const size_t block = kN1 * kN2 * kN3 * 8;
  ASSERT_EQ(file.size(), 301 + block);
  const std::string text = " EDT File ( " + dir +
                           "EDT_Test.lit ) \n  LADO (A)   N_POINTS\n 2.000000 4\n 3.000000 6\n "
                           "4.000000 8 ";
  EXPECT_EQ(file.substr(0, text.size()), text);
  EXPECT_EQ(file[text.size()], '\0');
  EXPECT_EQ(file.substr(text.size() + 1, 300 - text.size() - 1),
            std::string(299 - text.size(), ' '));
  EXPECT_EQ(file[300], '\n');

  EDT back;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(back.ReadTable3D("EDT_Test", 1), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "# 3D binary density table read\n#\t(" + dir +
                                                          "EDT_Test.lit) " + std::to_string(block) +
                                                          "/" + std::to_string(block) + "\n");
  EXPECT_EQ(back.Values(), edt.Values());
  EXPECT_EQ(back.N2(), kN2);
  EXPECT_EQ(back.L3(), kL3);
  EXPECT_EQ(back.Density(0.3, 0.2, -1.1), edt.Density(0.3, 0.2, -1.1));
}

TEST(EDT, TextTableIsReadAndCachedAsBinary) {
  const std::string dir = UseScratchDensityDir();
  std::ostringstream text;
  text << "free text\nmore free text\n 2.0 2 3.0 3 4.0 2 trailing words\n";
  // 12 values; the tokens "abc" and "2.5xyz" count as 0 and 2.5.
  text << "1 2 3\n4 abc 6 7 8\n 9 10 11 2.5xyz\n";
  ASSERT_TRUE(WriteFileAtomic(dir + "EDT_Text", text.str()));

  EDT edt;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(edt.ReadTable3D("EDT_Text", 1), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("# 3D ASCII density table read\n\t(" + dir + "EDT_Text)\n"),
            std::string::npos);
  EXPECT_NE(err.find("written (" + dir + "EDT_Text.lit)"), std::string::npos);
  const std::vector<double> expected = {1, 2, 3, 4, 0, 6, 7, 8, 9, 10, 11, 2.5};
  EXPECT_EQ(edt.Values(), expected);
  EXPECT_EQ(edt.Get(1, 2, 1), 2.5);  // x slowest, z fastest

  EDT again;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(again.ReadTable3D("EDT_Text", 1), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "# 3D binary density table read\n#\t(" + dir + "EDT_Text.lit) 96/96\n");
  EXPECT_EQ(again.Values(), expected);
}

TEST(EDT, SizeNumbersAreReadAcrossLineBreaks) {
  const std::string dir = UseScratchDensityDir();
  struct Case {
    const char* sizes;  // after the two free lines; the rest of the last size line is skipped
  };
  const Case cases[] = {
      {" 2.0 2 3.0 3 4.0 2\n"},
      {" 2.000000 2\n 3.000000 3\n 4.000000 2 \n"},  // as a binary header writes them
      {"2.0\n2\n\n3.0\n3\n4.0\n2 7 8 9 skipped\n"},
  };
  const std::vector<double> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(dir + "EDT_Sizes", std::string(" EDT File ( x ) \n  LADO (A)   "
                                                               "N_POINTS\n") +
                                                       c.sizes + "1 2 3 4 5 6\n7 8 9 10 11 12\n"));
    EDT edt;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(edt.ReadTable3D("EDT_Sizes", 0), 0) << c.sizes;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(edt.N1(), 2);
    EXPECT_EQ(edt.L2(), 3.0);
    EXPECT_EQ(edt.N3(), 2);
    EXPECT_EQ(edt.Values(), expected) << c.sizes;
  }
}

TEST(EDT, UntrustedBinaryFallsBackToTextOrRebuild) {
  const std::string dir = UseScratchDensityDir();
  EDT edt = LinearGrid();
  edt.SaveBinTable3D(dir + "EDT_A");
  std::string good;
  ASSERT_TRUE(ReadWholeFile(dir + "EDT_A.lit", good));

  std::string badHeader = good;
  badHeader.replace(badHeader.find("N_POINTS"), 8, "N_POINTZ");
  struct Case {
    std::string content;
    const char* reason;
  };
  const Case cases[] = {
      {good.substr(0, good.size() - 8),
       "shorter than its header announces \\(1528 of 1536 bytes\\)"},
      {good + "x", "longer than its header announces \\(1537 of 1536 bytes\\)"},
      {good.substr(0, 200), "shorter than its 301-byte header"},
      {badHeader, "its header does not parse"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(dir + "EDT_A.lit", c.content));
    std::filesystem::remove(dir + "EDT_A");
    EDT table;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(table.ReadTable3D("EDT_A", 1), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(
        err, std::regex(std::string("not trusted: ") + c.reason + "; the table will be rebuilt")))
        << err;
    EXPECT_NE(err.find("# Error: EDT::ReadTable3D, File not found: " + dir + "EDT_A\n"),
              std::string::npos);

    // With the text form present it is read instead, and the binary form is rewritten whole.
    ASSERT_TRUE(WriteFileAtomic(dir + "EDT_A", "a\nb\n1 2 1 2 1 2\n1 2 3 4 5 6 7 8\n"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(table.ReadTable3D("EDT_A", 1), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("; reading the text form\n"),
              std::string::npos);
    EXPECT_EQ(table.Values(), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
    std::string rewritten;
    ASSERT_TRUE(ReadWholeFile(dir + "EDT_A.lit", rewritten));
    EXPECT_EQ(rewritten.size(), 301u + 64u);
  }
}

TEST(EDTDeathTest, UnusableFilesAndPathsAreRefused) {
  const std::string dir = UseScratchDensityDir();
  ASSERT_TRUE(WriteFileAtomic(dir + "Short", "a\nb\n1 2 1 2 1 2\n1 2 3\n"));
  ASSERT_TRUE(WriteFileAtomic(dir + "NoSizes", "a\nb\n1 2 1\n"));
  ASSERT_TRUE(WriteFileAtomic(dir + "OnePoint", "a\nb\n1 1 1 2 1 2\n1 2 3 4\n"));
  EDT edt;
  EXPECT_EXIT(edt.ReadTable3D("Short", 0), ::testing::ExitedWithCode(2),
              "# Error: EDT::ReadTable3D, .*Short holds only 3 of the 8 values its size line "
              "announces");
  EXPECT_EXIT(edt.ReadTable3D("NoSizes", 0), ::testing::ExitedWithCode(2),
              "# Error: EDT::ReadTable3D, the size line of .*NoSizes does not parse");
  EXPECT_EXIT(edt.ReadTable3D("OnePoint", 0), ::testing::ExitedWithCode(2),
              "an axis has fewer than 2 grid points");

  EDT grid = LinearGrid();
  const std::string longPath = dir + std::string(120, 'x') + "/" + std::string(120, 'y');
  std::filesystem::create_directories(dir + std::string(120, 'x'));
  EXPECT_EXIT(grid.SaveBinTable3D(longPath), ::testing::ExitedWithCode(2),
              "# Error: EDT::SaveBinTable3D, the path is too long for the 301-byte table header");
  EXPECT_FALSE(std::filesystem::exists(longPath + ".lit"));
  EXPECT_EXIT(grid.SaveBinTable3D(dir + "missing/sub/T"), ::testing::ExitedWithCode(301 & 0xFF),
              "# Error: EDT::SaveBinTable3D, File not found: .*missing/sub/T\n");
}

}  // namespace
