// One step of the collision engine on hand-made particles in diamond silicon (vibrations off):
// the recent hits, the rest threshold and the ways a free flight can end.
#include "engine/Target.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <vector>

#include "engine/EngineRun.h"
#include "species/Atom.h"

namespace {

using enginerun::TheRun;

using enginerun::DepthOf;
using enginerun::Finish;

void Start(const std::string& name) {
  enginerun::StartRun(name, enginerun::BoronRun(5000.0,
                                                "XMin 0\nXMax 200\nTherm Off\n"
                                                "NumberOfImplants 1\nREThreshold 100000\n"));
}

// A particle moving along the depth axis at `depth`, its site at the origin of the environment.
Particle Moving(int status, double depth, double energy) {
  Particle p;
  p.site = LatticeSite(1, 0, {0.0, 0.0, 0.0}, 0, 1.0);
  p.Dir = TheRun().setup.axes.row[0];
  p.Abs = p.Org = depth * p.Dir;
  p.Energy = energy;
  p.Ghi = TheRun().sim.target.ghiLimit;
  p.Impact = 1.0;
  p.Status = status;
  p.Weight = 0.5;
  return p;
}

// A silicon atom at rest on `site` (environment frame, relative to the moving particle's site).
Particle AtRest(const Vector& site) {
  Particle c;
  c.site = LatticeSite(2, 0, site, 0, 1.0);
  c.Org = site;
  return c;
}

void Reset(const Particle& p, const std::vector<Particle>& candidates,
           const std::vector<Vector>& hits) {
  TheRun().sim.cascade.Clear();
  TheRun().sim.finished.Clear();
  TheRun().sim.cascade.Add(p);
  TheRun().sim.target.candidates = candidates;
  TheRun().sim.target.recentHits = hits;
}

int Collide() {
  return TheRun().sim.target.Collision(TheRun().sim.finished, TheRun().sim.cascade,
                                       TheRun().sim.kinematics, TheRun().sim.crystal->Iads(),
                                       *TheRun().sim.layer, *TheRun().sim.crystal);
}

void Fly() {
  TheRun().sim.target.IncrementPosition(TheRun().sim.finished, TheRun().sim.cascade,
                                        TheRun().sim.stack.front, TheRun().sim.stack.back,
                                        TheRun().sim.crystal->Iads());
}

// Two silicon atoms side by side ahead of the particle collide together; a candidate whose
// absolute rest position is that of a recent hit (up to the rounding of rebuilding it from the
// particle's position) is dropped before its collision and counted; one a tenth of an ångström
// away is another atom; with every candidate dropped the step does not happen.
void CheckRecentHits(const std::string& name) {
  Start(name);
  const Particle p = Moving(PROJECTILE, 50.0, 5000.0);
  const Vector O = p.Abs - p.site.position;
  const Vector a{2.0, 0.6, 0.0}, b{2.0, -0.6, 0.0};
  const std::vector<Particle> pair = {AtRest(a), AtRest(b)};
  const Vector A = a + O, B = b + O;
  const Vector roundedA = A + Vector{0.0, 1e-12, -2e-12};
  const Vector besideA = A + Vector{0.0, 0.1, 0.0};
  struct Case {
    const char* what;
    std::vector<Vector> hits;
    int n;                      // result of the step
    int dropped;                // candidates counted as struck in the previous step
    std::vector<Vector> after;  // recent hits after the step
  };
  const Case cases[] = {
      {"no recent hits", {}, 2, 0, {A, B}},
      {"first struck before", {A}, 1, 1, {B}},
      {"second struck before, other hit", {Vector{9.0, 9.0, 9.0}, B}, 1, 1, {A}},
      {"first struck before, rounded", {roundedA}, 1, 1, {B}},
      {"hit 0.1 A away", {besideA}, 2, 0, {A, B}},
      {"both struck before", {B, A}, -1, 2, {B, A}},
  };
  std::ostringstream errors;
  for (const Case& c : cases) {
    Reset(p, pair, c.hits);
    const int countBefore = TheRun().sim.target.simultaneousCount;
    const long double sumBefore = TheRun().sim.target.nSimSum;
    const int n = Collide();
    const int dropped = TheRun().sim.target.simultaneousCount - countBefore;
    const long double added = TheRun().sim.target.nSimSum - sumBefore;
    if (n != c.n || dropped != c.dropped || TheRun().sim.target.recentHits != c.after ||
        added != (n > 0 ? n : 0)) {
      errors << c.what << ": n " << n << " dropped " << dropped << " TheRun().sim.target.nSimSum +"
             << double(added) << " hits " << TheRun().sim.target.recentHits.size() << "; ";
    }
    // Without a step the particle is left as it was for the free flight.
    if (n == -1 && (TheRun().sim.cascade.NumberOfElements() != 1 ||
                    TheRun().sim.cascade.Front().Energy != p.Energy ||
                    !(TheRun().sim.cascade.Front().Abs == p.Abs))) {
      errors << c.what << ": particle changed without a step; ";
    }
  }
  Finish(errors.str().empty(), errors.str());
}

TEST(Target, RecentHitsAreDroppedAndCounted) {
  EXPECT_EXIT(CheckRecentHits("recent_hits"), ::testing::ExitedWithCode(0), "");
}

// A collision step moves the particle along its old direction, counts the collision, adds the
// step to its path and the time the step takes at its energy before the step, and restarts its
// count of consecutive free flights.
void CheckCollisionStep(const std::string& name) {
  Start(name);
  const double W = TheRun().setup.AtomByNumber(1).W;
  struct Case {
    const char* what;
    std::vector<Particle> partners;
  };
  const Case cases[] = {
      {"one partner", {AtRest({2.0, 0.4, 0.1})}},
      {"two partners", {AtRest({2.0, 0.6, 0.0}), AtRest({2.0, -0.6, 0.0})}},
      {"partner near the cell face", {AtRest({2.6, 1.0, -0.5})}},
  };
  std::ostringstream errors;
  for (const Case& c : cases) {
    Particle p = Moving(PROJECTILE, 50.0, 3000.0);
    p.site.position = {0.5, 0.2, -0.3};
    p.Abs += p.site.position;
    p.Collisions = 4;
    p.FreeFlights = 3;
    p.Path = 12.0;
    p.Time = p.BirthTime = 1e-14;
    std::vector<Particle> partners = c.partners;
    for (Particle& q : partners) {
      q.site.position += p.site.position;
      q.Org = q.site.position;
    }
    Reset(p, partners, {});
    if (Collide() <= 0 || TheRun().sim.target.lastEnded) {
      errors << c.what << ": no step; ";
      continue;
    }
    const Particle& q = TheRun().sim.cascade.Front();
    const Vector D = q.Abs - p.Abs;
    const double L = Norm(D);
    const double dt = L / std::sqrt(p.Energy / W) * 7.21958e-15;
    const Vector folded = TheRun().sim.target.Fold(p.site.position + D);
    const bool ok =
        L > 0.5 && Norm(Cross(D, p.Dir)) < 1e-12 * L && Dot(D, p.Dir) > 0.0 && q.Collisions == 5 &&
        q.FreeFlights == 0 && std::fabs(q.Path - (12.0 + L)) < 1e-12 &&
        std::fabs(q.Time - (1e-14 + dt)) < 1e-12 * dt && Norm(q.site.position - folded) < 1e-12 &&
        q.Ghi >= TheRun().sim.target.ghiLimit && q.Energy < p.Energy;
    if (!ok) {
      errors << c.what << ": moved by " << D << " to site " << q.site.position << ", "
             << q.Collisions << " collisions, " << q.FreeFlights << " flights; ";
    }
  }
  Finish(errors.str().empty(), errors.str());
}

TEST(Target, ACollisionStepMovesAndCountsTheParticle) {
  EXPECT_EXIT(CheckCollisionStep("collision_step"), ::testing::ExitedWithCode(0), "");
}

// A particle goes on only while its energy is strictly above the threshold: the same step is
// made with the threshold at the energy it leaves the particle with (rest) and one step of
// rounding below (goes on).
void CheckRestAtTheThreshold(const std::string& name) {
  Start(name);
  struct Case {
    const char* what;
    bool collision;
    int status, restStatus;
  };
  const Case cases[] = {
      {"ion, collision", true, PROJECTILE, IMPLANTED_ION},
      {"recoil, collision", true, SECONDARY_PROJ, INTERSTITIAL},
      {"ion, flight", false, PROJECTILE, IMPLANTED_ION},
      {"recoil, flight", false, SECONDARY_PROJ, INTERSTITIAL},
  };
  std::ostringstream errors;
  for (const Case& c : cases) {
    Particle p = Moving(c.status, 50.0, 3000.0);
    p.Ghi = 3.0;  // the flight's length
    const std::vector<Particle> partner = {AtRest({2.0, 0.4, 0.1})};
    const auto step = [&](double threshold) {
      Reset(p, c.collision ? partner : std::vector<Particle>{}, {});
      TheRun().sim.target.threshold = threshold;
      if (c.collision) {
        if (Collide() != 1) errors << c.what << ": no collision; ";
      } else {
        Fly();
      }
    };
    step(0.0);
    const double left = TheRun().sim.cascade.Front().Energy;
    if (TheRun().sim.target.lastEnded || !(left > 0.0 && left < p.Energy)) {
      errors << c.what << ": no loss in the step (" << left << " eV); ";
      continue;
    }
    step(left);
    if (!TheRun().sim.target.lastEnded || TheRun().sim.finished.NumberOfElements() != 1 ||
        TheRun().sim.finished.Front().Status != c.restStatus ||
        TheRun().sim.finished.Front().Energy != left) {
      errors << c.what << ": does not rest at the threshold; ";
    }
    step(std::nextafter(left, 0.0));
    if (TheRun().sim.target.lastEnded || TheRun().sim.finished.NumberOfElements() != 0 ||
        TheRun().sim.cascade.Front().Status != c.status ||
        TheRun().sim.cascade.Front().Energy != left) {
      errors << c.what << ": rests above the threshold; ";
    }
  }
  Finish(errors.str().empty(), errors.str());
}

TEST(Target, AParticleAtTheThresholdEnergyComesToRest) {
  EXPECT_EXIT(CheckRestAtTheThreshold("threshold"), ::testing::ExitedWithCode(0), "");
}

// A struck atom is set in motion only when its share exceeds the threshold plus the
// displacement energy of its site (15 eV here), and then leaves with its share less that
// energy; otherwise the whole share stays in the lattice. The share is measured once with the
// threshold at 0 and the same collision is made again around it.
void CheckRecoils(const std::string& name) {
  Start(name);
  Particle p = Moving(PROJECTILE, 50.0, 3000.0);
  p.Time = p.BirthTime = 2e-14;
  const std::vector<Particle> partner = {AtRest({2.0, 0.3, 0.0})};
  const auto collide = [&](double threshold) {
    Reset(p, partner, {});
    TheRun().sim.target.threshold = threshold;
    TheRun().sim.target.ledger.Clear();
    Collide();
  };
  collide(0.0);
  if (TheRun().sim.cascade.NumberOfElements() != 2) Finish(false, "no recoil at threshold 0");
  const double share = TheRun().sim.cascade.GoTo(2).Energy + 15.0;
  if (!(share > 40.0)) Finish(false, "share too small: " + std::to_string(share));
  struct Case {
    double threshold;
    bool moves;
  };
  const Case cases[] = {{0.0, true}, {share - 20.0, true}, {share - 10.0, false}};
  std::ostringstream errors;
  for (const Case& c : cases) {
    collide(c.threshold);
    const EnergyLedger& l = TheRun().sim.target.ledger;
    const bool moved = TheRun().sim.cascade.NumberOfElements() == 2;
    bool ok = moved == c.moves;
    if (ok && moved) {
      const Particle& r = TheRun().sim.cascade.GoTo(2);
      ok = r.Status == SECONDARY_PROJ && std::fabs(r.Energy - (share - 15.0)) < 1e-9 &&
           r.Weight == p.Weight && r.Ghi == TheRun().sim.target.ghiLimit && r.Time == p.Time &&
           r.BirthTime == p.Time && r.site.species == 2 &&
           std::fabs(l.displacement - 15.0 * p.Weight) < 1e-12 && l.deposited == 0.0;
    } else if (ok) {
      ok = std::fabs(l.deposited - share * p.Weight) < 1e-9 && l.displacement == 0.0;
    }
    if (!ok) {
      errors << "threshold " << c.threshold << " (share " << share
             << "): " << (moved ? "moves" : "stays") << ", displacement " << l.displacement
             << ", deposited " << l.deposited << "; ";
    }
  }
  Finish(errors.str().empty(), errors.str());
}

TEST(Target, StruckAtomsMoveAboveTheThresholdPlusTheirDisplacementEnergy) {
  EXPECT_EXIT(CheckRecoils("recoils"), ::testing::ExitedWithCode(0), "");
}

// Free flights of the given length from the given depth (relative to the front surface or the
// back surface, Å) and how they end. The front and back exits charge no electronic loss; an ion
// that never collided keeps flying in front of the target.
void CheckFlightEnds(const std::string& name) {
  Start(name);
  const double R = TheRun().sim.target.R;
  const double front = TheRun().sim.stack.front, back = TheRun().sim.stack.back;
  if (front != 0.0 || back != 200.0) Finish(false, "surfaces");
  enum Loss { kNone, kCharged, kAny };
  struct Case {
    const char* what;
    int status;
    double impact, depth, ghi;
    bool ends;
    int endStatus;
    Loss loss;
  };
  const double g = TheRun().sim.target.ghiLimit;
  const Case cases[] = {
      {"never collided, in front", PROJECTILE, 0.0, front - R - 20.0, 1.0, false, PROJECTILE, kAny},
      {"ion leaving the front", PROJECTILE, 1.0, front - R - 20.0, 1.0, true, BACK_SCATTERED,
       kNone},
      {"recoil leaving the front", SECONDARY_PROJ, 1.0, front - R - 1.5, 1.0, true, SPUTTERED,
       kNone},
      {"ion just inside the front", PROJECTILE, 1.0, front - R - 0.5, 1.0, false, PROJECTILE,
       kCharged},
      {"ion leaving the back", PROJECTILE, 1.0, back + R - 0.5, 1.0, true, OUTSIDE_ION, kNone},
      {"recoil leaving the back", SECONDARY_PROJ, 1.0, back + R - 0.5, 1.0, true, OUTSIDE_ATOM,
       kNone},
      {"ion just inside the back", PROJECTILE, 1.0, back + R - 1.5, 1.0, false, PROJECTILE,
       kCharged},
      {"flight shorter than the limit", PROJECTILE, 1.0, 50.0, 0.25 * g, false, PROJECTILE,
       kCharged},
  };
  const double W = TheRun().setup.AtomByNumber(1).W;
  std::ostringstream errors;
  for (const Case& c : cases) {
    Particle p = Moving(c.status, c.depth, 4000.0);
    p.Impact = c.impact;
    p.Ghi = c.ghi;
    p.Time = p.BirthTime = 1e-14;
    p.Path = 7.0;
    p.FreeFlights = 2;
    Reset(p, {}, {});
    const double electronicBefore = TheRun().sim.target.ledger.electronic;
    Fly();
    const double L = std::max(c.ghi, g);
    const Particle& q = c.ends ? TheRun().sim.finished.Front() : TheRun().sim.cascade.Front();
    const double loss = p.Energy - q.Energy;
    const double charged = TheRun().sim.target.ledger.electronic - electronicBefore;
    const double dt = L / std::sqrt(p.Energy / W) * 7.21958e-15;
    const bool ok = TheRun().sim.target.lastEnded == c.ends &&
                    TheRun().sim.finished.NumberOfElements() == (c.ends ? 1 : 0) &&
                    TheRun().sim.cascade.NumberOfElements() == (c.ends ? 0 : 1) &&
                    q.Status == c.endStatus && std::fabs(DepthOf(q) - (c.depth + L)) < 1e-9 &&
                    q.FreeFlights == 3 && std::fabs(q.Path - (7.0 + L)) < 1e-12 &&
                    std::fabs(q.Time - (1e-14 + dt)) < 1e-12 * dt && (c.ends || q.Ghi == g) &&
                    std::fabs(charged - loss * p.Weight) < 1e-12 &&
                    (c.loss == kAny || (c.loss == kNone ? loss == 0.0 : loss > 0.0));
    if (!ok) {
      errors << c.what << ": status " << q.Status << " depth " << DepthOf(q) << " loss " << loss
             << " ended " << TheRun().sim.target.lastEnded << "; ";
    }
  }
  Finish(errors.str().empty(), errors.str());
}

TEST(Target, FreeFlightsEndAtTheSurfacesWithoutLoss) {
  EXPECT_EXIT(CheckFlightEnds("flight_ends"), ::testing::ExitedWithCode(0), "");
}

}  // namespace

