// The transport state of a run, a member of the run object: the random generator, the collision
// kinematics with the scattering tables, the collision engine, the layer stack with its working
// crystals, the current crystal and layer, and the cascade and finished lists of the ion being
// followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/List.h"
#include "base/Matrix3.h"
#include "base/RandomGenerator.h"
#include "engine/CollisionKinematics.h"
#include "engine/Target.h"
#include "species/Particle.h"
#include "structure/Crystal.h"
#include "structure/LayerStack.h"

// Called, when set, at the start of every step with the particle about to move and the
// engine's recent hits: lets tests watch a cascade step by step. Never set by the program.
using StepObserver = void (*)(const Particle& particle, const std::vector<Vector>& recentHits);

inline constexpr double kNoSearchRadius2 = 1.0e10;

struct Simulation {
  // What the run was set up from (parameters, species, axes, the implant set being run); only
  // read while ions are followed. Set by the driver before the first ion.
  const RunSetup* setup = nullptr;
  RandomGenerator random;  // seeded 1802/9373 at construction, reseeded by the set-up
  CollisionKinematics kinematics;
  Target target;
  LayerStack stack;
  Crystal* crystal = nullptr;    // working crystal: the current layer's entry of the stack
  const Layer* layer = nullptr;  // the current layer's description
  Particle current;              // copy of the particle being moved
  List<Particle> cascade;        // moving particles; the first one is moved next
  List<Particle> finished;       // particles that ended for the current ion, in order
  Vector beamDirection;          // this ion's direction after the divergence draw
  Vector entryPoint;             // POS, or a random point per ion
  int partnersFound = 0;         // result of the last partner search (-1: none yet for this ion)
  // Smallest squared impact parameter of the last partner search (Å²); a re-orientation needs
  // the mean atomic radius beyond it. Before any search: kNoSearchRadius2.
  double radiusLimit = kNoSearchRadius2;
  int rotated = 0;              // a damage-driven re-orientation happened in this step
  uint32_t rotations = 0;       // re-orientations of the environment in the current set
  uint64_t ionsStarted = 0;     // ions begun since the set-up: the index of a per-ion stream
  double reorientedAt = -1e30;  // path of the moving particle at its last amorphous re-orientation
  // Recent hits of the split copies still waiting in the cascade list, the latest split last. A
  // copy is put in front of the cascade list and is followed as soon as the copy that went on
  // first has ended, so the copies resume in the reverse order of their splits.
  std::vector<std::vector<Vector>> splitHits;
  size_t waitingCopies = 0;
  StepObserver observeStep = nullptr;
};

// Makes layer `index` (0-based) current: layer block, crystal, cell of the engine, rs0.
void MakeLayerCurrent(Simulation& sim, int index);
