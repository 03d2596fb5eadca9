// Joins the per-step depth profiles of every dose-split implant set into one profile per
// declared set and projectile.
#pragma once

#include "config/Parameters.h"

// Reads the step profiles from the result folder of `setup` and writes the joined ones there.
void JoinSplitting(const RunSetup& setup);
