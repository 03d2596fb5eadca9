#include "physics/NonLocalLoss.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/CubeRootLanes.h"
#include "base/WideLanes.h"
#include "physics/SSF.h"
#include "physics/STP.h"

namespace {

constexpr double kVelocityFactor = 4.0028650643040303e-05;  // v² = E·k/M, Bohr units, eV, amu
constexpr double kCoulomb = 1.60217733e-19 * 9e19;          // e²/(4πε0) in eV·Å
constexpr double kReducedStep = 0.005;
constexpr int kReducedPoints = 1000;
constexpr double kBohrPerAngstrom = 1e-10 / 5.29177249e-11;
// r_s (Bohr radii) = (3 / (4π ρ))^(1/3) = this · ρ^(-1/3), ρ in electrons/Å³.
const double kWignerSeitzFactor = std::cbrt(0.238732414637843) * kBohrPerAngstrom;

// φ(x) of the universal screening function at x = 0.005 i. The reduced distance already divides
// by the screening length of the pair, so one table serves every pair.
struct ReducedScreeningTable {
  std::array<double, kReducedPoints> phi;
  ReducedScreeningTable() {
    for (int i = 0; i < kReducedPoints; ++i) {
      const double x = kReducedStep * i;
      phi[i] = 0.18179 * std::exp(-3.2 * x) + 0.50986 * std::exp(-0.9423 * x) +
               0.28018 * std::exp(-0.4029 * x) + 0.02817 * std::exp(-0.2016 * x);
    }
  }
};

// Built before main (a constant from then on): read at every step of the per-ion streams
// without the guard of a function-local static.
const ReducedScreeningTable kReducedScreening;

const ReducedScreeningTable& ReducedScreening() {
  return kReducedScreening;
}

// φ at the reduced distance xi·0.005 (xi in table steps); zero from step 998 on.
inline double LookupSteps(const std::array<double, kReducedPoints>& phi, double xi) {
  if (!(xi >= 0.0 && xi < 998.0)) return 0.0;
  const int i = static_cast<int>(xi);
  return phi[i] + (phi[i + 1] - phi[i]) * (xi - i);
}

// Adds Σ φ(r/a)/r over the near atoms to sums[k] at each of the n sample points on the step of
// length l from p along d (stepsPerLength: table steps of r/a per Å). Each sample adds its atoms
// in list order, but the samples of one atom are independent and run side by side. An atom
// farther from the whole step than the screening function's reach adds exactly nothing at any
// sample and is passed over (the margin covers the rounding of the sample points), which leaves
// every sum as it was.
inline void AddScreenedPotentials(const std::array<double, kReducedPoints>& phi,
                                  const std::vector<Vector>& nearAtoms, const Vector& p,
                                  const Vector& d, double l, const Vector* samples, int n,
                                  double stepsPerLength, double* sums) {
  const double reach = 998.0 / stepsPerLength + 1e-6;
  const double reach2 = reach * reach;
  for (const Vector& atom : nearAtoms) {
    const Vector w = atom - p;
    const double along = std::clamp(Dot(w, d), 0.0, l);
    const Vector across = w - along * d;
    if (Dot(across, across) > reach2) continue;
    for (int k = 0; k < n; ++k) {
      const double r = Distance(atom, samples[k]);
      sums[k] += LookupSteps(phi, r * stepsPerLength) / r;
    }
  }
}

// Universal screening length (Å) of the pair z1, z2 (whole atomic numbers), kept for the last
// pair asked for on this thread: the steps of a particle mostly meet the same pair, and the two
// powers cost more than the rest of the set-up of a step.
double LastPairScreeningLength(double z1, double z2) {
  thread_local double lastZ1 = -1.0, lastZ2 = -1.0, length = 0.0;
  if (z1 != lastZ1 || z2 != lastZ2) {
    length = ScreeningLength(static_cast<int>(z1), static_cast<int>(z2));
    lastZ1 = z1;
    lastZ2 = z2;
  }
  return length;
}

// The samples of the 30-point rule in whole fours.
constexpr int kPaddedSamples = (kNonLocalSamples + 3) / 4 * 4;

// Per sample of the 30-point rule, what the running energy needs and does not depend on it:
// r_s (Bohr radii), the energy before the electronic loss and the potential, and the r_s row of
// the stopping table (its offset, -1 outside the table, and the fraction of the way to the next
// row, as Stopping works them out).
struct SampleRows {
  double rs[kPaddedSamples];  // the densities (electrons/Å³) on the way in
  double base[kPaddedSamples];
  double fr[kPaddedSamples];
  int row[kPaddedSamples];
};

// SampleRows from the densities N samples at a time, the operations of the one-sample form
//   rs = cbrt(0.238732414637843 / ρ) · kBohrPerAngstrom;  base = ea + slope · (k · h);
//   ri = rs / kStpRsStep;  inside = 0 <= ri < kStpRows - 1;  i = inside ? (int)ri : 0;
//   fr = ri - i;  row = inside ? i · kStpColumns : -1
// in every lane; the cube root is the C library's, in lanes. Always inlined, so that the
// caller's vector width is the one used.
template <int N>
struct Lanes {
  typedef double D __attribute__((vector_size(8 * N)));
  typedef int64_t I __attribute__((vector_size(8 * N)));
  typedef int32_t H __attribute__((vector_size(4 * N)));
};

template <int N>
[[gnu::always_inline]] inline void MakeRowsInLanes(SampleRows& rows, double ea, double slope,
                                                   double h, bool wide) {
  using D = typename Lanes<N>::D;
  using I = typename Lanes<N>::I;
  using H = typename Lanes<N>::H;
  static_assert(kPaddedSamples % N == 0);
  for (int k = 0; k < kPaddedSamples; k += N) {
    D rho;
    std::memcpy(&rho, rows.rs + k, sizeof rho);
    const D x = 0.238732414637843 / rho;
    std::memcpy(rows.rs + k, &x, sizeof x);
  }
  // Wigner-Seitz radius (3 / (4π ρ))^(1/3), ρ in electrons/Å³, with the bits of std::cbrt.
  cube_root_lanes::Each(rows.rs, rows.rs, kPaddedSamples, wide);
  D index;
  for (int lane = 0; lane < N; ++lane) index[lane] = lane;
  for (int k = 0; k < kPaddedSamples; k += N, index += N) {
    D rs;
    std::memcpy(&rs, rows.rs + k, sizeof rs);
    rs = rs * kBohrPerAngstrom;
    std::memcpy(rows.rs + k, &rs, sizeof rs);
    const D base = ea + slope * (index * h);
    std::memcpy(rows.base + k, &base, sizeof base);
    const D ri = rs * (1.0 / kStpRsStep);
    const I inside = (ri >= 0.0) & (ri < static_cast<double>(kStpRows - 1));
    const H whole = __builtin_convertvector(ri, H);  // meaningful where inside
    const D i = (D)((I) __builtin_convertvector(whole, D) & inside);
    const D fr = ri - i;
    std::memcpy(rows.fr + k, &fr, sizeof fr);
    const H in = __builtin_convertvector(inside, H);
    const H row = ((whole & in) * kStpColumns) | ~in;
    std::memcpy(rows.row + k, &row, sizeof row);
  }
}

void MakeRowsNarrow(SampleRows& rows, double ea, double slope, double h) {
  MakeRowsInLanes<2>(rows, ea, slope, h, false);
}

#if VANTOREL_WIDE
VANTOREL_WIDE_TARGET void MakeRowsWide(SampleRows& rows, double ea, double slope, double h) {
  MakeRowsInLanes<4>(rows, ea, slope, h, true);
}
#else
void MakeRowsWide(SampleRows& rows, double ea, double slope, double h) {
  MakeRowsNarrow(rows, ea, slope, h);
}
#endif

// The 30-point rule read from the table itself (the run-wide stream): the operations of the
// general path below in the same order, arranged so that everything not on the chain of the
// running energy is done ahead of it. Per sample, the cell, the density, r_s and the r_s row of
// the stopping table (its index and fraction, as Stopping works them out) do not depend on the
// chain; the chain itself is left with the square root, the velocity column and the two
// interpolations of a lookup. The stopping table is fetched at the first lookup, as Stopping
// does, so that it is read when the original would have read it.
double RunWideLoss(STP& stopping, int layer, double rs0, const EDT& edt, double z1, double m1,
                   const Vector& p, const Vector& d, double ea, double eb, double l, double z2,
                   const std::vector<Vector>& nearAtoms) {
  const double h = l / kNonLocalSamples;
  const Vector step = h * d;
  const double beta = std::sqrt(kVelocityFactor / m1);
  const double slope = (eb - ea) / l;

  const bool potential = z2 != 0.0 && !nearAtoms.empty();
  EDT::Cell cells[kNonLocalSamples];
  Vector samples[kNonLocalSamples];
  Vector q = p;
  for (int k = 0; k < kNonLocalSamples; ++k) {
    samples[k] = q;
    q += step;
  }
  static_assert(kNonLocalSamples <= EDT::kMaxEach);
  edt.LocateEach(samples, kNonLocalSamples, cells);
  for (int k = 0; k < kNonLocalSamples; ++k) edt.Prefetch(cells[k]);
  double potentials[kNonLocalSamples] = {};
  if (potential) {
    const double a = LastPairScreeningLength(z1, z2);
    const double stepsPerLength = 1.0 / (a * kReducedStep);
    const double kappa = z1 * z2 * kCoulomb;
    AddScreenedPotentials(ReducedScreening().phi, nearAtoms, p, d, l, samples, kNonLocalSamples,
                          stepsPerLength, potentials);
    for (double& u : potentials) u *= kappa;
  }

  // Per sample, what the chain needs and does not depend on it: r_s, the energy before the
  // electronic loss and the potential, and the r_s row of the stopping table (its offset, -1
  // outside the table, and the fraction of the way to the next row). All of it is worked out
  // ahead of the chain: the chain is a sequence of dependent operations (square root,
  // conversions, interpolation) that leaves the processor most of its width idle, and the
  // independent density reads and cube roots, the latter several samples at once, fill it.
  SampleRows rows;
  edt.InterpolateEach(cells, kNonLocalSamples, rows.rs);
  for (int k = kNonLocalSamples; k < kPaddedSamples; ++k) rows.rs[k] = 1.0;
  if (edt.WideLanes()) {
    MakeRowsWide(rows, ea, slope, h);
  } else {
    MakeRowsNarrow(rows, ea, slope, h);
  }
  const double* const rs = rows.rs;
  const double* const base = rows.base;
  const double* const fr = rows.fr;
  const int* const row = rows.row;

  const double* table = nullptr;
  double sum = 0.0;  // stopping (eV/Å) of the samples already taken
  // The velocity column of the last sample read from the table, and the same as a double. The
  // energy changes little from one sample to the next, so a sample mostly falls in the column
  // of the one before: its four table values (and their differences) are read from there
  // before its velocity is known, which leaves the chain the conversions and the read, and the
  // column is only checked against the velocity (the same column gives the same operations).
  int column = -1;
  double columnValue = -1.0;
  for (int k = 0; k < kNonLocalSamples; ++k) {
    // Kinetic energy at this sample: the collision's share falls linearly along the step, the
    // electronic loss so far and the potential energy are taken off.
    const double e = base[k] - sum * h - potentials[k];
    double s = 0.0;
    if (e >= 0.0) {
      if (table == nullptr) table = stopping.TableOf(z1, layer, rs0);
      const double v = std::sqrt(e) * beta;
      const double vj = v * (1.0 / kStpVStep);
      if (row[k] >= 0 && vj >= 0.0 && vj < kStpColumns - 1) {
        if (__builtin_expect(static_cast<int>(vj) == column, 1)) {
          s = STP::InCell(table + row[k] + column, vj - columnValue, fr[k]);
        } else {
          const int j = static_cast<int>(vj);
          column = j;
          columnValue = j;
          s = STP::InCell(table + row[k] + j, vj - j, fr[k]);
        }
      } else {
        s = stopping.Direct(v, z1, rs[k], rs0);
      }
    }
    sum += s;
  }
  return sum * h;
}

// (2^r·(1 + m/1024))^(-1/3) for r = 0, 1, 2 and m = 0..1024.
struct InverseCubeRootTable {
  static constexpr int kSteps = 1024;
  double factor[3][kSteps + 1];
  InverseCubeRootTable() {
    for (int r = 0; r < 3; ++r) {
      for (int m = 0; m <= kSteps; ++m) {
        factor[r][m] = 1.0 / std::cbrt(std::ldexp(1.0 + static_cast<double>(m) / kSteps, r));
      }
    }
  }
};
const InverseCubeRootTable kInverseCubeRoot;

// InverseCubeRoot, inlined into the loss of a step.
[[gnu::always_inline]] inline double InverseCubeRootInline(double x) {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const int e = static_cast<int>(bits >> 52) - 1023;  // x positive and normal
  const int q = (e + 3000) / 3 - 1000;                // the floor of e/3
  const int r = e - 3 * q;
  const uint64_t mantissa = bits & 0xFFFFFFFFFFFFFull;
  const int m = static_cast<int>(mantissa >> 42);
  const double f = static_cast<double>(mantissa & 0x3FFFFFFFFFFull) * (1.0 / 4398046511104.0);
  const double* t = kInverseCubeRoot.factor[r] + m;
  double y = t[0] + (t[1] - t[0]) * f;
  // Times 2^-q: the exponent field of y (between 2^-1 and 1) stays normal for any normal x.
  y = std::bit_cast<double>(std::bit_cast<uint64_t>(y) - (static_cast<uint64_t>(q) << 52));
  return y * (4.0 - x * (y * y * y)) * (1.0 / 3.0);
}

}  // namespace

