// The state of one run, owned by the run sequence and handed to every stage.
#pragma once

#include "engine/Tallies.h"

struct Run {
  Tallies tallies;
};
