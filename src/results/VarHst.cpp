#include "results/VarHst.h"

#include <algorithm>

RebinPlan::RebinPlan(double oldLower, double oldWidth, double newLower, double newWidth)
    : newWidth_(newWidth), empty_(!(oldWidth > 0.0)) {
  if (empty_) return;  // a histogram without a range holds nothing to spread
  old_.reserve(2 * kVarHstBins + 2);
  overlap_.reserve(2 * kVarHstBins + 2);
  for (int j = 0; j < kVarHstBins; ++j) {
    first_[j] = static_cast<int>(old_.size());
    const double lo = newLower + j * newWidth;
    const double hi = lo + newWidth;
    // Only the old bins that can overlap [lo, hi) are visited, starting one bin early so that
    // rounding in the division cannot skip a bin that overlaps.
    const double start = (lo - oldLower) / oldWidth - 1.0;
    if (start >= kVarHstBins) {
      beyond_[j] = true;
      continue;
    }
    const int first = start > 0.0 ? static_cast<int>(start) : 0;
    for (int i = first; i < kVarHstBins; ++i) {
      const double blo = oldLower + i * oldWidth;
      const double bhi = blo + oldWidth;
      if (blo >= hi) break;
      const double overlap = std::min(hi, bhi) - std::max(lo, blo);
      if (overlap > 0.0) {
        old_.push_back(i);
        overlap_.push_back(overlap);
      }
    }
  }
  first_[kVarHstBins] = static_cast<int>(old_.size());
}

void RebinPlan::Apply(const float* in, float* out) const {
  if (empty_) {
    std::fill(out, out + kVarHstBins, 0.0f);
    return;
  }
  for (int j = 0; j < kVarHstBins; ++j) {
    if (beyond_[j]) {
      out[j] = 0.0f;
      continue;
    }
    double sum = 0.0;
    for (int k = first_[j]; k < first_[j + 1]; ++k) {
      sum += static_cast<double>(in[old_[k]]) * overlap_[k];
    }
    out[j] = static_cast<float>(sum / newWidth_);
  }
}

void RebinColumn(const float* in, double oldLower, double oldWidth, float* out, double newLower,
                 double newWidth) {
  RebinPlan(oldLower, oldWidth, newLower, newWidth).Apply(in, out);
}

int VarHst::Rebin(double a, double b) {
  const double c = (b - a) / kVarHstBins;
  // The width is kept as a float: a range that rounds to the present width is no wider.
  if (!(c > 0.0) || !(static_cast<float>(c) > width)) return 0;
  float rebinned[kVarHstBins];
  RebinColumn(bins, lower, width, rebinned, a, c);
  std::copy(rebinned, rebinned + kVarHstBins, bins);
  for (int k = kVarHstBins; k < kVarHstBins + 3; ++k) bins[k] = 0.0f;
  lower = static_cast<float>(a);
  upper = static_cast<float>(b);
  width = static_cast<float>(c);
  return 1;
}
