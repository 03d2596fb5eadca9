// Local (Firsov) electronic stopping. Electrons crossing the plane that divides two colliding
// atoms carry momentum from one to the other; the energy lost at separation s is a coefficient
// K(s), obtained from the universal screening function of the pair, times a velocity factor.
// K(s) is tabulated per pair of atomic numbers and cached on disk as raw binary.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/Vector.h"
#include "physics/SSF.h"

inline constexpr int kInelMaxZ = 60;         // pair tables for atomic numbers 1..59
inline constexpr int kInelPoints = 1000;     // entries per pair table
inline constexpr double kInelStep = 0.015;   // Å between entries (generated from 0.001 Å on)
inline constexpr double kInelStart = 0.001;  // Å, separation of entry 0

class Inel {
 public:
  Inel() = default;
  Inel(const Inel&) = delete;
  Inel& operator=(const Inel&) = delete;

  // The table of a pair, for the lookups of one collision: its atomic numbers, larger first.
  struct Pair {
    const double* table;
    int zmax, zmin;
  };
  // The pair (z1, z2), in any order; the integer parts of z1 and z2 select the table, which is
  // read or generated on first use.
  Pair PairOf(double z1, double z2) {
    const double hi = z1 > z2 ? z1 : z2;
    const double lo = z1 > z2 ? z2 : z1;
    if (!(lo >= 1.0 && hi < kInelMaxZ)) RefusePair(z1, z2);
    const int zmax = static_cast<int>(hi);
    const int zmin = static_cast<int>(lo);
    const double* t = view_[zmax][zmin].load(std::memory_order_acquire);
    if (t == nullptr) t = Load(zmax, zmin);
    return {t, zmax, zmin};
  }

  // Firsov coefficient K at separation d (Å) of a pair. Beyond the last table interval K is
  // computed directly.
  double FFF(const Pair& pair, double d) {
    const double s = d / kInelStep;
    if (s >= 0.0 && s < kInelPoints - 1) {
      const int k = static_cast<int>(s);
      const double* t = pair.table;
      return t[k] + (t[k + 1] - t[k]) * (d * 1000.0 / 15.0 - k);
    }
    return Direct(d, pair.zmax, pair.zmin);
  }
  // The same for the pair (z1, z2).
  double FFF(double d, double z1, double z2) { return FFF(PairOf(z1, z2), d); }

  // K(s) of the pair computed from the integrals (what FFF returns beyond its table and what the
  // table entry k holds at s = 0.001 + 0.015 k).
  double Direct(double s, int z1, int z2);

  bool Loaded(int z1, int z2) const {
    return view_[z1 > z2 ? z1 : z2][z1 > z2 ? z2 : z1].load(std::memory_order_acquire) != nullptr;
  }

  // "InelLocal_%02d_%02d.dat" in the table directory, smaller atomic number first.
  static std::string TablePath(int z1, int z2);

  // Escape sequences in the messages on standard error.
  bool errorColours = true;

 private:
  [[noreturn]] static void RefusePair(double z1, double z2);
  void UseScreeningOf(int zmax, int zmin);
  double Integral(double x0) const;
  double Firsov(double s, int zmax, int zmin) const;
  const double* Load(int zmax, int zmin);

  std::array<std::array<std::unique_ptr<double[]>, kInelMaxZ>, kInelMaxZ> tables_;  // [Zmax][Zmin]
  // The tables as FFF reads them: filled once, then read by every thread without a lock. The
  // mutex guards the filling and the screening state of the direct evaluation.
  std::atomic<const double*> view_[kInelMaxZ][kInelMaxZ]{};
  std::mutex mutex_;
  SSF screening_;                 // universal screening of the pair used last
  double screeningLength_ = 0.0;  // Å, of that pair
  int screenedZmax_ = 0;
  int screenedZmin_ = 0;
};

// Weight of the Firsov loss in the local loss of a collision. The integral of K(s) along a
// straight path gives about half of Firsov's loss for a whole collision (B on Si at 20 keV:
// 3.9 eV against 8.0 eV at 1.36 A, 8.9 against 17 eV at 1 A), so weight 2 is Firsov's full
// value. The weight and the non-local loss's default rs0 share the random stopping between the
// part bound to collisions and the part bound to the path, and with it fix how much less a
// channeled ion, which keeps away from the atoms, loses than a random one. 2.3: with 2 the
// random stopping had been right while an atom struck in one step was often struck again in the
// next; met once, as it should be, the collisions give that stopping back with 15 % more local
// loss at the same rs0 (B in amorphous Si at 10 and 30 keV within 1 % of its former mean depth).
// Taken back through rs0 instead (2.35), the same random stopping left the channeled ions of
// B 20 keV along [001] Si stopping 10 % short of the measured channeling edge.
inline constexpr double kLocalLossWeight = 2.3;

// Local electronic energy loss (eV) of one collision, integrated along the incoming leg (from P
// in direction din, energy falling from ea to eb, the target atom moving from q to qEnd) and the
// outgoing leg (direction dout at energy ea, the target atom moving along w, or resting when w is
// zero), six samples of length l/6 on each leg, with the coefficients of `tables`.
// chainedFactors works out the velocity factors of the incoming leg with two exponentials instead
// of one per sample: the same up to rounding (the per-ion random streams take one sample per leg
// instead, below).
double LocalInelasticLoss(Inel& tables, double z1, double m1, Vector p, const Vector& din,
                          double ea, double eb, double l, double z2, Vector q, const Vector& qEnd,
                          const Vector& w, const Vector& dout, bool chainedFactors = false);

// The same loss from sample j (0..5) of each leg alone, weighted six times: with j drawn
// uniformly, an unbiased estimate of the six-sample loss above (the mean over the six values of
// j is that loss, up to rounding: its velocity factors take the exponential of
// ExpOfNonPositive).
double OneSampleLocalLoss(Inel& tables, double z1, double m1, const Vector& p, const Vector& din,
                          double ea, double eb, double l, double z2, const Vector& q,
                          const Vector& qEnd, const Vector& w, const Vector& dout, int j);

// exp(x) without a library call for x in [-700, 0] (std::exp elsewhere): a table of 2^(j/64)
// and a polynomial, within 1e-15 of std::exp (relative, tested). It takes about half the
// instructions of the library's.
double ExpOfNonPositive(double x);
