#include "engine/CollisionKinematics.h"

#include <algorithm>
#include <cmath>

#include "config/Parameters.h"
#include "species/Atom.h"

namespace {
void ZeroSmall(Vector& v) {
  if (std::fabs(v.x) < kLengthTolerance) v.x = 0.0;
  if (std::fabs(v.y) < kLengthTolerance) v.y = 0.0;
  if (std::fabs(v.z) < kLengthTolerance) v.z = 0.0;
}
}  // namespace

void CollisionKinematics::Init(const RunSetup& setup) {
  int n = 0;
  for (const Atom& a : setup.atoms) {
    if (++n > 10) break;
    mass_[n] = a.W;
  }
  tables_->Init(setup);
}

void CollisionKinematics::ApplyOutcome(Particle& P, Particle& Q, const TableOutcome& t,
                                       double massP, double massQ, double& first, double& extra1,
                                       double& extra2) {
  const Vector& u = P.Dir;
  const double x2 = std::max(t.x2, kLengthTolerance);
  const double cosT = std::clamp(t.cosT2, -1.0, 1.0);
  const double sinT = std::sqrt(1.0 - cosT * cosT);
  const double A = s + t.x1;
  first = std::min(first, A);
  Vector r = u;
  if (b > 1e-7) r = (cosT - s * sinT / b) * u + (sinT / b) * separation;
  const double f = t.e2 / P.Energy;
  const double k = std::sqrt(f * massQ / massP);
  Vector q = k * r;
  ZeroSmall(q);
  Q.Energy = f;
  Q.Ghi = A;
  Q.Impact = b;
  Q.site.position += x2 * u;
  Q.Dir = q;
  Q.CollisionExtra = t.r1;
  P.Energy = t.e1;
  P.site.position += A * u;
  P.Impact = b;
  extra1 += t.r1;
  extra2 += t.r2;
}

void CollisionKinematics::Geometry(const Particle& P, const Particle& Q) {
  energy = P.Energy;
  projectilePosition = P.site.position;
  partnerPosition = Q.site.position;
  projectileDirection = P.Dir;
  projectileSpecies = P.site.species;
  partnerSpecies = Q.site.species;
  separation = partnerPosition - projectilePosition;
  s = Dot(separation, projectileDirection);
  // Rounding can make |d|² - s² slightly negative for a partner exactly on the path.
  b = std::sqrt(std::max(0.0, Dot(separation, separation) - s * s));
  if (s <= 0.0) s = 1e-5;
}

void CollisionKinematics::BinaryCollision(Particle& P, Particle& Q, const TableOutcome& t,
                                          double massP, double massQ, double& first, double& extra1,
                                          double& extra2) {
  Geometry(P, Q);
  reserved = t.r1;
  ApplyOutcome(P, Q, t, massP, massQ, first, extra1, extra2);
}

void CollisionKinematics::BinaryCollision(Particle& P, Particle& Q, double& first, double& extra1,
                                          double& extra2) {
  Geometry(P, Q);
  double out[7];
  tables_->Lookup(projectileSpecies, partnerSpecies, energy, b, out);
  const TableOutcome t{out[0], out[1], out[2], out[3], out[4], out[5], out[6]};
  reserved = t.r1;
  ApplyOutcome(P, Q, t, mass_[projectileSpecies], mass_[partnerSpecies], first, extra1, extra2);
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
  ZeroSmall(pp);
  out.kept = Dot(pp, pp);
  out.newDir = Unit(pp);
  out.D = (out.n > 0 ? amax : 0.0) * projectile.Dir;
  return out;
}

void ShareEnergy(double E, double kept, double F, double loss, double& after, double& factor) {
  const double e = 1.0 / (loss / E + kept + F);
  const double g = loss * e + F * E * e;
  if (g <= E) {
    after = E - g;
    factor = e;
  } else {
    after = 0.0;
    factor = e * E / g;
  }
}
