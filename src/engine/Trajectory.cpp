#include "engine/Trajectory.h"

#include <cmath>
#include <iostream>
#include <vector>

#include "base/Error.h"
#include "config/Parameters.h"
#include "damage/DamageModel.h"
#include "engine/Simulation.h"
#include "results/Hist.h"
#include "species/Atom.h"

Simulation Sim;
StepObserver ObserveStep = nullptr;

void MakeLayerCurrent(int index) {
  Params.CurrentLayerBlock = Layers.GoTo(index + 1);
  Sim.crystal = &Sim.stack.crystals[static_cast<size_t>(index)];
  Sim.target.SetCell(Sim.crystal->LatticeParameters());
  CurrentLayer = index;
  CurrentRs0 = LayerRs0[index];
}

namespace {

// Recent hits of the split copies still waiting in the cascade list, the latest split last. A
// copy is put in front of the cascade list and is followed as soon as the copy that went on
// first has ended, so the copies resume in the reverse order of their splits.
std::vector<std::vector<Vector>> splitHits;
size_t waitingCopies = 0;

void SaveHitsForCopy() {
  if (splitHits.size() <= waitingCopies) splitHits.emplace_back();
  splitHits[waitingCopies++] = Sim.target.recentHits;
}

double DepthOf(const Vector& abs) {
  return CrystalAxes.RowDot(0, abs);
}

// New random orientation of the environment around the site nearest to the particle.
void ReOrient() {
  Matrix3 M;
  Sim.random.RandomRotation(M);
  Vector pivot;
  if (Sim.partnersFound > 0) {
    pivot = Sim.crystal->NearestSite(Sim.current.site.position).position;
  } else {
    pivot = Sim.crystal->Nearest().position;
  }
  Sim.current.site.position -= pivot;
  Sim.cascade.Front() = Sim.current;
  Sim.crystal->Rotate(M);
}

Particle NewIonParticle(int atom, const Vector& start, double energy) {
  Particle p;
  p.site = LatticeSite(static_cast<uint8_t>(atom), 0, start, 0, 1.0);
  p.Abs = p.Org = Sim.entryPoint;
  p.Dir = Unit(Sim.beamDirection);
  p.Energy = energy;
  p.Ghi = Params.GhiLimit;
  p.Impact = 0.0;
  p.Status = PROJECTILE;
  p.Weight = Params.WEffective;
  return p;
}

// Path value that lets the first step of an ion re-orient an amorphous layer.
constexpr double kNeverReoriented = 1e30;

void StartIon() {
  if (Params.FastStream != 0) Sim.random.SeedIon(Params.Seed1, Params.Seed2, Sim.ionsStarted);
  ++Sim.ionsStarted;
  Sim.finished.Clear();
  Sim.target.recentHits.clear();
  Sim.reorientedAt = -kNeverReoriented;
  waitingCopies = 0;
  Sim.beamDirection = Params.DIR;
  Sim.random.DivergeDirection(Sim.beamDirection, Params.DivType, Params.Divergence);
  if (Params.Randomize != 0) {
    const double u1 = Sim.random.Uniform();
    const double u2 = Sim.random.Uniform();
    // A random point of the simulated area on the surface, drawn in the target frame (lateral y
    // over PeriodA, z over PeriodB, as the lateral images and the damage window use them) and
    // turned into the crystal frame with the transposed axes.
    Sim.entryPoint = u1 * Params.PeriodA * CrystalAxes.row[1] +
                     u2 * Params.PeriodB * CrystalAxes.row[2] - Sim.beamDirection;
  } else {
    Sim.entryPoint = Params.POS;
  }
  const Vector cell = Sim.target.cell;
  const Vector start =
      Sim.target.Fold({std::fmod(Sim.entryPoint.x, cell.x), std::fmod(Sim.entryPoint.y, cell.y),
                       std::fmod(Sim.entryPoint.z, cell.z)});
  if (Params.EnergyPercentage != 0.0) {
    Params.EnergySigma = Params.EnergyPercentage * Params.ENERGY / 100.0;
  }
  double E = Params.ENERGY;
  if (Params.EnergySpread == 1) {
    E = Params.ENERGY + (Sim.random.Uniform() - 0.5) * Params.EnergySigma;
  } else if (Params.EnergySpread == 2) {
    double g1, g2, s;
    do {
      g1 = 2.0 * Sim.random.Uniform() - 1.0;
      g2 = 2.0 * Sim.random.Uniform() - 1.0;
      s = g1 * g1 + g2 * g2;
    } while (!(s < 1.0) || s == 0.0);
    E = Params.ENERGY + g1 * Params.EnergySigma * std::sqrt(-2.0 * std::log(s) / s);
  }
  double M = 0.0;
  int count = 0;
  for (int j = 0; j < 10 && ProjectileList[j] != 0; ++j) {
    M += AtomByNumber(ProjectileList[j]).W;
    ++count;
  }
  Params.ProjectileCount = count;
  for (int j = 0; j < count; ++j) {
    const int atom = ProjectileList[j];
    Params.CurrentAtom = atom;
    Sim.cascade.InsertAt(1, NewIonParticle(atom, start, E * AtomByNumber(atom).W / M));
  }
  if (Params.CurrentLayerBlock.Amorphous == 1 && !Sim.cascade.Empty()) {
    Matrix3 R;
    Sim.random.RandomRotation(R);
    Particle& first = Sim.cascade.Front();
    const Vector pivot = Sim.crystal->NearestSite(first.site.position).position;
    first.site.position -= pivot;
    Sim.crystal->Rotate(R);
  }
  Sim.rotated = 0;
}

// Splits a projectile into two copies of half the weight when its energy falls below the
// energy-split level or it passes the next splitting depth of its species.
void RareEventSplitting() {
  Particle& cur = Sim.current;
  const Hist& h = Histograms[cur.site.species];
  const int N = h.Levels();
  if (N <= 0) return;
  if (Params.ENERGY * Params.pE > cur.Energy) {
    const double depth = DepthOf(cur.Abs);
    const int es = cur.EnergySplits;
    const double A = h.LargestDepth();
    const double B = h.SmallestDepth();
    const double t = B + (A - B) * Params.pX * (std::trunc(static_cast<double>(es) / N) + 1.0);
    if (t > depth && es > -N) {
      cur.Weight *= 0.5;
      cur.EnergySplits = static_cast<int16_t>(es - 1);
      Sim.cascade.Front() = cur;
      Sim.cascade.InsertAt(1, cur);
      SaveHitsForCopy();
    }
  }
  const double v = Params.REType != 0 ? cur.Path : DepthOf(cur.Abs);
  const int k = cur.DepthSplits;
  if (k < N && v > h.SplitDepth(k)) {
    cur.DepthSplits = static_cast<int16_t>(k + 1);
    cur.Weight *= 0.5;
    Sim.cascade.Front() = cur;
    Sim.cascade.InsertAt(1, cur);
    SaveHitsForCopy();
  }
}

void EndFirst(int status) {
  Particle& first = Sim.cascade.Front();
  first.Status = status;
  Sim.finished.Add(first);
  Sim.cascade.Delete(1);
}

}  // namespace