// Fold shifts each component by whole cells into [-c/2, c/2] (c/2 itself goes to -c/2 and -c/2
// to c/2): a component within half a cell stays as it is, bit for bit, and one farther moves by
// the whole cells that bring it back.
TEST(Target, FoldBringsPositionsBackByWholeCells) {
  Target t;
  const double c = 5.431, h = 0.5 * c;
  t.SetCell({c, c, c});
  const double values[] = {0.0,
                           -0.0,
                           1.2,
                           -2.0,
                           std::nextafter(h, 0.0),
                           std::nextafter(-h, 0.0),
                           h,
                           -h,
                           c - 1e-12,
                           -(c - 1e-12),
                           c,
                           -c,
                           1.5 * c + 0.1,
                           -2.7 * c,
                           1e6,
                           -3.3e7};
  for (const double x : values) {
    const double folded = t.Fold({x, 0.0, 0.0}).x;
    EXPECT_LE(std::fabs(folded), h) << x;
    const double cells = (x - folded) / c;
    EXPECT_NEAR(cells, std::round(cells), 1e-6) << x;
    if (std::fabs(x) < h) {
      EXPECT_EQ(std::bit_cast<uint64_t>(folded), std::bit_cast<uint64_t>(x));
    }
  }
  EXPECT_EQ(t.Fold({h, 0.0, 0.0}).x, -h);
  EXPECT_EQ(t.Fold({-h, 0.0, 0.0}).x, h);
  EXPECT_EQ(t.Fold({c - 0.5, 0.0, 0.0}).x, -0.5);
  EXPECT_TRUE(std::isnan(t.Fold({NAN, 0.0, 0.0}).x));
}
