/*
 * Builds a thermal table: standard-normal quantiles from a rational approximation, then each
 * atom's Debye-model vibration amplitude at the given temperature, kept on the atom and in the
 * table.
 */
#include "species/Thermal.h"

#include <cassert>
#include <cmath>
#include <cstdlib>

namespace {
// B_2k / ((2k + 1) (2k)!) for k = 1..10: the small-x series of the Debye integral.
constexpr double kDebyeSeries[10] = {
    2.777777777777778e-02, -2.777777777777778e-04, 4.724111866969009e-06, -9.185773074661963e-08,
    1.897886998897100e-09, -4.064761645144226e-11, 8.921691020456452e-13, -1.993929586072108e-14,
    4.518980029619918e-16, -1.035651761218247e-17,
};

// (1/x^2) * integral_0^x t/(e^t - 1) dt + 1/4 (zero-point motion included).
double DebyeFactor(double x) {
  // Up to 2.16 a power series in x is used; above it, π²/(6x²) + 1/4 less an exponential sum.
  if (x <= 2.16) {
    double d = 1.0 / x;
    double power = x;
    const double x2 = x * x;
    for (int k = 0; k < 10; ++k) {
      d += kDebyeSeries[k] * power;
      power *= x2;
    }
    return d;
  }
  constexpr double kPi2 = 9.869604401089358;
  double d = kPi2 / (6.0 * x * x) + 0.25;
  for (int k = 1; k <= 10; ++k) {
    // The first term is always taken; later ones stop once kx passes 160.
    if (k > 1 && k * x > 160.0) break;
    const double kx = k * x;
    d -= std::exp(-kx) * (1.0 / kx + 1.0) / kx;
  }
  return d;
}
}  // namespace

void ThermalSetUp(double* table, List<Atom>& atoms, double temperature) {
  table[0] = 0.0;
  double p = 0.5;
  for (int i = 1; i < kThermalTableSize; ++i) {
    // As p falls below 0.5, t and the quantile rise, so the entries grow with i.
    p -= 0.000244081034903588;
    const double t = std::sqrt(-2.0 * std::log(p));
    table[i] = t - (2.515517 + 0.802853 * t + 0.010328 * t * t) /
                       (1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
  }
  assert(atoms.NumberOfElements() > 0 && "Atoms.NumberOfElements() > 0");
  int n = 0;
  for (Atom& atom : atoms) {
    ++n;
    const double theta = atom.TDebye;
    // A zero, negative or NaN Debye temperature leaves the atom's amplitude untouched.
    if (!(theta > 0.0)) continue;
    double d;
    if (temperature < 0.0) {
      d = 0.0;
    } else if (temperature == 0.0) {
      d = 0.25;
    } else {
      d = DebyeFactor(theta / temperature);
    }
    const double amplitude = 12.063464 * std::sqrt(d / (theta * atom.W));
    atom.TAmp = amplitude;
    // n counts atoms in list order, skipped ones included; only 1..10 have table slots.
    if (n <= 10) table[kThermalTableSize + n] = amplitude;
  }
}
