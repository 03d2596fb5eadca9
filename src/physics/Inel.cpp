#include "physics/Inel.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>

#include "base/AtomicFile.h"
#include "base/Console.h"
#include "base/DoubleTable.h"
#include "base/Error.h"
#include "base/TableDirs.h"
#include "base/TableStamp.h"

namespace {

constexpr double kThomasFermiLength = 0.4685025144;  // Å
constexpr double kFirsovFactor = 7.549079e-15;
constexpr double kIntegralLimit = 30.0;  // reduced distance
constexpr double kIntegralStep = 0.02;
constexpr double kEmptyIntegral = 1e-10;

constexpr double kVelocityFactor = 4.0028650643040303e-05;  // v² = E·k/M, Bohr units, eV, amu
constexpr double kBohrVelocity = 2187690.0;                 // m/s
constexpr double kCrossover = 0.7;                          // Bohr velocities
constexpr double kElectronCharge = 1.60217733e-19;          // J per eV

// Velocity factor of the Firsov loss: linear in u at low velocity, 0.7/u at high velocity, joined
// by sigma = 1/cosh((v/0.7)^2). A particle at rest loses nothing.
inline double Sigma(double v) {
  const double g = std::exp(-v * v / (kCrossover * kCrossover));
  return 2.0 * g / (g * g + 1.0);
}

// 2^(j/64), j = 0..63, for ExpOfNonPositive.
struct ExpSteps {
  double t[64];
  ExpSteps() {
    for (int j = 0; j < 64; ++j) t[j] = std::exp2(j / 64.0);
  }
};
const ExpSteps kExpSteps;

// ExpOfNonPositive, inlined into the one-sample loss: x = (k + j/64)·ln 2 + r with |r| below
// ln 2/128, exp(x) = 2^k · 2^(j/64) · exp(r), exp(r) from its Taylor polynomial to r^5 (the
// first term left out, r^6/720, is below 4e-17). k·ln 2/64 is taken off in two parts, the first
// exact for |k| below 2^16.
[[gnu::always_inline]] inline double ExpOfNonPositiveInline(double x) {
  if (!(x >= -700.0 && x <= 0.0)) return std::exp(x);
  constexpr double kStepsPerUnit = 64.0 / 0.6931471805599453;
  constexpr double kShifter = 0x1.8p52;               // adding it rounds to a whole number
  constexpr double kStepHigh = 0x1.62e42fefa0000p-7;  // ln 2 / 64, its first 36 bits
  constexpr double kStepLow = 0x1.cf79abc9e3b3ap-46;  // and the rest
  double kd = x * kStepsPerUnit + kShifter;
  const int64_t n =
      static_cast<int64_t>(std::bit_cast<uint64_t>(kd) - std::bit_cast<uint64_t>(kShifter));
  kd -= kShifter;
  const double r = (x - kd * kStepHigh) - kd * kStepLow;
  const double p = r + r * r * (0.5 + r * (1.0 / 6.0 + r * (1.0 / 24.0 + r * (1.0 / 120.0))));
  const int64_t k = n >> 6;  // the floor of n / 64
  const double scale = std::bit_cast<double>(static_cast<uint64_t>(k + 1023) << 52);
  const double t = kExpSteps.t[n & 63] * scale;
  return t + t * p;
}

// Sigma with ExpOfNonPositive (the per-ion random streams' one-sample loss).
inline double SigmaOneSample(double v) {
  const double g = ExpOfNonPositiveInline(-v * v / (kCrossover * kCrossover));
  return 2.0 * g / (g * g + 1.0);
}

// K(d) of one pair along a collision: the pair's table is looked for at the first lookup only
// (none when no sample needs one), then read directly.
class PairCoefficient {
 public:
  PairCoefficient(Inel& tables, double z1, double z2) : tables_(tables), z1_(z1), z2_(z2) {}
  double operator()(double d) {
    if (pair_.table == nullptr) pair_ = tables_.PairOf(z1_, z2_);
    return tables_.FFF(pair_, d);
  }

 private:
  Inel& tables_;
  double z1_, z2_;
  Inel::Pair pair_{nullptr, 0, 0};
};

}  // namespace

double ExpOfNonPositive(double x) {
  return ExpOfNonPositiveInline(x);
}

std::string Inel::TablePath(int z1, int z2) {
  char name[64];
  std::snprintf(name, sizeof name, "InelLocal_%02d_%02d.dat", z1 < z2 ? z1 : z2, z1 < z2 ? z2 : z1);
  return TablesDirectory() + name;
}