double InverseCubeRoot(double x) {
  return InverseCubeRootInline(x);
}

double ReducedUniversalScreening(double x) {
  return LookupSteps(ReducedScreening().phi, x * (1.0 / kReducedStep));
}

double ScreenedPotentialReach(double z1, double z2) {
  // The reach the step's sum skips atoms beyond, worked out the same way.
  const double stepsPerLength = 1.0 / (LastPairScreeningLength(z1, z2) * kReducedStep);
  return 998.0 / stepsPerLength + 1e-6;
}

double NonLocalInelasticLoss(STP& stopping, int layer, double rs0, const EDT& edt, double z1,
                             double m1, Vector p, const Vector& d, double ea, double eb, double l,
                             double z2, const std::vector<Vector>& nearAtoms) {
  if (!(l > 0.0)) return 0.0;
  if (!edt.HasCompactCopy()) {
    return RunWideLoss(stopping, layer, rs0, edt, z1, m1, p, d, ea, eb, l, z2, nearAtoms);
  }
  const double h = l / kNonLocalSamples;
  const Vector step = h * d;
  const double beta = std::sqrt(kVelocityFactor / m1);
  const double slope = (eb - ea) / l;

  // Screened Coulomb energy of the projectile in the field of the nearby atoms.
  const bool potential = z2 != 0.0 && !nearAtoms.empty();
  double stepsPerLength = 0.0;  // table steps of the reduced distance per Å
  double kappa = 0.0;
  if (potential) {
    const double a = LastPairScreeningLength(z1, z2);
    stepsPerLength = 1.0 / (a * kReducedStep);
    kappa = z1 * z2 * kCoulomb;
  }
  const auto& phi = ReducedScreening().phi;

  // Electron-gas radius r_s (Bohr radii) at every sample, worked out ahead of the running energy:
  // the samples do not depend on each other there, so the reads of the density table (far larger
  // than the caches, its cache lines requested all at once) and the cube roots overlap instead of
  // waiting one after the other. The density is read from the compact copy, the cells are found
  // along the step without reducing every sample point into the box again and the cube root is
  // taken inline.
  EDT::Cell cells[kNonLocalSamples];
  Vector samples[kNonLocalSamples];  // the sample points, each one step after the last
  Vector q = p;
  edt.LocateAlong(p, step, kNonLocalSamples, cells);
  for (int k = 0; k < kNonLocalSamples; ++k) edt.PrefetchCompact(cells[k]);
  if (potential) {  // the points themselves serve only the potential
    for (int k = 0; k < kNonLocalSamples; ++k, q += step) samples[k] = q;
  }
  // Potential energy at every sample, atom by atom.
  double potentials[kNonLocalSamples] = {};
  if (potential) {
    AddScreenedPotentials(phi, nearAtoms, p, d, l, samples, kNonLocalSamples, stepsPerLength,
                          potentials);
  }

  // The density reads come after the potential, which gives their prefetches time: r_s is worked
  // out in the first pass below.
  double rs[kNonLocalSamples];

  // The per-ion streams: the running energy in two passes over independent samples instead of
  // one chain through them (each stopping waits on the last one there). The first pass leaves
  // out the electronic loss, the second takes off the running loss of the first. With the loss
  // of the step at most a fraction δ of the energy at every sample, the first pass is within
  // g·δ of each stopping (g = |d ln S / d ln E|, at most about 1.5), the second within (g·δ)²:
  // below 2.3e-4 for δ up to 1 %. Steps that lose more, or that bring the energy near zero, take
  // the chain.
  // Without a potential, kappa and every potential are 0, and u = 0 takes nothing off.
  double first[kNonLocalSamples];
  double base[kNonLocalSamples];  // the energy before the electronic loss
  double u[kNonLocalSamples];
  for (int k = 0; k < kNonLocalSamples; ++k) {
    rs[k] = CubeRoot(0.238732414637843 / edt.InterpolateCompact(cells[k])) * kBohrPerAngstrom;
    base[k] = ea + slope * (k * h);
    u[k] = potentials[k] * kappa;
    const double e = base[k] - u[k];
    first[k] = e >= 0.0 ? stopping.Stopping(std::sqrt(e) * beta, z1, rs[k], layer, rs0) : 0.0;
  }
  double energies[kNonLocalSamples];
  double running = 0.0;
  double lowest = ea;
  for (int k = 0; k < kNonLocalSamples; ++k) {
    energies[k] = base[k] - running * h - u[k];
    lowest = std::min(lowest, energies[k]);
    running += first[k];
  }
  if (lowest > 100.0 * running * h) {
    double sum = 0.0;
    for (int k = 0; k < kNonLocalSamples; ++k) {
      sum += stopping.Stopping(std::sqrt(energies[k]) * beta, z1, rs[k], layer, rs0);
    }
    return sum * h;
  }

  double sum = 0.0;  // stopping (eV/Å) of the samples already taken
  for (int k = 0; k < kNonLocalSamples; ++k) {
    const double u = potential ? potentials[k] * kappa : 0.0;
    // Kinetic energy at this sample: the collision's share falls linearly along the step, the
    // electronic loss so far and the potential energy are taken off.
    const double e = ea + slope * (k * h) - sum * h - u;
    sum += e >= 0.0 ? stopping.Stopping(std::sqrt(e) * beta, z1, rs[k], layer, rs0) : 0.0;
  }
  return sum * h;
}

