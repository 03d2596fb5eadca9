// Screening function of one pair of atomic numbers, tabulated with its derivative on a fixed
// radial grid (0.005 Å steps, 1000 points) so that the trajectory integration and the local
// stopping never evaluate exponentials in their inner loops.
#pragma once

#include <string>

inline constexpr int kScreeningPoints = 1000;
inline constexpr double kScreeningStep = 0.005;  // Å

struct SSF {
  double phi[kScreeningPoints] = {};   // φ(r_i / a)
  double dphi[kScreeningPoints] = {};  // dφ/dr at r_i, 1/Å
  double a = 0.0;                      // screening length, Å

  // Fills the tables for (z1, z2) with screening code `code` (0 universal, 1 tabulated .dat,
  // 2 Thomas-Fermi, 3 Molière, 4 Lenz-Jensen, 5 Bohr, 6 tabulated .wopd; others universal).
  void Init(int z1, int z2, int code);

  // Linear interpolation on the grid; both values are 0 from 4.99 Å on (the cut-off).
  void Lookup(double r, double& phiOut, double& dphiOut) const {
    const double s = r / kScreeningStep;
    const int i = static_cast<int>(s);
    if (i > 997 || i < 0) {
      phiOut = 0.0;
      dphiOut = 0.0;
      return;
    }
    const double t = s - i;
    phiOut = phi[i] + (phi[i + 1] - phi[i]) * t;
    dphiOut = dphi[i] + (dphi[i + 1] - dphi[i]) * t;
  }
  double Phi(double r) const {
    const double s = r / kScreeningStep;
    const int i = static_cast<int>(s);
    if (i > 997 || i < 0) return 0.0;
    return phi[i] + (phi[i + 1] - phi[i]) * (s - i);
  }
};

// Screening length a = 0.4683766 / (z1^0.23 + z2^0.23), Å.
double ScreeningLength(int z1, int z2);
// File letter of a screening code: Z, S, T, M, L, B (codes 1 and 6 both S; unknown codes Z).
char ScreeningLetter(int code);
// "%cel%02d%02d.dat" with the letter of the pair's screening code.
std::string ScatteringTableName(int z1, int z2, int code);