void Inel::RefusePair(double z1, double z2) {
  std::ostringstream message;
  message << "# Error: Inel::FFF, no local stopping table for the pair Z1 = " << z1
          << ", Z2 = " << z2 << " (atomic numbers must lie in 1..59)\n";
  Fail(ExitCode::kBadInput, message.str());
}

void Inel::UseScreeningOf(int zmax, int zmin) {
  if (screenedZmax_ == zmax && screenedZmin_ == zmin) return;
  screening_.Init(zmax, zmin, 0);
  screeningLength_ = ScreeningLength(zmax, zmin);
  screenedZmax_ = zmax;
  screenedZmin_ = zmin;
}

// ∫ φ(x)²/x dx from x0 to 30 as a left rectangle sum; φ is the universal screening function at
// reduced distance x, read from the pair's table at r = x·a (zero from 4.99 Å on, so the sum
// stops there).
double Inel::Integral(double x0) const {
  if (x0 >= kIntegralLimit) return kEmptyIntegral;
  const double a = screeningLength_;
  double sum = 0.0;
  for (double x = x0; x < kIntegralLimit; x += kIntegralStep) {
    const double r = x * a;
    if (r / kScreeningStep >= 998.0) break;
    const double phi = screening_.Phi(r);
    sum += phi * phi / x * kIntegralStep;
  }
  return sum;
}

double Inel::Firsov(double s, int zmax, int zmin) const {
  const double lambda =
      1.0 / (std::pow(static_cast<double>(zmin) / zmax, 0.16666666666666666) + 1.0);
  // Distances of the two nuclei from the dividing plane, in reduced units.
  const double x1 = std::pow(zmax, 0.3333333333333333) * lambda * s / kThomasFermiLength;
  const double x2 = std::pow(zmin, 0.3333333333333333) * (1.0 - lambda) * s / kThomasFermiLength;
  const double zmax2 = static_cast<double>(zmax) * zmax;
  const double zmin2 = static_cast<double>(zmin) * zmin;
  return kFirsovFactor * (zmax2 * Integral(x1) + zmin2 * Integral(x2));
}

double Inel::Direct(double s, int z1, int z2) {
  const int zmax = z1 > z2 ? z1 : z2;
  const int zmin = z1 > z2 ? z2 : z1;
  if (zmin < 1 || zmax >= kInelMaxZ) RefusePair(z1, z2);
  const std::lock_guard<std::mutex> lock(mutex_);
  UseScreeningOf(zmax, zmin);
  return Firsov(s, zmax, zmin);
}

const double* Inel::Load(int zmax, int zmin) {
  // Several threads may meet a missing pair at once: one makes the table, the others wait for
  // it and then read the same one.
  const std::lock_guard<std::mutex> lock(mutex_);
  if (const double* ready = view_[zmax][zmin].load(std::memory_order_acquire)) return ready;
  UseScreeningOf(zmax, zmin);
  std::unique_ptr<double[]> table(new (std::nothrow) double[kInelPoints]);
  if (table == nullptr) Fail(ExitCode::kNoMemory, "# Error: Inel::FFF, No memory\n");
  const std::string path = TablePath(zmin, zmax);
  // The table depends on the pair, its grid and the screening function of the integrals.
  const std::string inputs =
      "local-stopping Zmin=" + std::to_string(zmin) + " Zmax=" + std::to_string(zmax) +
      " points=" + std::to_string(kInelPoints) + " start=" + ExactText(kInelStart) +
      " step=" + ExactText(kInelStep) +
      " screening=universal:" + ChecksumText(screening_.phi, sizeof screening_.phi);
  if (ReadCachedDoubles(path, table.get(), kInelPoints, "Inel::FFF", inputs)) {
    std::cerr << "# Reading " << path << CorrectMark(errorColours) << "\n";
  } else {
    std::cerr << "# Generating     local inelastic stopping table, Z1 = " << zmax
              << ", Z2 = " << zmin << " : ";
    double s = kInelStart;
    for (int k = 0; k < kInelPoints; ++k, s += kInelStep) table[k] = Firsov(s, zmax, zmin);
    std::cerr << kInelPoints << CorrectMark(errorColours) << "\n";
    if (!WriteCachedDoubles(path, table.get(), kInelPoints, inputs))
      Fail(ExitCode::kCannotCreate, "# Error: Inel::FFF, Can't write in " + path + "\n");
  }
  tables_[zmax][zmin] = std::move(table);
  view_[zmax][zmin].store(tables_[zmax][zmin].get(), std::memory_order_release);
  return tables_[zmax][zmin].get();
}

