// Fit of a depth profile by its first four moments: a Gaussian and a Pearson IV curve, both
// normalised to the dose.
#pragma once

#include "results/Hist.h"

// The first four moments of the depth profile of `h`: mean range and straggle (Å), skewness and
// kurtosis. The moments file and the run summary both take them from here.
struct ProfileMoments {
  double meanRange;
  double straggle;
  double skewness;
  double kurtosis;
};
ProfileMoments Moments(const Hist& h);

// Writes "<folder>/PearsonIV_<species>.dat" from the built histogram `h`.
void PearsonIV(const std::string& folder, const Hist& h, int species);
