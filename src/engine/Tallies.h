// What a run accumulates over its ions: the end-point histograms and 3D maps of every projectile
// species, the damage map with the damage of the ion being followed, and the run summary. The
// driver owns one and hands it to the stages; the trajectory only reads it (the splitting
// depths and the amorphized share) and charges its damage through the engine.
#pragma once

#include "damage/DamageModel.h"
#include "results/Hist.h"
#include "results/Histogram3D.h"
#include "results/RunSummary.h"

struct Tallies {
  Hist histograms[11];   // one per atom number (slot 0 unused)
  Histogram3D maps[11];  // one per atom number (slot 0 unused)
  DamageModel damage;    // accumulated map and the current ion's damage
  RunSummary summary;    // the machine-readable summary of the run
};
