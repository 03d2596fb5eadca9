// The state of one run, owned by the run sequence and handed to every stage.
#pragma once

#include "engine/Simulation.h"
#include "engine/Tallies.h"

struct Run {
  Simulation sim;  // the transport state of the ion being followed
  Tallies tallies;
};
