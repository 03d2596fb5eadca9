// Fit of a depth profile by its first four moments: a Gaussian and a Pearson IV curve, both
// normalised to the dose.
#pragma once

#include "results/Hist.h"

// Writes "<OutputDirectory>/PearsonIV_<species>.dat" from the built histogram `h`.
void PearsonIV(const Hist& h, int species);