double NonLocalInelasticLoss(STP& stopping, int layer, double rs0, const EDT& edt, double z1,
                             double m1, Vector p, const Vector& d, double ea, double eb, double l,
                             double z2, const std::vector<Vector>& nearAtoms, int n, double shift) {
  if (!(l > 0.0)) return 0.0;
  n = std::clamp(n, 1, kNonLocalSamples);
  const double h = l / n;
  const Vector step = h * d;
  const Vector first = p + (shift * h) * d;  // the first sample point
  const double beta = std::sqrt(kVelocityFactor / m1);
  const double slope = (eb - ea) / l;

  const bool potential = z2 != 0.0 && !nearAtoms.empty();
  double stepsPerLength = 0.0;
  double kappa = 0.0;
  if (potential) {
    const double a = LastPairScreeningLength(z1, z2);
    stepsPerLength = 1.0 / (a * kReducedStep);
    kappa = z1 * z2 * kCoulomb;
  }

  // The density cells first (their reads overlap with the potential below).
  EDT::Cell cells[kNonLocalSamples];
  const bool compact = edt.HasCompactCopy();
  if (compact) {
    edt.LocateAlong(first, step, n, cells);
    for (int k = 0; k < n; ++k) edt.PrefetchCompact(cells[k]);
  } else {
    Vector q = first;
    for (int k = 0; k < n; ++k, q += step) {
      cells[k] = edt.Locate(q);
      edt.Prefetch(cells[k]);
    }
  }

  // Potential energy of the projectile at the sample points in the field of the atoms within
  // the screening reach of the step (every sample point lies on the step).
  double u[kNonLocalSamples] = {};
  if (potential) {
    Vector samples[kNonLocalSamples];
    Vector q = first;
    for (int k = 0; k < n; ++k, q += step) samples[k] = q;
    AddScreenedPotentials(ReducedScreening().phi, nearAtoms, p, d, l, samples, n, stepsPerLength,
                          u);
    for (int k = 0; k < n; ++k) u[k] *= kappa;
  }

  // The running energy in two passes as in the 30-point rule: the first leaves out the
  // electronic loss, the second takes off the loss of the first pass up to each point (the
  // samples before it, each standing for h, and the shift's share of its own).
  // The first pass keeps each value's velocity cell: the second value, at a velocity a little
  // lower, mostly falls in the same cell, where the table is linear in v and the value follows
  // from the first and the cell's slope without a second lookup.
  double rs[kNonLocalSamples];
  double e0[kNonLocalSamples];   // the energy before the electronic loss
  double s0[kNonLocalSamples];   // the stopping there
  double vj0[kNonLocalSamples];  // its velocity in table steps
  double dv[kNonLocalSamples];   // the slope of its cell per table step of v
  int column[kNonLocalSamples];  // the cell's column, -1 outside the table
  double lowest = ea;
  double total = 0.0;
  for (int k = 0; k < n; ++k) {
    const double rho = compact ? edt.InterpolateCompact(cells[k]) : edt.Interpolate(cells[k]);
    rs[k] = CubeRoot(0.238732414637843 / rho) * kBohrPerAngstrom;
    e0[k] = ea + slope * ((k + shift) * h) - u[k];
    column[k] = -1;
    if (e0[k] >= 0.0) {
      const double v = std::sqrt(e0[k]) * beta;
      vj0[k] = v * (1.0 / kStpVStep);
      s0[k] = stopping.StoppingInCell(v, z1, rs[k], layer, rs0, dv[k], column[k]);
    } else {
      s0[k] = 0.0;
    }
    lowest = std::min(lowest, e0[k]);
    total += s0[k];
  }
  double sum = 0.0;
  if (lowest > 100.0 * total * h) {
    double before = 0.0;  // first-pass stopping of the samples before k
    for (int k = 0; k < n; ++k) {
      const double e = e0[k] - (before + shift * s0[k]) * h;
      const double v = std::sqrt(e) * beta;
      const double vj = v * (1.0 / kStpVStep);
      if (column[k] >= 0 && vj >= column[k] && vj < column[k] + 1) {
        sum += s0[k] + dv[k] * (vj - vj0[k]);
      } else {
        sum += stopping.Stopping(v, z1, rs[k], layer, rs0);
      }
      before += s0[k];
    }
  } else {
    // A step that loses a larger share of the energy: the chain, each sample's energy taking
    // off the loss of those before it and the shift's share of its own, estimated by the
    // stopping of the sample before it. The first sample has none before it: its own share
    // comes from its stopping without the loss, corrected once.
    double last = 0.0;
    if (s0[0] > 0.0) {
      const double e = e0[0] - shift * s0[0] * h;
      last = e >= 0.0 ? stopping.Stopping(std::sqrt(e) * beta, z1, rs[0], layer, rs0) : 0.0;
    }
    for (int k = 0; k < n; ++k) {
      const double e = e0[k] - (sum + shift * last) * h;
      last = e >= 0.0 ? stopping.Stopping(std::sqrt(e) * beta, z1, rs[k], layer, rs0) : 0.0;
      sum += last;
    }
  }
  return sum * h;
}

