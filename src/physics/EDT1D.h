// Spherically averaged electron density of one isolated atom, read from "N%02i.den" in the
// density directory and interpolated log-linearly.
#pragma once

#include <string>

inline constexpr int kRadialRows = 2000;
// Largest radial density file read (a table of 2000 rows needs well under 100 kB).
inline constexpr long kRadialFileLimit = 4L << 20;
// Largest relative difference between a table's electron count and its atomic number.
inline constexpr double kElectronCountTolerance = 0.01;

// 4π∫r²ρ dr of rows (r increasing, ρ > 0, n >= 3) as the lookup sees the density: trapezoid over
// the rows plus the exponential continuations of ln ρ below the first row (through rows 1 and 2)
// and beyond the last (through the last two rows). Infinite when the density does not fall off
// at the last row.
double RadialElectronCount(const double* r, const double* rho, int n);

class EDT1D {
 public:
  EDT1D();
  // Reads the radial table `name` from the density directory; ends the run (300) when missing.
  // Refuses (2) a file that is not rows of two finite numbers, a negative radius or density,
  // fewer than 4 rows, radii that do not increase, and, when z > 0, a table whose electron count
  // (RadialElectronCount) is not within 1% of z. A row of zero density ends the table.
  void ReadTable(const std::string& name, int z = 0);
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
