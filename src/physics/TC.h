// Scattering table of one ordered pair of species computed by integrating the classical
// two-body motion under the screened Coulomb potential, for every grid energy and impact
// parameter, and recording the asymptotic outcome of each collision.
#pragma once

#include <memory>
#include <string>

#include "base/Indexes.h"
#include "base/Vector.h"
#include "physics/SSF.h"

inline constexpr int N_PHI = 1;                    // azimuth bins of the collision frame
inline constexpr int N_THETA = 1;                  // polar bins
inline constexpr int N_ALPHA = 1;                  // third-angle bins
inline constexpr int nV = 7;                       // values per grid point
inline constexpr int kValuesPerEnergy = N_S * nV;  // 210

class TC {
 public:
  // Trajectories whose atoms have not separated after this many steps (possible only with an
  // attractive tabulated screening function) are stopped and their state is recorded as reached.
  long stepLimit = 10000000;

  // z as atomic numbers, w as masses in atomic mass units, count energies to hold (72).
  void Init(double z1, double z2, double w1, double w2, int count, int screeningCode);
  // Fills the results of energy index iE for all impact parameters; progress goes to stderr.
  void Compute(int iE);
  // Text form of the table: 200-byte header and one line of 7 values per grid point.
  void SAVE_ASCII(const std::string& path, int count) const;

  // Result v of (iE, iS), single precision as stored.
  float Result(int iE, int iS, int v) const {
    return results_[iE * kValuesPerEnergy + iS * nV + v];
  }

 private:
  // Integrates one collision at the current energy and impact parameter, writes out[0..6].
  void Collide(double energyJ, float* out);

  double z1_ = 0.0, z2_ = 0.0;
  double m1_ = 0.0, m2_ = 0.0;  // kg
  double p_ = 0.0;              // impact parameter, m
  double R_[3][3] = {};         // collision frame orientation
  double Rt_[3][3] = {};        // its transpose
  double kappa_ = 0.0;          // Z1·Z2·9e9·e², J·m
  int count_ = 0;
  std::unique_ptr<float[]> results_;
  SSF screening_;
};
