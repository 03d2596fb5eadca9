#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "damage/DamageGrid.h"

namespace {

double ColumnMass(const DamageGrid& g, int iy, int iz) {
  double sum = 0.0;
  for (int ix = 0; ix < kDamageNx; ++ix) sum += g.At(ix, iy, iz);
  return sum * g.dx;
}

TEST(DamageGrid, DeepPointWidensEveryColumnAndLandsInLastCell) {
  DamageGrid g;
  g.SetLateral(100, 100, 10, 10);
  g.At(0, 3, 4) = 1.0f;
  g.At(99, 20, 20) = 2.0f;  // [990, 1000)
  g.At(42, 10, 10) = 0.5f;
  const double before[3] = {ColumnMass(g, 3, 4), ColumnMass(g, 20, 20), ColumnMass(g, 10, 10)};

  const DamageCell c = g.Locate({1500.0, 0.0, 0.0});
  EXPECT_EQ(c.ix, 99);
  EXPECT_EQ(c.iy, 10);
  EXPECT_EQ(c.iz, 10);
  EXPECT_FLOAT_EQ(g.lower, 0.0f);
  EXPECT_FLOAT_EQ(g.upper, 1510.0f);  // dx * (ix + 1) with ix = 150
  EXPECT_FLOAT_EQ(g.dx, 15.1f);
  // Each column is rebinned on its own, keeping its depth integral.
  EXPECT_NEAR(ColumnMass(g, 3, 4), before[0], 1e-4);
  EXPECT_NEAR(ColumnMass(g, 20, 20), before[1], 1e-4);
  EXPECT_NEAR(ColumnMass(g, 10, 10), before[2], 1e-4);
  EXPECT_NEAR(g.At(0, 3, 4), 10.0 / 15.1, 1e-6);
  EXPECT_FLOAT_EQ(g.At(0, 3, 5), 0.0f);
  EXPECT_FLOAT_EQ(g.At(99, 20, 20), 0.0f);  // nothing beyond the old range

  // Inside the new range nothing widens any more.
  EXPECT_EQ(g.Locate({1505.0, 0.0, 0.0}).ix, 99);
  EXPECT_FLOAT_EQ(g.upper, 1510.0f);
}

TEST(DamageGrid, SurvivalGridKeepsOneBeyondItsOldRange) {
  DamageGrid s(1.0f);
  s.SetLateral(100, 100, 10, 10);
  s.At(99, 10, 10) = 0.5f;  // [990, 1000)
  s.Locate({1500.0, 0.0, 0.0});
  EXPECT_FLOAT_EQ(s.At(0, 0, 0), 1.0f);
  EXPECT_FLOAT_EQ(s.At(99, 0, 0), 1.0f);
  EXPECT_FLOAT_EQ(s.At(80, 10, 10), 1.0f);
  // New cell 66, [996.6, 1011.7), holds 3.4 Å of the old 0.5 and 11.7 Å of untouched depth.
  EXPECT_NEAR(s.At(66, 10, 10), 1.0 - 0.5 * 3.4 / 15.1, 1e-5);
}

TEST(DamageGrid, CellLookup) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Vector p;
    int ix, iy, iz;
  } cases[] = {
      {{-0.5, 0, 0}, -1, 0, 0},     // in front of the surface: no cell
      {{nan, 0, 0}, -1, 0, 0},      // no depth at all
      {{0.0, -5, 5}, 0, 9, 10},     // trunc(y/dy + 10)
      {{999.9, 0, 0}, 99, 10, 10},  // deepest cell, no widening
      // Lateral positions outside the map wrap with its width of 21 cells (210 Å): -1e6 is
      // 20 Å and 1e6 is -20 Å after whole periods; 115 is -95 and -115 is 95.
      {{5, -1e6, 1e6}, 0, 12, 8},
      {{5, 105.0, -105.0}, 0, 20, 20},
      {{5, 115.0, -115.0}, 0, 0, 19},
      {{5, 0, nan}, 0, 10, 0},
      // Just below and on the integers below zero (before the wrap): -0.05 and -1 give -1,
      // -1.0001 gives -2; exactly 0 stays 0.
      {{5, -100.5, -110.0}, 0, 20, 20},
      {{5, -110.001, -100.0}, 0, 19, 0},
      // On the upper edge of the map (21 exactly) and just below its lower edge.
      {{5, 110.0, -100.0000001}, 0, 0, 20},
      {{5, 109.9999999, 110.0}, 0, 20, 0},
      // Beyond 1e9 cells from the map: 3e11 + 10 and -3e11 + 10 wrap to 4 and 16.
      {{5, 3e12, -3e12}, 0, 4, 16},
  };
  for (const Case& c : cases) {
    DamageGrid g;
    g.SetLateral(100, 100, 10, 10);
    const DamageCell got = g.Locate(c.p);
    EXPECT_EQ(got.ix, c.ix) << c.p.x << " " << c.p.y << " " << c.p.z;
    if (c.ix >= 0) {
      EXPECT_EQ(got.iy, c.iy) << c.p.y;
      EXPECT_EQ(got.iz, c.iz) << c.p.z;
    }
    EXPECT_FLOAT_EQ(g.upper, 1000.0f);
  }
}

// A grid located beside another must find what it finds on its own: the other grid's lateral
// indices are reused only when the cell widths agree, and its depth range never matters.
TEST(DamageGrid, LocateBesideAgreesWithLocate) {
  struct Case {
    Vector p;
    double otherDy, otherDz;  // lateral cell widths of the other grid (this one: 10, 10)
    float otherLower;         // the other grid's depth range starts here
  } cases[] = {
      {{5, -37, 64}, 10, 10, 0},     // shared widths
      {{5, -37, 64}, 7, 10, 0},      // y widths differ
      {{5, -37, 64}, 10, 13, 0},     // z widths differ
      {{-5, -37, 64}, 10, 10, -20},  // in front of this grid only
      {{5, -37, 64}, 10, 10, 20},    // in front of the other grid only
      {{1500, 33, -81}, 10, 10, 0},  // deep: this grid widens
      {{1500, 33, -81}, 6, 6, 600},  // deep, different widths and range
  };
  for (const Case& c : cases) {
    DamageGrid other;
    other.SetLateral(100, 100, c.otherDy, c.otherDz);
    other.lower = c.otherLower;
    const DamageCell near = other.Locate(c.p);
    DamageGrid alone, beside;
    alone.SetLateral(100, 100, 10, 10);
    beside.SetLateral(100, 100, 10, 10);
    alone.At(99, 3, 3) = beside.At(99, 3, 3) = 1.0f;
    const DamageCell want = alone.Locate(c.p);
    const DamageCell got = beside.LocateBeside(c.p, other, near);
    EXPECT_EQ(got.ix, want.ix) << c.p.x << " " << c.otherDy << " " << c.otherDz;
    if (want.ix >= 0) {
      EXPECT_EQ(got.iy, want.iy) << c.p.y << " " << c.otherDy;
      EXPECT_EQ(got.iz, want.iz) << c.p.z << " " << c.otherDz;
    }
    EXPECT_EQ(beside.Range(), alone.Range());
    EXPECT_EQ(beside.cells, alone.cells);
  }
}

}  // namespace
