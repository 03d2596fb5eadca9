// Follows one implanted ion and, unless only the ion is simulated, its whole cascade.
#pragma once

#include <vector>

#include "base/Vector.h"
#include "species/Particle.h"

struct Simulation;
struct Tallies;

// Moves everything through `sim`; reads the splitting depths and the damage map from `tallies`
// as they stand and charges the ion's damage through the engine.
void FollowIon(Simulation& sim, const Tallies& tallies);
