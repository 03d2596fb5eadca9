// One collision step in numbers: binary collisions looked up in the scattering tables, the
// combination of simultaneous partners by momentum balance, and the sharing of the energy
// between projectile, partners and electrons.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "base/Vector.h"
#include "physics/TBL.h"
#include "species/Atom.h"  // kMaxAtoms
#include "species/Particle.h"
#include "structure/Crystal.h"  // kLengthTolerance

// Outcome of one binary collision as read from a scattering table.
struct TableOutcome {
  double x1 = 0.0;     // Å, never positive
  double x2 = 0.0;     // Å
  double cosT2 = 0.0;  // cosine of the recoil angle
  double e1 = 0.0;     // projectile energy after, eV
  double e2 = 0.0;     // recoil energy, eV
  double r1 = 0.0;     // reserved
  double r2 = 0.0;     // reserved
};

// Result of combining the partners of one step.
struct CombinedStep {
  int n = 0;          // partners inside the simultaneity window
  double kept = 0.0;  // projectile energy fraction by momentum balance
  double F = 0.0;     // sum of the transferred fractions
  Vector newDir;      // projectile direction after the step
  Vector D;           // step displacement of the projectile
};

struct RunSetup;

class CollisionKinematics {
 public:
  // Loads the scattering tables of the species of `setup` (which outlives the tables) and caches
  // the species masses and atomic numbers.
  void Init(const RunSetup& setup);

  // One binary collision of the projectile P with partner Q, both changed in place. Of P only
  // its energy, site position and impact parameter change.
  [[gnu::always_inline]] void BinaryCollision(Particle& P, Particle& Q, double& first,
                                              double& extra1, double& extra2) {
    BinaryCollision(P, P, Q, first, extra1, extra2);
  }
  // The same for a projectile that meets Q as `before` is (which may be P itself): P receives
  // the energy, site position and impact parameter that `before` has after the collision.
  // Target::Phase1 gives every partner of a step the projectile as it was before the step.
  [[gnu::always_inline]] void BinaryCollision(const Particle& before, Particle& P, Particle& Q,
                                              double& first, double& extra1, double& extra2) {
    Geometry(before, Q);
    double out[7];
    tables_->Lookup(before.site.species, Q.site.species, energy, b, out);
    const TableOutcome t{out[0], out[1], out[2], out[3], out[4], out[5], out[6]};
    reserved = t.r1;
    ApplyOutcome(before, P, Q, t, mass_[before.site.species], mass_[Q.site.species], first, extra1,
                 extra2);
  }
  // The same with the table outcome and the two masses given instead of looked up.
  void BinaryCollision(Particle& P, Particle& Q, const TableOutcome& t, double massP, double massQ,
                       double& first, double& extra1, double& extra2);

  // Components below the length tolerance become 0.
  static void ZeroSmall(Vector& v) {
    if (std::fabs(v.x) < kLengthTolerance) v.x = 0.0;
    if (std::fabs(v.y) < kLengthTolerance) v.y = 0.0;
    if (std::fabs(v.z) < kLengthTolerance) v.z = 0.0;
  }

  double Mass(int species) const { return mass_[species]; }
  double AtomicNumber(int species) const { return z_[species]; }
  TBL& Tables() { return *tables_; }

  // Working values of the last binary collision: the projectile's energy, the partner's
  // separation from the projectile, its projection s on the path and the impact parameter b.
  double energy = 0.0;
  double s = 0.0;
  double b = 0.0;
  Vector separation;
  double reserved = 0.0;

 private:
  [[gnu::always_inline]] void Geometry(const Particle& P, const Particle& Q) {
    energy = P.Energy;
    separation = Q.site.position - P.site.position;
    s = Dot(separation, P.Dir);
    // Rounding can make |d|² - s² slightly negative for a partner exactly on the path.
    b = std::sqrt(std::max(0.0, Dot(separation, separation) - s * s));
    if (s <= 0.0) s = 1e-5;
  }
  // Reads of the projectile come from `before`, writes go to P (which may be `before`).
  [[gnu::always_inline]] void ApplyOutcome(const Particle& before, Particle& P, Particle& Q,
                                           const TableOutcome& t, double massP, double massQ,
                                           double& first, double& extra1, double& extra2) {
    const Vector& u = before.Dir;
    const double x2 = std::max(t.x2, kLengthTolerance);
    const double cosT = std::clamp(t.cosT2, -1.0, 1.0);
    const double sinT = std::sqrt(1.0 - cosT * cosT);
    const double A = s + t.x1;
    first = std::min(first, A);
    Vector r = u;
    if (b > 1e-7) r = (cosT - s * sinT / b) * u + (sinT / b) * separation;
    const double f = t.e2 / before.Energy;
    const double k = std::sqrt(f * massQ / massP);
    Vector q = k * r;
    ZeroSmall(q);
    const Vector moved = before.site.position + A * u;
    Q.Energy = f;
    Q.Ghi = A;
    Q.Impact = b;
    Q.site.position += x2 * u;
    Q.Dir = q;
    Q.CollisionExtra = t.r1;
    P.Energy = t.e1;
    P.site.position = moved;
    P.Impact = b;
    extra1 += t.r1;
    extra2 += t.r2;
  }
  // The scattering tables: copies of the kinematics (one per thread) share them.
  std::shared_ptr<TBL> tables_ = std::make_shared<TBL>();
  double mass_[kMaxAtoms + 1] = {};
  double z_[kMaxAtoms + 1] = {};
};

// Selects the partners whose collision path coordinate (their Ghi) lies below the window
// Amin + width (widened by its relative tolerance); the others get species 0. Combines the
// colliding ones by momentum balance.
CombinedStep CombineSimultaneous(const Particle& projectile, std::vector<Particle>& partners,
                                 double first, double width);

// Projectile energy after the step, and the factor that scales the partners' energies, so that
// projectile, partners and electrons together receive exactly E.
void ShareEnergy(double E, double kept, double F, double loss, double& after, double& factor);