StepSample LocateStepSample(const EDT& edt, const Vector& p, const Vector& d, double l,
                            double shift) {
  StepSample sample;
  sample.at = shift * l;
  sample.x = p + sample.at * d;
  sample.cell = edt.LocateDirect(sample.x);
  if (edt.HasCompactCopy()) {
    edt.PrefetchCompact(sample.cell);
  } else {
    edt.Prefetch(sample.cell);
  }
  return sample;
}

double OneSampleNonLocalLoss(STP& stopping, int layer, double rs0, const EDT& edt, double z1,
                             double m1, const Vector& p, const Vector& d, double ea, double eb,
                             double l, double z2, const std::vector<Vector>& nearAtoms,
                             double shift) {
  if (!(l > 0.0)) return 0.0;
  return OneSampleNonLocalLoss(stopping, layer, rs0, edt, z1, m1, p, d, ea, eb, l, z2, nearAtoms,
                               shift, LocateStepSample(edt, p, d, l, shift));
}

double OneSampleNonLocalLoss(STP& stopping, int layer, double rs0, const EDT& edt, double z1,
                             double m1, const Vector& p, const Vector& d, double ea, double eb,
                             double l, double z2, const std::vector<Vector>& nearAtoms,
                             double shift, const StepSample& sample) {
  if (!(l > 0.0)) return 0.0;
  const double at = sample.at;
  const Vector& x = sample.x;
  const EDT::Cell& cell = sample.cell;
  const double beta = std::sqrt(kVelocityFactor / m1);
  const double slope = (eb - ea) / l;
  const bool compact = edt.HasCompactCopy();

  double u = 0.0;
  if (z2 != 0.0 && !nearAtoms.empty()) {
    const double a = LastPairScreeningLength(z1, z2);
    AddScreenedPotentials(ReducedScreening().phi, nearAtoms, p, d, l, &x, 1,
                          1.0 / (a * kReducedStep), &u);
    u *= z1 * z2 * kCoulomb;
  }

  const double rho = compact ? edt.InterpolateCompact(cell) : edt.Interpolate(cell);
  const double rs = InverseCubeRootInline(rho) * kWignerSeitzFactor;
  // The energy at the sample before the electronic loss, and the stopping there.
  const double e0 = ea + slope * at - u;
  if (!(e0 >= 0.0)) return 0.0;
  double dv = 0.0;
  int column = -1;
  const double v0 = std::sqrt(e0) * beta;
  const double s0 = stopping.StoppingInCell(v0, z1, rs, layer, rs0, dv, column);
  if (std::min(ea, e0) > 100.0 * s0 * l) {
    // Losing less than 1 %: the loss up to the sample taken at the stopping without it. In the
    // same velocity cell the table is linear in v.
    const double v = std::sqrt(e0 - shift * s0 * l) * beta;
    const double vj = v * (1.0 / kStpVStep);
    if (column >= 0 && vj >= column && vj < column + 1) {
      return (s0 + dv * (vj - v0 * (1.0 / kStpVStep))) * l;
    }
    return stopping.Stopping(v, z1, rs, layer, rs0) * l;
  }
  // A step that loses more: the loss up to the sample from the stopping there, corrected once.
  double last = 0.0;
  if (s0 > 0.0) {
    const double e = e0 - shift * s0 * l;
    last = e >= 0.0 ? stopping.Stopping(std::sqrt(e) * beta, z1, rs, layer, rs0) : 0.0;
  }
  const double e = e0 - shift * last * l;
  return e >= 0.0 ? stopping.Stopping(std::sqrt(e) * beta, z1, rs, layer, rs0) * l : 0.0;
}
