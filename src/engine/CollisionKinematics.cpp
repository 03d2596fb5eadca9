/*
 * Out-of-line collision arithmetic: Init caches species data and loads the tables, a
 * BinaryCollision overload applies a supplied outcome, CombineSimultaneous merges partners and
 * ShareEnergy splits the energy.
 */
#include "engine/CollisionKinematics.h"

#include <algorithm>
#include <cmath>

#include "config/Parameters.h"
#include "species/Atom.h"

void CollisionKinematics::Init(const RunSetup& setup) {
  int n = 0;
  for (const Atom& a : setup.atoms) {
    // Species are numbered from 1, so slot 0 stays 0, and atoms beyond kMaxAtoms are ignored.
    if (++n > kMaxAtoms) break;
    mass_[n] = a.W;
    z_[n] = a.Z;
  }
  tables_->Init(setup);
}

void CollisionKinematics::BinaryCollision(Particle& P, Particle& Q, const TableOutcome& t,
                                          double massP, double massQ, double& first, double& extra1,
                                          double& extra2) {
  Geometry(P, Q);
  reserved = t.r1;
  ApplyOutcome(P, P, Q, t, massP, massQ, first, extra1, extra2);
}

CombinedStep CombineSimultaneous(const Particle& projectile, std::vector<Particle>& partners,
                                 double first, double width) {
  double w = first + width;
  w += std::fabs(w * kLengthTolerance);
  CombinedStep out;
  Vector Q;
  double amax = -1e30;
  for (Particle& p : partners) {
    if (p.Ghi < w) {
      ++out.n;
      out.F += p.Energy;
      Q += p.Dir;
      amax = std::max(amax, p.Ghi);
    } else {
      p.site.species = 0;
    }
  }
  Vector pp = projectile.Dir - Q;
  CollisionKinematics::ZeroSmall(pp);
  out.kept = Dot(pp, pp);
  out.newDir = Unit(pp);
  // With no partner inside the window, D is zero.
  out.D = (out.n > 0 ? amax : 0.0) * projectile.Dir;
  return out;
}

void ShareEnergy(double E, double kept, double F, double loss, double& after, double& factor) {
  const double e = 1.0 / (loss / E + kept + F);
  const double g = loss * e + F * E * e;
  // For example, E 100, loss 20, kept 0.5 and F 0.3 give e = 1 and g = 50, so after = 50 and
  // factor = 1.
  if (g <= E) {
    after = E - g;
    factor = e;
  } else {
    after = 0.0;
    factor = e * E / g;
  }
}
