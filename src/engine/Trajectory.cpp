#include "engine/Trajectory.h"

#include <cmath>
#include <iostream>
#include <vector>

#include "base/Error.h"
#include "config/Parameters.h"
#include "damage/DamageModel.h"
#include "engine/Simulation.h"
#include "engine/Tallies.h"
#include "results/Hist.h"
#include "species/Atom.h"

void MakeLayerCurrent(Simulation& sim, int index) {
  sim.layer = sim.stack.descriptions[static_cast<size_t>(index)];
  sim.crystal = &sim.stack.crystals[static_cast<size_t>(index)];
  sim.target.SetCell(sim.crystal->LatticeParameters());
  sim.target.layerIndex = index;
  sim.target.rs0 = sim.setup->layerRs0[index];
}

namespace {

void SaveHitsForCopy(Simulation& sim) {
  if (sim.splitHits.size() <= sim.waitingCopies) sim.splitHits.emplace_back();
  sim.splitHits[sim.waitingCopies++] = sim.target.recentHits;
}

double DepthOf(const Simulation& sim, const Vector& abs) {
  return sim.setup->axes.RowDot(0, abs);
}

// New random orientation of the environment around the site nearest to the particle.
void ReOrient(Simulation& sim) {
  Matrix3 M;
  sim.random.RandomRotation(M);
  Vector pivot;
  if (sim.partnersFound != 0) {
    pivot = sim.crystal->NearestSite(sim.current.site.position).position;
  } else {
    pivot = sim.crystal->Nearest().position;
  }
  sim.current.site.position -= pivot;
  sim.cascade.Front() = sim.current;
  sim.crystal->Rotate(M);
}

Particle NewIonParticle(const Simulation& sim, int atom, const Vector& start, double energy) {
  const Parameters& params = sim.setup->params;
  Particle p;
  p.site = LatticeSite(static_cast<uint8_t>(atom), 0, start, 0, 1.0);
  p.Abs = p.Org = sim.entryPoint;
  p.Dir = Unit(sim.beamDirection);
  p.Energy = energy;
  p.Ghi = params.GhiLimit;
  p.Impact = 0.0;
  p.Status = PROJECTILE;
  p.Weight = params.WEffective;
  return p;
}

// Value of Simulation::partnersFound before the first partner search of an ion (per-ion stream).
constexpr int kNoSearchYet = -1;
// Value of Simulation::radiusLimit at the start of an ion of the per-ion stream: below every mean
// atomic radius, so that the first step in an amorphous layer re-orients it.
constexpr double kRandomOrientationAtStart = 0.0;

// Path value that lets the first step of an ion re-orient an amorphous layer.
constexpr double kNeverReoriented = 1e30;

void StartIon(Simulation& sim) {
  const Parameters& params = sim.setup->params;
  sim.target.sampleShifts = params.FastStream != 0 ? &sim.random : nullptr;
  if (params.FastStream != 0) {
    sim.random.SeedIon(params.Seed1, params.Seed2, sim.ionsStarted);
    // An ion of the per-ion stream starts from the same state whichever thread followed the ion
    // before it: every environment in its reference orientation, the front layer current.
    for (Crystal& crystal : sim.stack.crystals) crystal.Reset();
    MakeLayerCurrent(sim, sim.stack.FrontLayer());
    // No search has been made for this ion yet: a re-orientation before the first one turns
    // about the site nearest to the ion, not about the last ion's nearest site. The ion comes
    // from outside: an amorphous layer takes a random orientation at its first step (as after a
    // close approach), never the reference one that every ion would otherwise share.
    sim.partnersFound = kNoSearchYet;
    sim.radiusLimit = kRandomOrientationAtStart;
  }
  ++sim.ionsStarted;
  sim.finished.Clear();
  sim.target.recentHits.clear();
  sim.reorientedAt = -kNeverReoriented;
  sim.waitingCopies = 0;
  sim.beamDirection = params.DIR;
  sim.random.DivergeDirection(sim.beamDirection, params.DivType, params.Divergence);
  if (params.Randomize != 0) {
    const double u1 = sim.random.Uniform();
    const double u2 = sim.random.Uniform();
    // A random point of the simulated area on the surface, drawn in the target frame (lateral y
    // over PeriodA, z over PeriodB, as the lateral images and the damage window use them) and
    // turned into the crystal frame with the transposed axes.
    sim.entryPoint = u1 * params.PeriodA * sim.setup->axes.row[1] +
                     u2 * params.PeriodB * sim.setup->axes.row[2] - sim.beamDirection;
  } else {
    sim.entryPoint = params.POS;
  }
  const Vector cell = sim.target.cell;
  const Vector start =
      sim.target.Fold({std::fmod(sim.entryPoint.x, cell.x), std::fmod(sim.entryPoint.y, cell.y),
                       std::fmod(sim.entryPoint.z, cell.z)});
  const double sigma = params.EnergyPercentage != 0.0
                           ? params.EnergyPercentage * params.ENERGY / 100.0
                           : params.EnergySigma;
  double E = params.ENERGY;
  if (params.EnergySpread == 1) {
    E = params.ENERGY + (sim.random.Uniform() - 0.5) * sigma;
  } else if (params.EnergySpread == 2) {
    // A wide Gaussian (sigma a sizeable share of the energy) reaches zero in its tail: an ion
    // cannot start with no or negative energy, so such a draw is made again (the distribution
    // is truncated at zero).
    do {
      double g1, g2, s;
      do {
        g1 = 2.0 * sim.random.Uniform() - 1.0;
        g2 = 2.0 * sim.random.Uniform() - 1.0;
        s = g1 * g1 + g2 * g2;
      } while (!(s < 1.0) || s == 0.0);
      E = params.ENERGY + g1 * sigma * std::sqrt(-2.0 * std::log(s) / s);
    } while (!(E > 0.0));
  }
  double M = 0.0;
  int count = 0;
  for (int j = 0; j < 10 && sim.setup->projectiles[j] != 0; ++j) {
    M += sim.setup->AtomByNumber(sim.setup->projectiles[j]).W;
    ++count;
  }
  for (int j = 0; j < count; ++j) {
    const int atom = sim.setup->projectiles[j];
    sim.cascade.InsertAt(1,
                         NewIonParticle(sim, atom, start, E * sim.setup->AtomByNumber(atom).W / M));
  }
  if (sim.layer->Amorphous == 1 && !sim.cascade.Empty()) {
    Matrix3 R;
    sim.random.RandomRotation(R);
    Particle& first = sim.cascade.Front();
    const Vector pivot = sim.crystal->NearestSite(first.site.position).position;
    first.site.position -= pivot;
    sim.crystal->Rotate(R);
  }
  sim.rotated = 0;
}

// The splitting decisions of a projectile (SplitOutcome), inlined into every step.
[[gnu::always_inline]] inline uint8_t SplitOutcomeOf(const Parameters& params, const Hist& h,
                                                     const TallyReads::SplitTest& in) {
  const int N = h.Levels();
  if (N <= 0) return 0;
  uint8_t outcome = 0;
  if (in.lowEnergy) {
    const int es = in.energySplits;
    const double A = h.LargestDepth();
    const double B = h.SmallestDepth();
    const double t = B + (A - B) * params.pX * (std::trunc(static_cast<double>(es) / N) + 1.0);
    if (t > in.depth && es > -N) outcome |= 1;
  }
  const int k = in.depthSplits;
  if (k < N && in.v > h.SplitDepth(k)) outcome |= 2;
  return outcome;
}

// Splits a projectile into two copies of half the weight when its energy falls below the
// energy-split level or it passes the next splitting depth of its species.
void RareEventSplitting(Simulation& sim, const Hist& h, TallyReads* reads) {
  if (reads == nullptr && h.Levels() <= 0) return;
  const Parameters& params = sim.setup->params;
  Particle& cur = sim.current;
  TallyReads::SplitTest in;
  in.lowEnergy = params.ENERGY * params.pE > cur.Energy;
  in.depth = in.lowEnergy ? DepthOf(sim, cur.Abs) : 0.0;
  in.v = params.REType != 0 ? cur.Path : DepthOf(sim, cur.Abs);
  in.energySplits = cur.EnergySplits;
  in.depthSplits = cur.DepthSplits;
  in.species = cur.site.species;
  in.outcome = SplitOutcomeOf(params, h, in);
  if (reads != nullptr) reads->splits.push_back(in);
  if ((in.outcome & 1) != 0) {
    cur.Weight *= 0.5;
    cur.EnergySplits = static_cast<int16_t>(in.energySplits - 1);
    sim.cascade.Front() = cur;
    sim.cascade.InsertAt(1, cur);
    SaveHitsForCopy(sim);
  }
  if ((in.outcome & 2) != 0) {
    cur.DepthSplits = static_cast<int16_t>(in.depthSplits + 1);
    cur.Weight *= 0.5;
    sim.cascade.Front() = cur;
    sim.cascade.InsertAt(1, cur);
    SaveHitsForCopy(sim);
  }
}

void EndFirst(Simulation& sim, int status) {
  Particle& first = sim.cascade.Front();
  first.Status = status;
  sim.finished.Add(first);
  sim.cascade.Delete(1);
}

}  // namespace

