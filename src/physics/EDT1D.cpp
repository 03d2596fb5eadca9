/*
 * Loads a tabulated radial electron density ρ(r) from the density directory and evaluates it at
 * any radius. ReadTable parses whitespace-separated (r, ρ) pairs into r_ and logRho_, validates
 * them, stores per-interval log slopes and calls BuildIndex. BuildIndex splits [r_[1], r_[n_]]
 * into equal buckets. Interval uses those buckets to find the bracketing rows, and Density
 * interpolates ln ρ linearly between them, so ρ is piecewise exponential.
 */
#include "physics/EDT1D.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include "base/Error.h"
#include "base/TableDirs.h"

// With n_ = 1, BuildIndex takes its degenerate branch, Interval returns 1, and Density gives exp(0
// + r·0) = 1 for every positive r.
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

namespace {

constexpr double kFourPi = 4.0 * 3.14159265358979323846;

// 4π ∫_a^c r² ρ0 e^{b (r − r0)} dr; c may be +∞ when b < 0.
double ExponentialMoment(double r0, double rho0, double b, double a, double c) {
  // With a zero slope the density is constant, so the moment reduces to 4π ρ0 (c³ − a³)/3.
  if (b == 0.0) return kFourPi * rho0 * (c * c * c - a * a * a) / 3.0;
  const auto primitive = [&](double x) {
    // Differentiating e^{b(x−r0)}(x²/b − 2x/b² + 2/b³) gives back x² e^{b(x−r0)}, so this is the
    // antiderivative.
    return rho0 * std::exp(b * (x - r0)) * (x * x / b - 2.0 * x / (b * b) + 2.0 / (b * b * b));
  };
  // For b < 0 the exponential drives the primitive to zero as x grows, so an infinite upper limit
  // contributes 0.
  const double upper = std::isinf(c) ? 0.0 : primitive(c);
  return kFourPi * (upper - primitive(a));
}

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  Fail(ExitCode::kBadInput, "# Error: EDT1D::ReadTable, " + path + " " + why + "\n");
}

// The whole file, at most `limit` bytes; false when it cannot be opened.
bool ReadBounded(const std::string& path, long limit, std::string& text, bool& tooLarge) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.clear();
  tooLarge = false;
  char buffer[1 << 16];
  // The gcount test keeps the final short chunk, whose read sets failbit.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    // Returns once past the limit, so text then holds only a prefix; callers must check tooLarge
    // before using it.
    if (static_cast<long>(text.size()) > limit) {
      tooLarge = true;
      return true;
    }
  }
  return true;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

double RadialElectronCount(const double* r, const double* rho, int n) {
  double total = 0.0;
  // Trapezoid rule on 4π r² ρ over the tabulated rows.
  for (int i = 0; i + 1 < n; ++i) {
    total += 0.5 * (r[i + 1] - r[i]) * kFourPi *
             (r[i] * r[i] * rho[i] + r[i + 1] * r[i + 1] * rho[i + 1]);
  }
  // The inner tail from 0 to r[0] extends the log slope of rows 1 and 2 inward from row 1, and it
  // is zero when r[0] is 0. This needs n ≥ 3 and positive rho[1] and rho[2].
  const double inner = (std::log(rho[2]) - std::log(rho[1])) / (r[2] - r[1]);
  total += ExponentialMoment(r[1], rho[1], inner, 0.0, r[0] > 0.0 ? r[0] : 0.0);
  const double outer = (std::log(rho[n - 1]) - std::log(rho[n - 2])) / (r[n - 1] - r[n - 2]);
  // A tail that does not decay (zero, positive or NaN slope) has infinite charge, and returning
  // infinity makes ReadTable's tolerance check fail.
  if (!(outer < 0.0)) return std::numeric_limits<double>::infinity();
  total += ExponentialMoment(r[n - 1], rho[n - 1], outer, r[n - 1],
                             std::numeric_limits<double>::infinity());
  return total;
}

