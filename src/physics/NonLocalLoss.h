// Non-local electronic energy loss of one flight step: the electron-gas stopping of the selected
// model integrated along the step through the electron density of the layer.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/Vector.h"
#include "physics/EDT.h"

class STP;

inline constexpr int kNonLocalSamples = 30;

// With the compact density copy (the per-ion random streams) the running energy along the step
// is worked out in two passes instead of one chain; each sample's stopping, and so the step's
// loss, stays within this fraction of the chain's.
inline constexpr double kTwoPassError = 2.3e-4;

// Energy (eV) lost to the electron gas along a step of length l from p in the unit direction d.
// The ion's energy falls from ea towards eb along the step (the energy it keeps after the nuclear
// collision), less the electronic loss of the samples already taken and, when z2 names a
// collision partner, less the screened Coulomb energy of the atoms at the target-frame positions
// `nearAtoms` (those the partner search found within 3 Å of the particle). The stopping is that of
// `stopping` in layer `layer` (0-based) with its rs0.
double NonLocalInelasticLoss(STP& stopping, int layer, double rs0, const EDT& edt, double z1,
                             double m1, Vector p, const Vector& d, double ea, double eb, double l,
                             double z2, const std::vector<Vector>& nearAtoms);

// The same loss from n samples (1 <= n <= kNonLocalSamples) at the distances (k + shift)·l/n,
// k = 0..n-1, from p, with shift in [0, 1). With shift drawn uniformly every sample point is
// uniform over its n-th of the step, so the loss is an unbiased estimate of the stopping
// integrated along the step; the 30 points at k·l/30 of the overload above are one fixed rule
// for the same integral.
double NonLocalInelasticLoss(STP& stopping, int layer, double rs0, const EDT& edt, double z1,
                             double m1, Vector p, const Vector& d, double ea, double eb, double l,
                             double z2, const std::vector<Vector>& nearAtoms, int n, double shift);

// The same loss from one sample at the distance shift·l from p (the overload above with n = 1,
// the density cell found directly instead of carried along the step): with shift drawn
// uniformly, an unbiased estimate of the stopping integrated along the step. The per-ion random
// streams take it, with one shift drawn per step. One step's estimate spreads widely (from under
// 1 % to over 40 % of its loss, the more for steps past the density peaks at the nuclei), but
// the ~1000 steps of an ion average it out: the spread it adds to an ion's non-local loss is
// about 2-3 eV at 10 keV (0.2-0.7 % of that loss; 4 samples: 0.5-0.6 eV), against a range
// straggling of some 200 Å, while a step's non-local loss takes about a third of the
// instructions it took with 4 samples.
double OneSampleNonLocalLoss(STP& stopping, int layer, double rs0, const EDT& edt, double z1,
                             double m1, const Vector& p, const Vector& d, double ea, double eb,
                             double l, double z2, const std::vector<Vector>& nearAtoms,
                             double shift);

// The one sample of a step of length l from p along d: its distance shift·l along the step, its
// point and its density cell, whose cache lines are asked for as soon as it is found, so that
// other work of the step can overlap with the read.
struct StepSample {
  double at = 0.0;
  Vector x;
  EDT::Cell cell;
};
StepSample LocateStepSample(const EDT& edt, const Vector& p, const Vector& d, double l,
                            double shift);

// The one-sample loss with the sample located beforehand (LocateStepSample with the same p, d,
// l and shift).
double OneSampleNonLocalLoss(STP& stopping, int layer, double rs0, const EDT& edt, double z1,
                             double m1, const Vector& p, const Vector& d, double ea, double eb,
                             double l, double z2, const std::vector<Vector>& nearAtoms,
                             double shift, const StepSample& sample);

// Universal screening function at the reduced distance x, read from its table on a 0.005 grid
// (zero from x = 4.99 on); the potential term of the running energy uses it.
double ReducedUniversalScreening(double x);

// Distance (Å) from a step beyond which an atom adds exactly nothing to the potential term of the
// non-local loss of a projectile z1 whose partner is z2: the screening function's table ends
// there (with a margin over the rounding of the sample points).
double ScreenedPotentialReach(double z1, double z2);

// Cube root of a positive normal x without a library call: an exponent-thirding first guess
// (within a few per cent) refined by two Halley steps, each of which cubes the relative error, to
// within 1e-14 of std::cbrt. The per-ion random streams use it for r_s.
inline double CubeRoot(double x) {
  double y = std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) / 3 + 0x2A9F7893782DA1CEull);
  for (int i = 0; i < 2; ++i) {
    const double y3 = y * y * y;
    y *= (y3 + 2.0 * x) / (2.0 * y3 + x);
  }
  return y;
}

// x^(-1/3) for a positive normal x without a division: with x = 2^(3q + r)·(1 + f), r in
// {0, 1, 2}, the factor (2^r·(1 + f))^(-1/3) is interpolated linearly in a table of 1024 steps
// of f (within 6e-8), scaled by 2^-q, and refined by one Newton step y·(4 - x·y³)/3, which
// squares the relative error: within 1e-14 of 1/std::cbrt(x) (tested). It makes r_s of the
// per-ion random streams' non-local loss; the step's chain waits on it, and it takes about half
// the latency of the division and the cube root.
double InverseCubeRoot(double x);