double LocalInelasticLoss(Inel& tables, double z1, double m1, Vector p, const Vector& din,
                          double ea, double eb, double l, double z2, Vector q, const Vector& qEnd,
                          const Vector& w, const Vector& dout, bool chainedFactors) {
  if (!(l > 0.0)) return 0.0;
  const double h = l / 6.0;
  const double beta = std::sqrt(kVelocityFactor / m1);
  PairCoefficient K{tables, z1, z2};
  Vector stepP = h * din;
  const Vector moved = qEnd - q;
  Vector stepQ{moved.x / 6.0, moved.y / 6.0, moved.z / 6.0};

  // Incoming leg: the energy falls linearly from ea towards eb. Its first sample is at ea
  // itself (the fall is exactly zero there), whose velocity and factor the outgoing leg keeps.
  // With chainedFactors, exp(-(v/0.7)²) of the factor is carried from sample to sample: v² is
  // linear in the energy, which falls by the same amount at every sample, so each is the last
  // one times exp of that fall (the same up to rounding, two exp in place of six).
  double sumIn = 0.0;
  double uOut = 0.0, sigmaOut = 0.0;
  const double reduced = beta * beta / (kCrossover * kCrossover);  // (v/0.7)² per eV
  double g = chainedFactors ? std::exp(-ea * reduced) : 0.0;
  const double gStep = chainedFactors ? std::exp(-(eb - ea) / 6.0 * reduced) : 0.0;
  for (int j = 0; j < 6; ++j, g *= gStep) {
    const double e = ea + (eb - ea) * (j * h) / l;
    if (e > 0.0) {
      const double v = std::sqrt(e) * beta;
      const double u = v * kBohrVelocity;
      const double sigma = chainedFactors ? 2.0 * g / (g * g + 1.0) : Sigma(v);
      if (j == 0) {
        uOut = u;
        sigmaOut = sigma;
      }
      const double k = K(Distance(p, q));
      sumIn += k * (kCrossover / u) + sigma * (k * u - k * (kCrossover / u));
    }
    p += stepP;
    q += stepQ;
  }

  // Outgoing leg at the energy ea; the target atom keeps the step length of the incoming leg.
  stepP = h * dout;
  const double wn = Norm(w);
  stepQ = wn == 0.0 ? NullVector : (Norm(stepQ) / wn) * w;
  double sumOut = 0.0;
  if (ea > 0.0) {
    const double u = uOut;
    const double sigma = sigmaOut;
    for (int j = 0; j < 6; ++j) {
      const double k = K(Distance(p, q));
      sumOut += k * (kCrossover / u) + sigma * k * (u - kCrossover / u);
      p += stepP;
      q += stepQ;
    }
  }
  return kLocalLossWeight * (sumIn + sumOut) * h * 1e-10 / kElectronCharge;
}

double OneSampleLocalLoss(Inel& tables, double z1, double m1, const Vector& p, const Vector& din,
                          double ea, double eb, double l, double z2, const Vector& q,
                          const Vector& qEnd, const Vector& w, const Vector& dout, int j) {
  if (!(l > 0.0)) return 0.0;
  const double h = l / 6.0;
  const double beta = std::sqrt(kVelocityFactor / m1);
  PairCoefficient K{tables, z1, z2};
  const Vector moved = qEnd - q;
  const Vector stepQ{moved.x / 6.0, moved.y / 6.0, moved.z / 6.0};
  const double along = j * h;
  double sum = 0.0;
  // Sample j of the incoming leg, at its energy on the linear fall from ea towards eb.
  const double e = ea + (eb - ea) * along / l;
  double sigmaIn = 0.0;
  if (e > 0.0) {
    const double u = std::sqrt(e) * beta * kBohrVelocity;
    const double sigma = SigmaOneSample(std::sqrt(e) * beta);
    sigmaIn = sigma;
    const double k = K(Distance(p + along * din, q + static_cast<double>(j) * stepQ));
    sum += k * (kCrossover / u) + sigma * (k * u - k * (kCrossover / u));
  }
  // Sample j of the outgoing leg at the energy ea; the target atom keeps the step length of the
  // incoming leg.
  if (ea > 0.0) {
    const double v = std::sqrt(ea) * beta;
    const double u = v * kBohrVelocity;
    // The first sample of the incoming leg is at ea itself.
    const double sigma = e == ea ? sigmaIn : SigmaOneSample(v);
    const double wn = Norm(w);
    const Vector stepW = wn == 0.0 ? NullVector : (Norm(stepQ) / wn) * w;
    const double k = K(Distance(p + l * din + along * dout, qEnd + static_cast<double>(j) * stepW));
    sum += k * (kCrossover / u) + sigma * k * (u - kCrossover / u);
  }
  return kLocalLossWeight * 6.0 * sum * h * 1e-10 / kElectronCharge;
}
