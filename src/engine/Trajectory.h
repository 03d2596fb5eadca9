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

// Called, when set, at the start of every step with the particle about to move and the
// engine's recent hits: lets tests watch a cascade step by step. Never set by the program.
using StepObserver = void (*)(const Particle& particle, const std::vector<Vector>& recentHits);
extern StepObserver ObserveStep;
