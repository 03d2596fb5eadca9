// The check that decides whether an ion followed against one batch's tallies is the same ion
// against the next batch's: every logged decision is taken again against the new tallies.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "config/Parameters.h"
#include "engine/Tallies.h"
#include "engine/Trajectory.h"

namespace {

// Density of a fully amorphized cell. SetFraction stores fraction * kNa, and the cases rely on
// Fraction at that point reading the fraction back (0.3 is stored as 0.015).
constexpr double kNa = 0.05;  // amorphization density, atoms/Å³
// Index of the histogram every split case reads; one case edits kSpecies + 1 to show that another
// species' depths are not consulted.
constexpr int kSpecies = 5;

// Baseline tallies: a damage map and, for kSpecies only, three splitting depths of 100, 200 and
// 300 inside 0 to 400. Each case copies this and changes the copy.
std::unique_ptr<Tallies> StartTallies() {
  auto t = std::make_unique<Tallies>();
  t->damage.Initialize(1e13, 100.0, 1, 0.06, 0.8, kNa, 0.15, 15.0, 5.431, 5.431, 0, "");
  Hist& h = t->histograms[kSpecies];
  h.levels = 3;
  h.splittingDepths[0] = 100.0;
  h.splittingDepths[1] = 200.0;
  h.splittingDepths[2] = 300.0;
  h.largestDepth = 400.0;
  h.smallestDepth = 0.0;
  return t;
}

// Writes the density of the cell holding p. The x cell is computed from the map's lower edge and
// dx as they stand, so it follows any range set with SetRange.
void SetFraction(Tallies& t, const Vector& p, double fraction) {
  DamageGrid& g = t.damage.G;
  const int ix = static_cast<int>((p.x - g.lower) / g.dx);
  g.At(ix, g.CellY(p.y), g.CellZ(p.z)) = static_cast<float>(fraction * kNa);
}

TEST(FollowAhead, ALoggedDecisionThatComesOutOtherwiseRejectsTheIon) {
  Parameters params;
  params.ENERGY = 10000.0;
  params.pE = 0.5;
  params.pX = 0.5;
  // inMap and elsewhere lie in different cells, so damage at one leaves a test at the other
  // unchanged.
  const Vector inMap{55.0, 0.0, 0.0};
  const Vector elsewhere{255.0, 3.0, 0.0};
  struct Case {
    const char* what;
    bool damageTest;  // else a splitting test
    Vector at;        // damage test: where
    double u;         // and its draw
    TallyReads::SplitTest split;
    std::function<void(Tallies&)> change;
    bool holds;
    // Swaps the roles of the two tallies. In "the cell of the test healed" the decision is logged
    // against fraction 1.0 (true) and checked against the undamaged start, where it comes out
    // false.
    bool loggedAfterChange = false;  // the log is made against the changed tallies
  };
  // es and k are narrowed to int16_t; the species is always kSpecies.
  const auto splitTest = [](bool lowEnergy, double depth, double v, int es, int k) {
    TallyReads::SplitTest s{};
    s.lowEnergy = lowEnergy;
    s.depth = depth;
    s.v = v;
    s.energySplits = static_cast<int16_t>(es);
    s.depthSplits = static_cast<int16_t>(k);
    s.species = kSpecies;
    return s;
  };
  const TallyReads::SplitTest none{};
  // Worked split case: a particle at v = 150 with depthSplits 1 faces the next depth 200. Moving
  // that depth to 120 puts it at or above the particle, so the outcome changes. At 180 it is still
  // beyond, so the outcome is unchanged.
  const Case cases[] = {
      {"the cell of the test amorphized", true, inMap, 0.5, none,
       [&](Tallies& t) { SetFraction(t, inMap, 1.0); }, false},
      {"another cell amorphized", true, inMap, 0.5, none,
       [&](Tallies& t) { SetFraction(t, elsewhere, 1.0); }, true},
      {"the cell damaged but still below u", true, inMap, 0.5, none,
       [&](Tallies& t) { SetFraction(t, inMap, 0.3); }, true},
      {"the cell's damage rising above u", true, inMap, 0.25, none,
       [&](Tallies& t) { SetFraction(t, inMap, 0.3); }, false},
      {"the cell of the test healed", true, inMap, 0.5, none,
       [&](Tallies& t) { SetFraction(t, inMap, 1.0); }, false, true},
      // Beyond the map's depth the test fails whatever u is; a map that has grown deeper since
      // must be read at the position itself.
      {"a point beyond the map inside a deeper one",
       true,
       {5000.0, 0.0, 0.0},
       0.5,
       none,
       [&](Tallies& t) {
         // Scaling both upper and dx by ten covers ten times the depth, so x = 5000 falls inside
         // the grown map.
         DepthRange r = t.damage.G.Range();
         r.upper *= 10.0f;
         r.dx *= 10.0f;
         t.damage.G.SetRange(r);
         SetFraction(t, {5000.0, 0.0, 0.0}, 1.0);
       },
       false},
      {"a depth split: the next depth moved above the particle",
       false,
       {},
       0.0,
       splitTest(false, 0.0, 150.0, 0, 1),
       [](Tallies& t) { t.histograms[kSpecies].splittingDepths[1] = 120.0; },
       false},
      {"a depth split: the next depth moved, still beyond",
       false,
       {},
       0.0,
       splitTest(false, 0.0, 150.0, 0, 1),
       [](Tallies& t) { t.histograms[kSpecies].splittingDepths[1] = 180.0; },
       true},
      {"a depth split: another species' depths moved",
       false,
       {},
       0.0,
       splitTest(false, 0.0, 150.0, 0, 1),
       [](Tallies& t) { t.histograms[kSpecies + 1].splittingDepths[1] = 120.0; },
       true},
      {"a depth split: fewer levels",
       false,
       {},
       0.0,
       splitTest(false, 0.0, 250.0, 0, 1),
       [](Tallies& t) { t.histograms[kSpecies].levels = 1; },
       false},
      {"a depth split: no levels left",
       false,
       {},
       0.0,
       splitTest(false, 0.0, 250.0, 0, 0),
       [](Tallies& t) { t.histograms[kSpecies].levels = 0; },
       false},
      {"no levels, then some",
       false,
       {},
       0.0,
       splitTest(false, 0.0, 250.0, 0, 0),
       [](Tallies& t) { t.histograms[kSpecies].levels = 0; },
       false,
       true},
      {"an energy split: the largest depth moved",
       false,
       {},
       0.0,
       splitTest(true, 250.0, 50.0, 0, 0),
       [](Tallies& t) { t.histograms[kSpecies].largestDepth = 600.0; },
       false},
      {"an energy split: the smallest depth moved a little",
       false,
       {},
       0.0,
       splitTest(true, 250.0, 50.0, 0, 0),
       [](Tallies& t) { t.histograms[kSpecies].smallestDepth = 20.0; },
       true},
      {"above the energy-split level the depth range is not read",
       false,
       {},
       0.0,
       splitTest(false, 250.0, 50.0, 0, 0),
       [](Tallies& t) { t.histograms[kSpecies].largestDepth = 600.0; },
       true},
  };
  // Each case gets fresh tallies; after is copy-constructed so that change touches only the copy.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = StartTallies();
    auto after = std::make_unique<Tallies>(*before);
    c.change(*after);
    const Tallies& logged = c.loggedAfterChange ? *after : *before;
    const Tallies& checked = c.loggedAfterChange ? *before : *after;
    TallyReads reads;
    if (c.damageTest) {
      // The logged outcome is computed from the logged tallies with the same comparison, Fraction
      // > u, that HoldFor repeats.
      reads.damage.push_back({c.at, c.u, logged.damage.Fraction(c.at) > c.u});
    } else {
      TallyReads::SplitTest s = c.split;
      s.outcome = SplitOutcome(params, logged.histograms[s.species], s);
      reads.splits.push_back(s);
    }
    // A log must always hold against the tallies it was made from; only the other tallies may
    // disagree.
    EXPECT_TRUE(reads.HoldFor(logged, params));
    EXPECT_EQ(reads.HoldFor(checked, params), c.holds);
    // One decision that comes out otherwise among many that hold still rejects the ion.
    if (!c.holds) {
      TallyReads more = reads;
      // Five extra tests at elsewhere with u = 0.99 and outcome false, which hold in every failing
      // case because elsewhere is never raised above 0.99 there.
      for (int i = 0; i < 5; ++i) more.damage.push_back({elsewhere, 0.99, false});
      // The swap moves the failing decision from first to last, so rejection does not depend on
      // its position.
      std::swap(more.damage.front(), more.damage.back());
      EXPECT_FALSE(more.HoldFor(checked, params));
    }
  }
}

}  // namespace