uint8_t SplitOutcome(const Parameters& params, const Hist& h, const TallyReads::SplitTest& in) {
  return SplitOutcomeOf(params, h, in);
}

bool TallyReads::HoldFor(const Tallies& tallies, const Parameters& params) const {
  // The map is read anew at each position: it may have widened since the log was made.
  for (const DamageTest& test : damage) {
    if ((tallies.damage.Fraction(test.at) > test.u) != test.above) return false;
  }
  for (const SplitTest& test : splits) {
    if (SplitOutcome(params, tallies.histograms[test.species], test) != test.outcome) return false;
  }
  return true;
}

void FollowIon(Simulation& sim, const Tallies& tallies, TallyReads* reads) {
  const Parameters& params = sim.setup->params;
  StartIon(sim);
  Crystal*& crystal = sim.crystal;
  while (!sim.cascade.Empty()) {
    sim.current = sim.cascade.Front();
    if (sim.observeStep != nullptr) sim.observeStep(sim.current, sim.target.recentHits);
    if (sim.current.Status == PROJECTILE) {
      RareEventSplitting(sim, tallies.histograms[sim.current.site.species], reads);
    } else if (params.LevelOfSimulation == 1) {
      sim.cascade.Clear();
      crystal->Reset();
      break;
    }
    const bool projectile = sim.current.Status == PROJECTILE;
    const int finishedBefore = sim.finished.NumberOfElements();
    const uint32_t collisionsBefore = sim.current.Collisions;
    const uint32_t flightsBefore = sim.current.FreeFlights;

    // Damage-driven re-orientation: amorphized regions behave like amorphous material.
    const double u = sim.random.Uniform();
    bool damaged;
    if (reads == nullptr) {
      damaged = tallies.damage.Fraction(sim.setup->axes.Apply(sim.current.Abs)) > u;
    } else {
      const Vector at = sim.setup->axes.Apply(sim.current.Abs);
      damaged = tallies.damage.Fraction(at) > u;
      reads->damage.push_back({at, u, damaged});
    }
    if (damaged && crystal->MeanRadius2() > sim.radiusLimit) {
      ReOrient(sim);
      ++sim.rotations;
      sim.rotated = 1;
    }

    const double depth = DepthOf(sim, sim.cascade.Front().Abs);
    if (depth > params.MaxDepth) {
      EndFirst(sim, ION_NOT_FOLLOWED);
    } else {
      // Change of layer (a depth inside the target that no layer holds ends the run).
      const int index = sim.stack.LayerSwitch(sim.setup->axes.Apply(sim.current.Abs), *sim.layer);
      if (index >= 0) MakeLayerCurrent(sim, index);
      // An amorphous layer is a crystal turned at random about the site nearest to the particle
      // after a close approach. The new orientation holds until the particle has moved on by the
      // mean atomic radius: turned at once again, the neighbour shell of the atom just passed
      // would be drawn anew around the particle every step, putting the bond partners it has
      // already flown by in front of it again. With short bonds (Si-O 1.54 A) that doubled the
      // close collisions of the native oxide against a random medium of its density.
      if (sim.layer->Amorphous == 2 && crystal->MeanRadius2() > sim.radiusLimit &&
          !(std::fabs(sim.current.Path - sim.reorientedAt) < std::sqrt(crystal->MeanRadius2()))) {
        sim.reorientedAt = sim.current.Path;
        ReOrient(sim);
        ++sim.rotations;
      }

      Target& target = sim.target;
      target.candidates.clear();
      sim.partnersFound = crystal->FindPartners(target.candidates, sim.current, sim.radiusLimit,
                                                sim.random, sim.stack.front, sim.stack.back);
      // The front of the cascade holds the same particle; of it the search changes only the path
      // coordinate up to which no partner is accepted.
      sim.cascade.Front().Ghi = sim.current.Ghi;
      const EDT& density = crystal->Iads();
      if (sim.partnersFound > 0 && target.candidates.front().site.species != 0) {
        if (target.Collision(sim.finished, sim.cascade, sim.kinematics, density, *sim.layer,
                             *crystal) == -1) {
          target.IncrementPosition(sim.finished, sim.cascade, sim.stack.front, sim.stack.back,
                                   density);
        }
      } else {
        target.IncrementPosition(sim.finished, sim.cascade, sim.stack.front, sim.stack.back,
                                 density);
      }
      target.candidates.clear();

      // Runaway limits, judged on the counters the particle had at the start of the step.
      if (!target.lastEnded &&
          (collisionsBefore > static_cast<uint32_t>(params.MaxIterationsPerImplant) ||
           flightsBefore > static_cast<uint32_t>(params.SecondIterationLimit))) {
        EndFirst(sim, sim.cascade.Front().Status == PROJECTILE ? ION_NOT_FOLLOWED : NOT_FOLLOWED);
      }
    }
    if (sim.rotated != 0) {
      crystal->Reset();
      sim.rotated = 0;
    }
    // A projectile has ended and its latest split copy comes next: the copy goes on from the
    // state of the split, with the recent hits of that moment.
    if (projectile && sim.waitingCopies > 0 && sim.finished.NumberOfElements() != finishedBefore &&
        !sim.cascade.Empty() && sim.cascade.Front().Status == PROJECTILE) {
      sim.target.recentHits = sim.splitHits[--sim.waitingCopies];
    }
  }
}
