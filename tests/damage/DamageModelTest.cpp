#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "DamageTestSupport.h"
#include "config/Parameters.h"
#include "damage/DamageModel.h"

namespace {

// Cells of G that hold damage, as (ix, iy, iz) with their values.
std::vector<std::pair<int, float>> DamagedCells(const DamageGrid& g) {
  std::vector<std::pair<int, float>> out;
  for (int c = 0; c < kDamageCells; ++c)
    if (g.cells[c] != 0.0f) out.emplace_back(c, g.cells[c]);
  return out;
}

TEST(DamageModel, CoefficientsAndLateralSizesFromDefaults) {
  DamageModel m;
  InitializeDefaults(m);
  EXPECT_NEAR(m.beta, 1.6e-5, 1e-12);
  EXPECT_NEAR(m.alpha, 3.2064e-3, 3.2064e-3 * 1e-5);
  EXPECT_DOUBLE_EQ(m.winY, 10.0);
  EXPECT_DOUBLE_EQ(m.winZ, 10.0);
  for (const DamageGrid* g : {&m.G, &m.S, &m.N}) {
    EXPECT_FLOAT_EQ(g->halfY, 100.0f);
    EXPECT_FLOAT_EQ(g->halfZ, 100.0f);
    EXPECT_FLOAT_EQ(g->dy, 10.0f);
    EXPECT_FLOAT_EQ(g->dz, 10.0f);
  }
}

// One deposit of h = 2 eV/Å at depth cell 5, merged for an ion entering at (y0, z0): the cells of
// G that receive it are those of every whole-cell shift keeping the entry point in the window.
TEST(DamageModel, IonDamageIsLaidOnEveryShiftInsideTheWindow) {
  struct Case {
    double win, y0, z0, y, z;
    std::set<std::pair<int, int>> cells;
  } cases[] = {
      {5.431, 0.0, 0.0, 0.0, 0.0, {{10, 10}}},  // single shift (0, 0)
      {5.431, 6.0, 0.0, 6.0, 0.0, {{9, 10}}},   // only i = -1: entry 6 -> -4, cell 10 -> 9
      // Window 40 Å: i in -3..0 and j in -2..2; the images enter at y0 + 10 i in [-15, 15].
      {40.0, 15.0, 0.0, 15.0, 0.0, {}},
  };
  for (int iy = 8; iy <= 11; ++iy)
    for (int iz = 8; iz <= 12; ++iz) cases[2].cells.insert({iy, iz});

  for (const Case& c : cases) {
    DamageModel m;
    InitializeDefaults(m, 2, c.win);
    m.AddCollision({55.0, c.y, c.z}, 20.0, 'I', 1.0);
    m.EndIon(c.y0, c.z0);
    std::set<std::pair<int, int>> got;
    for (const auto& [index, value] : DamagedCells(m.G)) {
      EXPECT_EQ(index / kDamageColumns, 5);
      EXPECT_NEAR(value, m.beta * 2.0, 1e-12);
      got.insert({index % kDamageColumns / kDamageNz, index % kDamageNz});
    }
    EXPECT_EQ(got, c.cells) << "window " << c.win << ", y0 " << c.y0;
    // The per-ion grids are reset for the next ion.
    for (int k = 0; k < kDamageCells; ++k) {
      ASSERT_EQ(m.S.cells[k], 1.0f);
      ASSERT_EQ(m.N.cells[k], 0.0f);
    }
  }
}

// The map is one lateral period (21 cells of 10 Å) of a uniformly implanted area: a collision
// beyond its edge, or an ion's damage shifted past it, enters again at the other edge instead
// of piling up in the edge cells.
TEST(DamageModel, DamageBeyondTheLateralEdgesWrapsAroundTheMap) {
  struct Case {
    double win, y0, y, z;
    std::set<std::pair<int, int>> cells;
  } cases[] = {
      {5.431, 0.0, 1000.0, 0.0, {{5, 10}}},     // 1000 Å = 4 periods + 160 Å: cell 26 -> 5
      {5.431, 0.0, -112.0, 225.0, {{19, 11}}},  // cell -2 -> 19; 225 Å = 1 period + 15 Å
      // Window 40 Å, entry at 15 Å: shifts i = -3..0 carry cell 0 to -3..0, i.e. 18, 19, 20, 0.
      {40.0, 15.0, -95.0, 0.0, {}},
  };
  for (int iy : {18, 19, 20, 0})
    for (int iz = 8; iz <= 12; ++iz) cases[2].cells.insert({iy, iz});
  for (const Case& c : cases) {
    DamageModel m;
    InitializeDefaults(m, 2, c.win);
    m.AddCollision({55.0, c.y, c.z}, 20.0, 'I', 1.0);
    m.EndIon(c.y0, 0.0);
    std::set<std::pair<int, int>> got;
    for (const auto& [index, value] : DamagedCells(m.G)) {
      EXPECT_NEAR(value, m.beta * 2.0, 1e-12);
      got.insert({index % kDamageColumns / kDamageNz, index % kDamageNz});
    }
    EXPECT_EQ(got, c.cells) << "y " << c.y << ", z " << c.z << ", window " << c.win;
    // The trajectory reads the damage where the collision happened.
    EXPECT_NEAR(m.Fraction({55.0, c.y, c.z}), m.beta * 2.0 / kNa, 1e-6);
  }
}

TEST(DamageModel, MergeKeepsTheSurvivingShareOfEarlierDamage) {
  DamageModel m;
  InitializeDefaults(m);
  const Vector p{55.0, 0.0, 0.0};
  m.AddCollision(p, 20.0, 'I', 1.0);
  m.EndIon(0.0, 0.0);
  const double first = m.G.At(5, 10, 10);
  m.AddCollision(p, 20.0, 'I', 1.0);
  m.AddCollision({255.0, 0.0, 0.0}, 20.0, 'I', 1.0);
  m.EndIon(0.0, 0.0);
  const double u = 1.0 - m.alpha * 2.0;
  EXPECT_NEAR(m.G.At(5, 10, 10), first * u + m.beta * 2.0, 1e-10);
  EXPECT_NEAR(m.G.At(25, 10, 10), m.beta * 2.0, 1e-10);
  EXPECT_NEAR(m.Fraction({58.0, 3.0, 4.0}), m.G.At(5, 10, 10) / kNa, 1e-6);
  EXPECT_EQ(m.ionCounter, 2);
}

// h per Å of depth (cell 10 Å): LevelOfSimulation 1 caps it at A * CutOffEnergy = 15 and ignores
// the kind; otherwise a displaced atom counts w * Ed.
TEST(DamageModel, DepositedEnergyPerLevelAndKind) {
  struct Case {
    int level;
    char kind;
    double d, w, h;
  } cases[] = {
      {1, 'I', 400.0, 1.0, 15.0},  // capped
      {1, 'B', 400.0, 0.5, 15.0},  // capped, no displaced-atom rule
      {1, 'B', 50.0, 0.5, 5.0},    // below the cap, d / dx
      {2, 'B', 400.0, 0.5, 0.75},  // w * Ed / dx
      {2, 'I', 400.0, 0.5, 40.0},  // d / dx, no cap
  };
  for (const Case& c : cases) {
    DamageModel m;
    InitializeDefaults(m, c.level);
    m.AddCollision({5.0, 0.0, 0.0}, c.d, c.kind, c.w);
    EXPECT_NEAR(m.N.At(0, 10, 10), m.beta * c.h, 1e-10) << c.level << c.kind << c.d;
    EXPECT_NEAR(m.S.At(0, 10, 10), 1.0 - m.alpha * c.h, 1e-6) << c.level << c.kind << c.d;
  }
}

TEST(DamageModel, RepeatedDepositsSaturateAtTheAmorphizationDensity) {
  for (double d : {20.0, 500.0, 1.0e7}) {
    DamageModel m;
    InitializeDefaults(m);
    double previous = 0.0;
    for (int n = 0; n < 5000; ++n) {
      m.AddCollision({5.0, 0.0, 0.0}, d, 'I', 1.0);
      const double now = m.N.At(0, 10, 10);
      ASSERT_LE(now, kNa * (1.0 + 1e-6)) << "d " << d << " deposit " << n;
      ASSERT_GE(now, previous * (1.0 - 1e-6));
      ASSERT_GE(m.S.At(0, 10, 10), 0.0f);
      previous = now;
    }
    EXPECT_NEAR(previous, kNa, kNa * 1e-3) << "d " << d;
  }
}

TEST(DamageModel, NothingHappensInFrontOfTheSurface) {
  DamageModel m;
  InitializeDefaults(m);
  m.AddCollision({-0.5, 0.0, 0.0}, 1.0e4, 'B', 1.0);
  EXPECT_GT(m.touchedYMin, m.touchedYMax);
  EXPECT_FLOAT_EQ(m.S.upper, 1000.0f);
  m.EndIon(0.0, 0.0);
  EXPECT_TRUE(DamagedCells(m.G).empty());
  EXPECT_EQ(m.Fraction({-0.5, 0.0, 0.0}), -1.0);
}

TEST(DamageModel, FractionBeyondTheMapIsZeroAndLeavesTheMapAlone) {
  DamageModel m;
  InitializeDefaults(m);
  m.G.At(99, 10, 10) = static_cast<float>(kNa);
  EXPECT_NEAR(m.Fraction({995.0, 0.0, 0.0}), 1.0, 1e-6);
  EXPECT_EQ(m.Fraction({1500.0, 0.0, 0.0}), 0.0);
  EXPECT_FLOAT_EQ(m.G.upper, 1000.0f);
  EXPECT_FLOAT_EQ(m.G.At(99, 10, 10), static_cast<float>(kNa));
}

TEST(DamageModel, DeepCollisionWidensTheAccumulatedMapAtTheEndOfTheIon) {
  DamageModel m;
  InitializeDefaults(m);
  m.AddCollision({55.0, 0.0, 0.0}, 20.0, 'I', 1.0);
  m.EndIon(0.0, 0.0);
  m.AddCollision({1500.0, 0.0, 0.0}, 20.0, 'I', 1.0);
  EXPECT_FLOAT_EQ(m.S.upper, 1510.0f);
  EXPECT_FLOAT_EQ(m.N.upper, 1510.0f);
  EXPECT_FLOAT_EQ(m.G.upper, 1000.0f);
  m.EndIon(0.0, 0.0);
  EXPECT_FLOAT_EQ(m.G.upper, 1510.0f);
  EXPECT_NEAR(m.G.At(99, 10, 10), m.beta * 20.0 / 15.1, 1e-10);
  // The first ion's damage (one 10 Å cell at 50 Å) was rebinned, not lost.
  double mass = 0.0;
  for (int ix = 0; ix < 90; ++ix) mass += m.G.At(ix, 10, 10) * m.G.dx;
  EXPECT_NEAR(mass, m.beta * 2.0 * 10.0, 1e-9);
}

TEST(DamageModel, UnusableParametersAreRefused) {
  struct Case {
    double A, Rf, KP, Na, cutOff, Ed;
    const char* message;
  } cases[] = {
      {0.0, 0.06, 0.8, kNa, 0.15, 15.0, "ImplantationArea must be positive"},
      {100.0, 0.06, 0.8, kNa, 0.15, 0.0, "DisplacementEnergy must be positive"},
      {100.0, 0.06, 0.8, 0.0, 0.15, 15.0, "AmorphizationDensity must be positive"},
      {100.0, -0.1, 0.8, kNa, 0.15, 15.0, "RecombinationFactor must not be negative"},
      {100.0, 0.06, -0.8, kNa, 0.15, 15.0, "KinchinPeaseConstant must not be negative"},
      {100.0, 0.06, 0.8, kNa, -1.0, 15.0, "CutOffEnergy must not be negative"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          DamageModel m;
          m.Initialize(1e13, c.A, 1, c.Rf, c.KP, c.Na, c.cutOff, c.Ed, 5.431, 5.431, 0, "");
        },
        ::testing::ExitedWithCode(2),
        std::string("^# Error: DamageModel::Initialize, ") + c.message + "\n$");
  }
}

}  // namespace

// Ends of ions that add no new damage leave the accumulated map exactly as it is: the map is
// rebinned only when its depth range really grows.
TEST(DamageModel, IonsWithoutNewDamageLeaveTheWidenedMapUntouched) {
  const std::string dir = ScratchDir();
  DamageModel m;
  m.folder = dir;
  InitializeDefaults(m);
  m.AddCollision({2047.1, 0.0, 0.0}, 500.0, 'I', 1.0);
  m.EndIon(0.0, 0.0);
  const std::vector<float> cells = m.G.cells;
  const float dx = m.G.dx;
  const float upper = m.G.upper;
  for (int i = 0; i < 5; ++i) m.EndIon(0.0, 0.0);
  EXPECT_EQ(m.G.dx, dx);
  EXPECT_EQ(m.G.upper, upper);
  EXPECT_TRUE(m.G.cells == cells);
  EXPECT_EQ(m.G.Widen(0.0, 100.0 * static_cast<double>(m.G.dx)), 0);
}
