// An ion's damage taken cell by cell from a thread's own per-ion grids and loaded into the map's:
// the map must come out bit for bit as if every collision had been charged to it directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "DamageTestSupport.h"
#include "damage/DamageModel.h"

namespace {

struct Collision {
  Vector p;
  double d;
  char kind;
  double w;
};

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Ions of a few collisions each, from a fixed stream: mostly in the first 1000 Å, some deeper
// (they widen the per-ion grids), laterally over several periods of the map (they wrap), a few in
// front of the surface; deposits from a fraction of an eV to far beyond saturation.
std::vector<std::vector<Collision>> MakeIons(int ions, uint64_t seed, double deepShare) {
  std::mt19937_64 engine(seed);
  struct {
    std::mt19937_64& e;
    double Uniform() { return static_cast<double>(e() >> 11) * 0x1.0p-53; }
  } rng{engine};
  std::vector<std::vector<Collision>> out(static_cast<size_t>(ions));
  for (auto& ion : out) {
    const int n = 1 + static_cast<int>(rng.Uniform() * 12.0);
    for (int c = 0; c < n; ++c) {
      double x = rng.Uniform() * 900.0 - 20.0;
      if (rng.Uniform() < deepShare) x = 1000.0 + rng.Uniform() * 3000.0;
      const double y = (rng.Uniform() - 0.5) * 600.0;
      const double z = (rng.Uniform() - 0.5) * 600.0;
      const double d = std::exp(rng.Uniform() * 14.0 - 2.0);
      ion.push_back({{x, y, z}, d, rng.Uniform() < 0.5 ? 'B' : 'I', 0.25 + rng.Uniform()});
    }
  }
  return out;
}

// The per-ion damage of every ion is charged by a "thread" (a copy of the map as the batch
// began) and loaded into the map in ion order, or its collisions charged one by one where the
// map refuses the cells; a second map takes every collision directly. Batches of `batch` ions.
TEST(IonDamage, LoadedCellsGiveTheMapOfDirectCharging) {
  struct Case {
    int level;
    double window;  // Å: 10 gives one lateral shift, 200 gives many
    double deepShare;
    int batch;
  } cases[] = {
      {2, 5.431, 0.0, 10},  // no ion widens the grids: every ion loads
      {2, 200.0, 0.05, 7},  // widening ions: the rest of their batch falls back
      {1, 40.0, 0.02, 25},  // capped deposits of ions only
      {2, 60.0, 0.3, 1},    // one ion per batch: always loads, widening included
  };
  for (const Case& c : cases) {
    DamageModel direct;
    DamageModel booked;
    InitializeDefaults(direct, c.level, c.window);
    InitializeDefaults(booked, c.level, c.window);
    direct.folder = booked.folder = ScratchDir();
    const auto ions = MakeIons(60, 11 + static_cast<uint64_t>(c.level), c.deepShare);
    int loaded = 0;
    int charged = 0;
    for (size_t first = 0; first < ions.size(); first += static_cast<size_t>(c.batch)) {
      DamageModel own = booked;
      own.ClearIon();
      std::vector<DamageEvent> events;
      own.record = &events;
      const DepthRange start = own.S.Range();
      const size_t end = std::min(ions.size(), first + static_cast<size_t>(c.batch));
      for (size_t k = first; k < end; ++k) {
        events.clear();
        for (const Collision& e : ions[k]) own.AddCollision(e.p, e.d, e.kind, e.w);
        IonDamage taken;
        own.TakeIon(taken, start);
        ASSERT_TRUE(own.S.Range() == start);
        if (booked.LoadIon(taken)) {
          ++loaded;
        } else {
          booked.AddCollisions(events);
          ++charged;
        }
        for (const Collision& e : ions[k]) direct.AddCollision(e.p, e.d, e.kind, e.w);
        const double y0 = ions[k][0].p.y * 0.01;
        const double z0 = -ions[k][0].p.z * 0.01;
        ASSERT_TRUE(SameBits(booked.S.cells, direct.S.cells)) << "ion " << k;
        ASSERT_TRUE(SameBits(booked.N.cells, direct.N.cells)) << "ion " << k;
        booked.EndIon(y0, z0);
        direct.EndIon(y0, z0);
        ASSERT_TRUE(SameBits(booked.G.cells, direct.G.cells)) << "ion " << k;
        ASSERT_TRUE(booked.G.Range() == direct.G.Range()) << "ion " << k;
        ASSERT_TRUE(booked.S.Range() == direct.S.Range()) << "ion " << k;
      }
    }
    EXPECT_EQ(booked.touchedYMin, direct.touchedYMin);
    EXPECT_EQ(booked.touchedZMax, direct.touchedZMax);
    EXPECT_GT(loaded, 0) << "window " << c.window;
    // Widening ions make later ions of their batch fall back to their collisions.
    EXPECT_EQ(charged > 0, c.deepShare > 0.0 && c.batch > 1) << "window " << c.window;
  }
}

// With the ion entering at the centre and windows narrower than a cell, the end of an ion lays
// its damage on the map once, unshifted: every map cell becomes g·S + N of the same cell of the
// per-ion grids (g itself where the ion left the background), and the per-ion grids return to
// their background everywhere. Ions that widen the per-ion grids rebin whole columns; the others
// must be merged and cleared just as completely.
TEST(IonDamage, EndOfAnIonMergesEveryChangedCellAndClearsTheIonGrids) {
  struct Case {
    int level;
    double deepShare;
    int ions;
  } cases[] = {
      {2, 0.0, 40},   // no widening at all
      {2, 0.05, 60},  // some ions widen, most do not
      {1, 0.3, 40},   // capped deposits, frequent widening
  };
  for (const Case& c : cases) {
    DamageModel m;
    InitializeDefaults(m, c.level);
    m.folder = ScratchDir();
    int widened = 0;
    const auto ions = MakeIons(c.ions, 31 + static_cast<uint64_t>(c.level), c.deepShare);
    for (size_t k = 0; k < ions.size(); ++k) {
      const float dx = m.S.dx;
      for (const Collision& e : ions[k]) m.AddCollision(e.p, e.d, e.kind, e.w);
      if (m.S.dx != dx) ++widened;
      // The map is widened to the depth of the per-ion grids, and those to the map's width when
      // its rounding came out larger.
      DamageGrid expected = m.G;
      expected.Widen(0.0, m.S.upper);
      DamageGrid s = m.S;
      DamageGrid n = m.N;
      if (expected.dx > s.dx) {
        s.Widen(0.0, expected.upper);
        n.Widen(0.0, expected.upper);
      }
      for (size_t i = 0; i < expected.cells.size(); ++i)
        expected.cells[i] = expected.cells[i] * s.cells[i] + n.cells[i];
      m.EndIon(0.0, 0.0);
      ASSERT_TRUE(SameBits(m.G.cells, expected.cells)) << "ion " << k;
      ASSERT_TRUE(std::all_of(
          m.S.cells.begin(), m.S.cells.end(),
          [](float v) { return std::bit_cast<uint32_t>(v) == std::bit_cast<uint32_t>(1.0f); }))
          << "ion " << k;
      ASSERT_TRUE(std::all_of(m.N.cells.begin(), m.N.cells.end(),
                              [](float v) { return std::bit_cast<uint32_t>(v) == 0u; }))
          << "ion " << k;
    }
    EXPECT_EQ(widened > 0, c.deepShare > 0.0);
    EXPECT_LT(widened, c.ions);
  }
}

// The map refuses an ion's cells, and changes nothing, when its per-ion grids do not start where
// the thread's did.
TEST(IonDamage, CellsAreRefusedUnlessTheGridsStartAsTheThreadsDid) {
  enum class Before { kNothing, kWidened, kCollisionPending, kRangesDisagree };
  struct Case {
    Before before;
    bool loads;
  } cases[] = {
      {Before::kNothing, true},
      {Before::kWidened, false},           // an earlier ion made the grids deeper
      {Before::kCollisionPending, false},  // a collision charged since the last end of an ion
      {Before::kRangesDisagree, false},    // the thread's own grids disagreed
  };
  for (const Case& c : cases) {
    DamageModel map;
    InitializeDefaults(map);
    DamageModel own = map;
    const DepthRange start = own.S.Range();
    own.AddCollision({55.0, 3.0, 4.0}, 20.0, 'I', 1.0);
    own.AddCollision({75.0, 30.0, 4.0}, 20.0, 'B', 1.0);
    IonDamage taken;
    own.TakeIon(taken, start);
    ASSERT_EQ(taken.cells.size(), 2u);
    switch (c.before) {
      case Before::kNothing:
        break;
      case Before::kWidened:
        map.AddCollision({1500.0, 0.0, 0.0}, 20.0, 'I', 1.0);
        map.EndIon(0.0, 0.0);
        break;
      case Before::kCollisionPending:
        map.AddCollision({255.0, 0.0, 0.0}, 20.0, 'I', 1.0);
        break;
      case Before::kRangesDisagree:
        taken.usable = false;
        break;
    }
    const std::vector<float> s = map.S.cells;
    const std::vector<float> n = map.N.cells;
    const DepthRange range = map.S.Range();
    EXPECT_EQ(map.LoadIon(taken), c.loads);
    if (c.loads) {
      EXPECT_NEAR(map.N.At(5, 10, 10), map.beta * 2.0, 1e-10);
      EXPECT_NEAR(map.N.At(7, 13, 10), map.beta * 1.5, 1e-10);  // w Ed / dx
    } else {
      EXPECT_TRUE(SameBits(map.S.cells, s));
      EXPECT_TRUE(SameBits(map.N.cells, n));
      EXPECT_TRUE(map.S.Range() == range);
    }
  }
}

// A map read from a file may hold -0 in a cell; merging an ion over the lateral range touched so
// far turns it into +0 (-0 · 1 + 0) even where the ion left nothing, and the written map shows
// it. The merge over the ion's own columns must do the same while such a zero remains.
TEST(IonDamage, NegativeZeroOfALoadedMapIsMergedLikeEveryOtherCell) {
  const std::string dir = ScratchDir();
  const std::string name = dir + "/previous.damage";
  {
    std::ofstream out(name);
    for (int c = 0; c < kDamageCells; ++c) {
      const bool negative = c == DamageGrid::Index(30, 10, 11);
      out << (c / kDamageColumns + 1) * 10.0 << " " << (c / kDamageNz % kDamageNy) - 9.5 << " "
          << (c % kDamageNz) - 9.5 << " " << (negative ? "-0" : "0") << " 0\n";
    }
  }
  DamageModel m;
  m.folder = dir;
  testing::internal::CaptureStdout();
  InitializeDefaults(m, 2, 5.431, 0, name + " ");
  testing::internal::GetCapturedStdout();
  const auto bits = [&m](int ix, int iy, int iz) {
    return std::bit_cast<uint32_t>(m.G.At(ix, iy, iz));
  };
  ASSERT_EQ(bits(30, 10, 11), std::bit_cast<uint32_t>(-0.0f));
  // The first ion's collisions span lateral cells 10..10 and 10..12: the range covers (10, 11).
  m.AddCollision({55.0, 0.0, 0.0}, 20.0, 'I', 1.0);
  m.AddCollision({55.0, 0.0, 20.0}, 20.0, 'I', 1.0);
  m.EndIon(0.0, 0.0);
  EXPECT_EQ(bits(30, 10, 11), 0u);
  EXPECT_GT(m.G.At(5, 10, 10), 0.0f);
}

}  // namespace
