#include "physics/EDT1D.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <string>

#include "base/Error.h"
#include "base/TableDirs.h"

EDT1D RadialDensities[11];

EDT1D::EDT1D() : n_(1) {
  // A fresh table: one zero row plus a flat row, so that a lookup stays well defined.
  r_[0] = 0.0;
  logRho_[0] = 0.0;
  r_[1] = 0.0;
  logRho_[1] = 0.0;
  slope_[0] = 0.0;
  slope_[1] = 0.0;
  BuildIndex();
}

void EDT1D::ReadTable(const std::string& name) {
  const std::string path = DensityDirectory() + name;
  std::ifstream in(path);
  if (!in)
    Fail(ExitCode::kCannotOpen, "\n# Error: EDT1D::ReadTable, File (1D) not found: " + path + "\n");

  int count = 0;
  double r = 0.0;
  double rho = 0.0;
  while (count < kRadialRows && in >> r >> rho) {
    if (r < 0.0 || rho <= 0.0) break;
    r_[count] = r;
    logRho_[count] = std::log(rho);
    ++count;
  }
  // The interval search needs at least three intervals above row 0 to close on every radius.
  if (count < 4) {
    Fail(ExitCode::kBadInput, "# Error: EDT1D::ReadTable, " + path + " holds " +
                                  std::to_string(count) +
                                  " usable rows; a radial density needs at least 4\n");
  }
  for (int i = 1; i < count; ++i) {
    if (!(r_[i] > r_[i - 1])) {
      Fail(ExitCode::kBadInput, "# Error: EDT1D::ReadTable, radii do not increase at row " +
                                    std::to_string(i + 1) + " of " + path + "\n");
    }
  }
  n_ = count - 1;
  slope_[0] = 0.0;
  for (int i = 1; i <= n_; ++i) {
    slope_[i] = (logRho_[i] - logRho_[i - 1]) / (r_[i] - r_[i - 1]);
  }
  BuildIndex();
  std::cerr << "(" << path << ") ND = " << n_ << "\n";
}

void EDT1D::BuildIndex() {
  if (n_ < 2 || !(r_[n_] > r_[1])) {
    invBucketWidth_ = 0.0;
    std::fill(bucketStart_, bucketStart_ + kBuckets + 1, std::max(n_, 1));
    return;
  }
  const double width = (r_[n_] - r_[1]) / kBuckets;
  invBucketWidth_ = 1.0 / width;
  int i = 2;
  for (int b = 0; b <= kBuckets; ++b) {
    const double edge = r_[1] + b * width;
    while (i < n_ && r_[i] <= edge) ++i;
    bucketStart_[b] = i;
  }
}

inline int EDT1D::Interval(double r) const {
  const double t = (r - r_[1]) * invBucketWidth_;
  int b = 0;
  if (t > 0.0) b = t < kBuckets ? static_cast<int>(t) : kBuckets;
  int i = bucketStart_[b];
  const int end = b < kBuckets ? bucketStart_[b + 1] : n_;
  if (end - i > 4) i = static_cast<int>(std::upper_bound(r_ + i, r_ + end, r) - r_);
  // The bucket is only a starting guess: settle on the exact interval whatever rounding did.
  while (i < n_ && r_[i] <= r) ++i;
  while (i > 2 && r_[i - 1] > r) --i;
  return i;
}

double EDT1D::Density(double r) const {
  if (r <= 0.0) return 0.0;
  const int hi = Interval(r);
  return std::exp(logRho_[hi - 1] + (r - r_[hi - 1]) * slope_[hi]);
}