void FollowIon() {
  StartIon();
  Crystal*& crystal = Sim.crystal;
  while (!Sim.cascade.Empty()) {
    Sim.current = Sim.cascade.Front();
    if (ObserveStep != nullptr) ObserveStep(Sim.current, Sim.target.recentHits);
    Params.CurrentAtom = Sim.current.site.species;
    if (Sim.current.Status == PROJECTILE) {
      RareEventSplitting();
    } else if (Params.LevelOfSimulation == 1) {
      Sim.cascade.Clear();
      crystal->Reset();
      break;
    }
    const bool projectile = Sim.current.Status == PROJECTILE;
    const int finishedBefore = Sim.finished.NumberOfElements();
    const uint32_t collisionsBefore = Sim.current.Collisions;
    const uint32_t flightsBefore = Sim.current.FreeFlights;

    // Damage-driven re-orientation: amorphized regions behave like amorphous material.
    const double u = Sim.random.Uniform();
    if (Damage.Fraction(CrystalAxes.Apply(Sim.current.Abs)) > u &&
        crystal->MeanRadius2() > Params.RadiusLimit) {
      ReOrient();
      ++Params.RotationCount;
      Sim.rotated = 1;
    }

    const double depth = DepthOf(Sim.cascade.Front().Abs);
    if (depth > Params.MaxDepth) {
      EndFirst(ION_NOT_FOLLOWED);
    } else {
      // Change of layer (a depth inside the target that no layer holds ends the run).
      const int index =
          Sim.stack.LayerSwitch(CrystalAxes.Apply(Sim.current.Abs), Params.CurrentLayerBlock);
      if (index >= 0) MakeLayerCurrent(index);
      // An amorphous layer is a crystal turned at random about the site nearest to the particle
      // after a close approach. The new orientation holds until the particle has moved on by the
      // mean atomic radius: turned at once again, the neighbour shell of the atom just passed
      // would be drawn anew around the particle every step, putting the bond partners it has
      // already flown by in front of it again. With short bonds (Si-O 1.54 A) that doubled the
      // close collisions of the native oxide against a random medium of its density.
      if (Params.CurrentLayerBlock.Amorphous == 2 && crystal->MeanRadius2() > Params.RadiusLimit &&
          !(std::fabs(Sim.current.Path - Sim.reorientedAt) < std::sqrt(crystal->MeanRadius2()))) {
        Sim.reorientedAt = Sim.current.Path;
        ReOrient();
        ++Params.RotationCount;
      }

      Target& target = Sim.target;
      target.candidates.clear();
      Sim.partnersFound = crystal->FindPartners(target.candidates, Sim.current, Params.RadiusLimit,
                                                Sim.random, Sim.stack.front, Sim.stack.back);
      Sim.cascade.Front() = Sim.current;
      const EDT& density = crystal->Iads();
      if (Sim.partnersFound > 0 && target.candidates.front().site.species != 0) {
        if (target.Collision(Sim.finished, Sim.cascade, Sim.kinematics, density,
                             Params.CurrentLayerBlock) == -1) {
          target.IncrementPosition(Sim.finished, Sim.cascade, Sim.stack.front, Sim.stack.back,
                                   density);
        }
      } else {
        target.IncrementPosition(Sim.finished, Sim.cascade, Sim.stack.front, Sim.stack.back,
                                 density);
      }
      target.candidates.clear();

      // Runaway limits, judged on the counters the particle had at the start of the step.
      if (!target.lastEnded &&
          (collisionsBefore > static_cast<uint32_t>(Params.MaxIterationsPerImplant) ||
           flightsBefore > static_cast<uint32_t>(Params.SecondIterationLimit))) {
        EndFirst(Sim.cascade.Front().Status == PROJECTILE ? ION_NOT_FOLLOWED : NOT_FOLLOWED);
      }
    }
    if (Sim.rotated != 0) {
      crystal->Reset();
      Sim.rotated = 0;
    }
    // A projectile has ended and its latest split copy comes next: the copy goes on from the
    // state of the split, with the recent hits of that moment.
    if (projectile && waitingCopies > 0 && Sim.finished.NumberOfElements() != finishedBefore &&
        !Sim.cascade.Empty() && Sim.cascade.Front().Status == PROJECTILE) {
      Sim.target.recentHits = splitHits[--waitingCopies];
    }
  }
}
