// One-dimensional histogram of 100 bins over [lower, upper] whose range can be widened: the old
// bins are averaged into the wider new bins, weighted by their overlap.
#pragma once

#include <vector>

inline constexpr int kVarHstBins = 100;

struct VarHst {
  float bins[kVarHstBins + 3] = {};  // room for 3 more bins (the join reads up to 101 rows)
  float lower = 0.0f;
  float upper = 0.0f;
  float width = 0.0f;

  // Widens the range to [a, b]. Returns 1 when the bins were rebinned, 0 when the new width
  // (b - a)/100 is not larger than the present one (nothing changes then).
  int Rebin(double a, double b);
};

// Rebins one column of `n` = 100 values of width `oldWidth` starting at `oldLower` into 100 bins
// of `newWidth` starting at `newLower`: each new bin gets the overlap-weighted average of the old
// bins over its interval; old bins beyond the 100th contribute nothing. `in` and `out` may not
// overlap. Shared by the depth profiles and the damage grids.
void RebinColumn(const float* in, double oldLower, double oldWidth, float* out, double newLower,
                 double newWidth);

// The overlaps of one rebinning, worked out once for many columns of the same ranges (the
// lateral columns of a damage grid): Apply gives each column exactly what RebinColumn gives it.
class RebinPlan {
 public:
  RebinPlan(double oldLower, double oldWidth, double newLower, double newWidth);
  void Apply(const float* in, float* out) const;

 private:
  double newWidth_;
  bool empty_;                       // the old range has no width: everything rebins to 0
  int first_[kVarHstBins + 1] = {};  // terms of new bin j: first_[j] .. first_[j + 1] - 1
  bool beyond_[kVarHstBins] = {};    // new bin j starts beyond the old range
  std::vector<int> old_;             // old bin of each term
  std::vector<double> overlap_;      // its overlap with the new bin, Å
};
