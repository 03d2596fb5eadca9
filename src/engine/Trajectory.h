// Follows one implanted ion and, unless only the ion is simulated, its whole cascade.
#pragma once

#include <cstdint>
#include <vector>

#include "base/Vector.h"
#include "species/Particle.h"

struct Hist;
struct Parameters;
struct Simulation;
struct Tallies;

// Every decision of an ion that read the tallies, with what the ion brought to it: a thread
// that follows an ion against tallies that may still change logs them, and the ion's trajectory
// is then the same against any other tallies under which every decision comes out the same
// (all else an ion does depends only on its own stream).
struct TallyReads {
  // A damage-driven re-orientation test: the amorphized share at `at` (target frame) against u.
  struct DamageTest {
    Vector at;
    double u;
    bool above;  // Fraction(at) > u
  };
  // A rare-event splitting test of a projectile of `species`.
  struct SplitTest {
    double depth;  // its depth (read only when its energy is below the energy-split level)
    double v;      // its path or depth, against the next splitting depth
    int16_t energySplits;
    int16_t depthSplits;
    uint8_t species;
    bool lowEnergy;
    uint8_t outcome;  // SplitOutcome's bits
  };
  std::vector<DamageTest> damage;
  std::vector<SplitTest> splits;

  void Clear() {
    damage.clear();
    splits.clear();
  }
  // True when every logged decision comes out the same against `tallies`.
  bool HoldFor(const Tallies& tallies, const Parameters& params) const;
};

// The splitting decisions of a projectile against the splitting depths `h` of its species: bit 0
// an energy split, bit 1 a depth split.
uint8_t SplitOutcome(const Parameters& params, const Hist& h, const TallyReads::SplitTest& in);

// Moves everything through `sim`; reads the splitting depths and the damage map from `tallies`
// as they stand and charges the ion's damage through the engine. With `reads` every decision
// that read the tallies is logged there (appended).
void FollowIon(Simulation& sim, const Tallies& tallies, TallyReads* reads = nullptr);
