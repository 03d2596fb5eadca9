#include "results/PearsonIV.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <sstream>
#include <vector>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "config/Parameters.h"

namespace {

constexpr int kBins = 100;

void Write(const std::string& file, const std::string& text) {
  if (!WriteFileAtomic(file, text)) {
    Fail(ExitCode::kCannotCreate, "# Error: PearsonIV, Can't create " + file + "\n");
  }
}

}  // namespace

ProfileMoments Moments(const Hist& h) {
  const double M = h.largestDepth;
  const double* w = h.weightByDepth;

  // Moments of the profile as the depth profile shows it: the weight in bins 0..99, each bin at
  // its centre. Back-scattered weight (negative depths) and the deepest record (bin 100) are
  // not in the profile and would pull the mean range towards the surface.
  double W = 0.0;
  for (int k = 0; k < kBins; ++k) W += w[k];
  const auto centre = [M](int k) { return (k + 0.5) * M / 100; };
  double Rp = 0.0, mu2 = 0.0, mu3 = 0.0, mu4 = 0.0;
  if (W > 0.0) {
    double first = 0.0;
    for (int k = 0; k < kBins; ++k) first += centre(k) * w[k];
    Rp = first / W;
    for (int k = 0; k < kBins; ++k) {
      const double d = centre(k) - Rp;
      const double d2 = d * d;
      mu2 += d2 * w[k];
      mu3 += d2 * d * w[k];
      mu4 += d2 * d2 * w[k];
    }
    mu2 /= W;
    mu3 /= W;
    mu4 /= W;
  }
  const double sigma = std::sqrt(mu2);
  double gamma = mu3, beta = mu4;
  if (sigma != 0.0) {
    gamma = mu3 / (sigma * sigma * sigma);
    beta = mu4 / (mu2 * mu2);
  }
  return {Rp, sigma, gamma, beta};
}

void PearsonIV(const std::string& folder, const Hist& h, int species) {
  const double M = h.largestDepth;
  const ProfileMoments m = Moments(h);
  const double Rp = m.meanRange, sigma = m.straggle, gamma = m.skewness, beta = m.kurtosis;

  std::ostringstream out;
  out << "#  Pearson IV moments:\n";
  out << "# Mean range m1 = " << Rp << "\n";
  out << "# Straggle   m2 = " << sigma << "\n";
  out << "# Skewness   m3 = " << gamma << "\n";
  out << "# Kurtosis   m4 = " << beta << "\n";

  char name[32];
  std::snprintf(name, sizeof name, "/PearsonIV_%02d.dat", species);
  const std::string file = folder + name;
  auto cannot = [&] {
    out << "# Cannot generate a Pearson IV\n";
    Write(file, out.str());
  };

  // Pearson coefficients. A profile of zero width or at zero mean range has no Pearson IV.
  const double D = 10 * beta - 12 * gamma * gamma - 18;
  const double b1 = -gamma * sigma * (beta + 3) / D;
  const double b0 = -sigma * sigma * (4 * beta - 3 * gamma * gamma) / D;
  const double b2 = -(2 * beta - 3 * gamma * gamma - 6) / D;
  const double discriminant = b1 * b1 - 4 * b0 * b2;
  if (!(discriminant < 0.0) || !(Rp > 0.0) || !(sigma > 0.0)) return cannot();

  const double s = std::sqrt(-discriminant);
  const double step = M / 100;
  // The logarithms of P are shifted by their largest value before exp(): the curve is
  // normalised to the dose afterwards, so only the shape counts and nothing can overflow.
  std::vector<double> P, G;
  P.reserve(kBins + 1);
  G.reserve(kBins + 1);
  double largestLogP = -HUGE_VAL;
  for (int i = 0; i * step < M; ++i) {
    const double d = i * step - Rp;
    const double logP = std::log(std::fabs(b2 * d * d + b1 * d + b0) / (Rp * Rp)) / (2 * b2) -
                        (b1 / b2 + 2 * b1) / s * std::atan2(2 * b2 * d + b1, s);
    P.push_back(logP);
    G.push_back(std::exp(-d * d / (2 * sigma * sigma)) / (std::sqrt(2 * std::numbers::pi) * sigma));
    largestLogP = std::max(largestLogP, logP);
  }
  if (!std::isfinite(largestLogP)) return cannot();
  double SP = 0.0, SG = 0.0;
  for (std::size_t i = 0; i < P.size(); ++i) {
    P[i] = std::exp(P[i] - largestLogP);
    SP += P[i] * step * 1e-8;
    SG += G[i] * step * 1e-8;
  }
  if (!(SP > 0.0 && SG > 0.0 && std::isfinite(SP) && std::isfinite(SG))) return cannot();

  // The curves carry the share of the dose that the profile shows.
  double W = 0.0;
  for (int k = 0; k < kBins; ++k) W += h.weightByDepth[k];
  const double dose = h.realIons > 0.0 ? h.dose * W / h.realIons : h.dose;
  for (std::size_t i = 0; i < P.size(); ++i) {
    out << i * step * 0.1 << " " << G[i] * dose / SG << " " << P[i] * dose / SP << "\n";
  }
  Write(file, out.str());
}
