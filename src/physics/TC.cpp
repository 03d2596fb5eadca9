#include "physics/TC.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "config/Parameters.h"

namespace {

constexpr double kElementaryCharge = 1.60217733e-19;     // C, also J per eV
constexpr double kMassUnit = 1.672623e-27;               // kg per mass unit of the species list
constexpr double kCoulomb = 9e9;                         // 1/(4πε0), N·m²/C²
constexpr double kStartDistance = 3e-10;                 // projectile start, m before the target
constexpr double kSeparated = 1e-9;                      // stop once receding beyond 10 Å, m
constexpr double kStepLength = 1e-13;                    // projectile path per step at V0, m
constexpr double kGridPerMetre = 1e10 / kScreeningStep;  // radial grid points per metre

// Lower edges of the only angle bins of the collision frame: azimuth [0, 2π], polar [0, π],
// third angle [0, 0].
double PhiBinLow(int index) {
  assert(index >= 0 && index <= N_PHI - 1 && "Index>=0&&Index<=N_PHI-1");
  return 0.0 * index;
}
double ThetaBinLow(int index) {
  assert(index >= 0 && index <= N_THETA - 1 && "Index>=0&&Index<=N_THETA-1");
  return 0.0 * index;
}
double AlphaBinLow(int index) {
  assert(index >= 0 && index <= N_ALPHA - 1 && "Index>=0&&Index<=N_ALPHA-1");
  return 0.0 * index;
}

Vector Rows(const double m[3][3], const Vector& v) {
  return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
          m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
          m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Prints a progress text followed by as many backspaces, so that the next text overwrites it.
void Progress(const char* text) {
  std::string line(text);
  line.append(line.size(), '\b');
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void TC::Init(double z1, double z2, double w1, double w2, int count, int screeningCode) {
  assert(count >= 1 && count <= N_ENERGY);
  z1_ = z1;
  z2_ = z2;
  m1_ = w1 * kMassUnit;
  m2_ = w2 * kMassUnit;
  kappa_ = z1 * z2 * kCoulomb * kElementaryCharge * kElementaryCharge;
  const int iz1 = static_cast<int>(z1);
  const int iz2 = static_cast<int>(z2);
  screening_.Init(iz1, iz2, screeningCode);

  const long size = static_cast<long>(count) * kValuesPerEnergy;
  results_.reset(new (std::nothrow) float[size]);
  if (!results_) {
    Fail(ExitCode::kNoMemory, "\n# Error: TC::Init, Can not allocate " +
                                  std::to_string(size * sizeof(float)) + " bytes\n\n");
  }
  std::fill(results_.get(), results_.get() + size, 1.0f);
  count_ = count;
}

void TC::Compute(int iE) {
  assert(iE >= 0 && iE < count_);
  const auto start = std::chrono::steady_clock::now();
  const double energyJ = EnergyGrid[iE] * kElementaryCharge;

  const int iPhi = 0;
  const double phi = PhiBinLow(iPhi);
  const double theta = ThetaBinLow(0);
  const double alpha = AlphaBinLow(0);
  const double cp = std::cos(phi), sp = std::sin(phi);
  const double ct = std::cos(theta), st = std::sin(theta);
  const double ca = std::cos(alpha), sa = std::sin(alpha);
  const double R[3][3] = {{ca * ct * cp - sa * sp, cp * st, -sa * ct * cp - ca * sp},
                          {-ca * st, ct, sa * st},
                          {ca * ct * sp + sa * cp, sp * st, -sa * ct * sp + ca * cp}};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      R_[i][j] = R[i][j];
      Rt_[j][i] = R[i][j];
    }
  }

  for (int iS = 0; iS < N_S; ++iS) {
    p_ = ImpactGrid[iS] * 1e-10;
    Collide(energyJ, &results_[iE * kValuesPerEnergy + iS * nV]);
  }

  char text[96];
  std::snprintf(text, sizeof text, "(%3d:%3d) %lf seconds", iE, iPhi, Seconds(start));
  Progress(text);
  std::snprintf(text, sizeof text, "# Index %3d/%3d calculated in %.2lf seconds", iE, N_ENERGY - 1,
                Seconds(start));
  Progress(text);
}

void TC::Collide(double energyJ, float* out) {
  const double v0 = std::sqrt(2.0 * energyJ / m1_);
  const double dt = kStepLength / v0;  // 0.001 Å of the projectile's path at its initial speed
  const double halfDt = dt / 2.0;
  const double halfDt2 = dt * dt / 2.0;

  Vector r1 = Rows(Rt_, Vector(-kStartDistance, 0.0, p_));
  Vector r2 = NullVector;
  Vector v1 = v0 * Vector(R_[0][0], R_[0][1], R_[0][2]);
  Vector v2 = NullVector;
  Vector a1Prev = NullVector, a2Prev = NullVector;
  const double invM1 = 1.0 / m1_, invM2 = 1.0 / m2_;
  const double kappa = kappa_;
  const SSF& screening = screening_;
  double previous = 1e-8;
  long steps = 0;
  for (;;) {
    const Vector d = r1 - r2;
    const double rSquared = Dot(d, d);
    const double r = std::sqrt(rSquared);
    if (r > previous && r > kSeparated) break;
    if (!(r > 0.0) || ++steps > stepLimit) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "# Warning: TC, the atoms at E = %g eV, p = %g A %s: the state reached is "
                    "recorded\n",
                    energyJ / kElementaryCharge, p_ * 1e10,
                    r > 0.0 ? "did not separate within the step limit" : "fell onto each other");
      std::fputs(text, stderr);
      break;
    }
    previous = r;
    // 1/r from 1/r² so that the division runs alongside the square root; the screening lookup
    // of the radial grid with its index taken by a multiplication (cut-off beyond index 997).
    const double invR = r * (1.0 / rSquared);
    const double s = r * kGridPerMetre;
    const int i = static_cast<int>(s);
    double phi = 0.0;
    double dphi = 0.0;
    if (i <= kScreeningPoints - 3) {
      const double t = s - i;
      phi = screening.phi[i] + (screening.phi[i + 1] - screening.phi[i]) * t;
      dphi = screening.dphi[i] + (screening.dphi[i + 1] - screening.dphi[i]) * t;
    }
    const double force = kappa * invR * (dphi * 1e10 - phi * invR);  // dV/dr, N
    const Vector u = invR * d;
    const Vector a1 = (-force * invM1) * u;
    const Vector a2 = (force * invM2) * u;
    // Velocity Verlet: the velocity takes the mean of this step's and the previous step's
    // acceleration before it moves the atoms, so that each position step uses the velocity of
    // the current position. Moving first with the velocity of the step before lags the path by
    // one step and spoils energy conservation wherever the path bends within a few steps
    // (errors of tens of per cent in close collisions above 100 keV).
    v1 += halfDt * (a1 + a1Prev);
    v2 += halfDt * (a2 + a2Prev);
    r1 += dt * v1 + halfDt2 * a1;
    r2 += dt * v2 + halfDt2 * a2;
    a1Prev = a1;
    a2Prev = a2;
  }

  // Asymptotic outcome in the collision frame.
  const Vector p1 = Rows(R_, r1), p2 = Rows(R_, r2);
  const Vector w1 = Rows(R_, v1), w2 = Rows(R_, v2);
  const double speed1 = Norm(w1), speed2 = Norm(w2);
  const double e1 = 0.5 * m1_ * Dot(w1, w1) / kElementaryCharge;
  const double e2 = 0.5 * m2_ * Dot(w2, w2) / kElementaryCharge;
  const double cos2 = w2.x / std::max(speed2, 1e-5);

  // Where the projectile's outgoing line meets its incoming line z = p.
  const double cx = std::clamp(w1.x / std::max(speed1, 1e-5), -1.0, 1.0);
  const double t = std::tan(std::acos(cx));
  const double rho1 = std::sqrt(p1.y * p1.y + p1.z * p1.z);
  const double x1 = std::fabs(t) <= 1e-10 ? 0.0 : p1.x - (rho1 - p_) / t;

  // Where the recoil's outgoing line meets the incident axis through the target's start.
  double k;
  if (std::fabs(w2.x) >= 1e-10) {
    k = w2.z / w2.x;
  } else {
    k = w2.z > 0.0 ? 1e30 : -1e30;
  }
  const double x2 = std::fabs(k) <= 1e-10 ? p2.x : p2.x - p2.z / k;

  out[0] = static_cast<float>(x1 * 1e10);
  out[1] = static_cast<float>(x2 * 1e10);
  out[2] = static_cast<float>(cos2);
  out[3] = static_cast<float>(e1);
  out[4] = static_cast<float>(e2);
  out[5] = 0.0f;
  out[6] = 0.0f;
}

void TC::SAVE_ASCII(const std::string& path, int count) const {
  assert(count >= 0 && count <= count_);
  char header[200];
  std::fill(header, header + 199, '%');
  header[199] = '\n';
  std::snprintf(header, sizeof header, "nE=%2d,nS=%2d,nV=%1d", N_ENERGY, N_S, nV);

  std::string text(header, sizeof header);
  text.reserve(sizeof header + static_cast<size_t>(count) * N_S * (nV * 16 + 1));
  char line[512];  // room for seven values of any magnitude
  for (int iE = 0; iE < count; ++iE) {
    for (int iS = 0; iS < N_S; ++iS) {
      const float* v = &results_[iE * kValuesPerEnergy + iS * nV];
      const int n =
          std::snprintf(line, sizeof line, "%15.6f %15.6f %15.6f %15.6f %15.6f %15.6f %15.6f\n",
                        v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
      text.append(line, n);
    }
  }
  if (!WriteFileAtomic(path, text)) {
    Fail(ExitCode::kCannotOpen, "# Error: TC::SAVE_ASCII, Can't open file " + path + "\n");
  }
}
