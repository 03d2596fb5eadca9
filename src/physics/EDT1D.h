// Spherically averaged electron density of one isolated atom, read from "N%02i.den" in the
// density directory and interpolated log-linearly.
#pragma once

#include <string>

inline constexpr int kRadialRows = 2000;

class EDT1D {
 public:
  EDT1D();
  // Reads the radial table `name` from the density directory; ends the run (300) when missing,
  // and refuses (2) a table of fewer than 4 rows or with radii that do not increase.
  void ReadTable(const std::string& name);
  // ρ(r) in electrons/Å³; 0 for r <= 0. Radii below r_1 are extrapolated from rows 1 and 2,
  // radii beyond the last row from the last interval.
  double Density(double r) const;
  int LastIndex() const { return n_; }

 private:
  // Upper row of the interval used for r: the first row i in [2, N] with r_i > r, else N.
  int Interval(double r) const;
  void BuildIndex();

  static constexpr int kBuckets = 4096;

  double r_[kRadialRows];
  double logRho_[kRadialRows];
  int n_;
  // slope_[i]: (ln ρ_i − ln ρ_{i−1}) / (r_i − r_{i−1}).
  double slope_[kRadialRows];
  // Uniform buckets over [r_1, r_N] holding the interval of their lower edge, so that a lookup
  // starts next to its answer instead of bisecting the whole table.
  double invBucketWidth_ = 0.0;
  int bucketStart_[kBuckets + 1];
};

// One slot per atom number (slot 0 unused).
extern EDT1D RadialDensities[11];