void EDT1D::ReadTable(const std::string& name, int z) {
  const std::string path = DensityDirectory() + name;
  std::string text;
  bool tooLarge = false;
  if (!ReadBounded(path, kRadialFileLimit, text, tooLarge))
    Fail(ExitCode::kCannotOpen, "\n# Error: EDT1D::ReadTable, File (1D) not found: " + path + "\n");
  if (tooLarge) Refuse(path, "is larger than " + std::to_string(kRadialFileLimit) + " bytes");

  // Rows of two numbers (r in Å, ρ in electrons/Å³), every token a whole finite number.
  double rho[kRadialRows];
  int count = 0;
  int row = 0;
  double pair[2];
  int have = 0;
  const char* p = text.c_str();
  const char* const end = p + text.size();
  for (;;) {
    while (p < end && IsBlank(*p)) ++p;
    if (p >= end) break;
    const char* tokenEnd = p;
    while (tokenEnd < end && !IsBlank(*tokenEnd)) ++tokenEnd;
    const std::string token(p, tokenEnd);
    char* stop = nullptr;
    const double v = std::strtod(token.c_str(), &stop);
    // strtod must consume the whole token, so "1.5x" is refused rather than read as its prefix.
    if (token.empty() || *stop != '\0' || !std::isfinite(v)) {
      Refuse(path, "holds \"" + token.substr(0, 40) + "\" in row " + std::to_string(row + 1) +
                       " where a finite number is expected");
    }
    p = tokenEnd;
    pair[have++] = v;
    if (have < 2) continue;
    have = 0;
    ++row;
    if (pair[0] < 0.0) Refuse(path, "has the negative radius of row " + std::to_string(row));
    if (pair[1] < 0.0) Refuse(path, "has the negative density of row " + std::to_string(row));
    // A zero density ends the table (the tail of a table written to a fixed precision).
    if (pair[1] == 0.0) break;
    r_[count] = pair[0];
    rho[count] = pair[1];
    logRho_[count] = std::log(pair[1]);
    // Rows after a zero density or beyond kRadialRows are never parsed or checked.
    if (++count == kRadialRows) break;
  }
  if (have != 0 && count < kRadialRows) Refuse(path, "ends with an incomplete row");
  // The interval search needs at least three intervals above row 0 to close on every radius.
  if (count < 4) {
    Fail(ExitCode::kBadInput, "# Error: EDT1D::ReadTable, " + path + " holds " +
                                  std::to_string(count) +
                                  " usable rows; a radial density needs at least 4\n");
  }
  for (int i = 1; i < count; ++i) {
    // The negated comparison also rejects equal radii, which would give a zero divisor in slope_.
    if (!(r_[i] > r_[i - 1])) {
      Fail(ExitCode::kBadInput, "# Error: EDT1D::ReadTable, radii do not increase at row " +
                                    std::to_string(i + 1) + " of " + path + "\n");
    }
  }
  if (z > 0) {
    const double electrons = RadialElectronCount(r_, rho, count);
    // Written as !(… <= …) so that a NaN or infinite count is refused too; z ≤ 0 skips the check.
    if (!(std::fabs(electrons - z) <= kElectronCountTolerance * z)) {
      std::ostringstream why;
      why << "holds " << electrons << " electrons (4 pi int r^2 n dr over its " << count
          << " rows), not the " << z << " of its atom";
      Refuse(path, why.str());
    }
  }
  n_ = count - 1;
  slope_[0] = 0.0;
  for (int i = 1; i <= n_; ++i) {
    // slope_[i] is the log slope of the interval ending at row i, which Density reads as
    // slope_[hi].
    slope_[i] = (logRho_[i] - logRho_[i - 1]) / (r_[i] - r_[i - 1]);
  }
  BuildIndex();
  std::cerr << "(" << path << ") ND = " << n_ << "\n";
}

void EDT1D::BuildIndex() {
  // With fewer than two intervals above row 0, every bucket holds max(n_, 1) and Interval's scaled
  // offset is always 0.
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
  // The result hi satisfies r_[hi−1] ≤ r < r_[hi] within [2, n_]. Radii below r_[2] give 2 and
  // radii at or past r_[n_] give n_, so both ends extrapolate. For example, radii 1, 2, 3, 4 in
  // rows 1–4 with r = 2.5 give 3.
  return i;
}

double EDT1D::Density(double r) const {
  if (r <= 0.0) return 0.0;
  const int hi = Interval(r);
  // For hi = 3 and r = 2.5 in that example, ln ρ = logRho_[2] + 0.5·slope_[3].
  return std::exp(logRho_[hi - 1] + (r - r_[hi - 1]) * slope_[hi]);
}
