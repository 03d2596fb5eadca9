// One collision step in numbers: binary collisions looked up in the scattering tables, the
// combination of simultaneous partners by momentum balance, and the sharing of the energy
// between projectile, partners and electrons.
#pragma once

#include <memory>
#include <vector>

#include "base/Vector.h"
#include "physics/TBL.h"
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
  // the species masses.
  void Init(const RunSetup& setup);

  // One binary collision of the scratch projectile P with partner Q, both changed in place. Of
  // P only its energy, site position and impact parameter change: Target::Phase1 resets just
  // those between the partners of a step.
  void BinaryCollision(Particle& P, Particle& Q, double& first, double& extra1, double& extra2);
  // The same with the table outcome and the two masses given instead of looked up.
  void BinaryCollision(Particle& P, Particle& Q, const TableOutcome& t, double massP, double massQ,
                       double& first, double& extra1, double& extra2);

  double Mass(int species) const { return mass_[species]; }
  TBL& Tables() { return *tables_; }

  // Working values of the last binary collision.
  double energy = 0.0;
  double s = 0.0;
  double b = 0.0;
  Vector partnerPosition;
  Vector projectilePosition;
  Vector projectileDirection;
  Vector separation;
  int projectileSpecies = 0;
  int partnerSpecies = 0;
  double reserved = 0.0;

 private:
  void Geometry(const Particle& P, const Particle& Q);
  void ApplyOutcome(Particle& P, Particle& Q, const TableOutcome& t, double massP, double massQ,
                    double& first, double& extra1, double& extra2);
  // The scattering tables: copies of the kinematics (one per thread) share them.
  std::shared_ptr<TBL> tables_ = std::make_shared<TBL>();
  double mass_[11] = {};
};

// Selects the partners whose collision path coordinate (their Ghi) lies below the window
// Amin + width (widened by its relative tolerance); the others get species 0. Combines the
// colliding ones by momentum balance.
CombinedStep CombineSimultaneous(const Particle& projectile, std::vector<Particle>& partners,
                                 double first, double width);

// Projectile energy after the step, and the factor that scales the partners' energies, so that
// projectile, partners and electrons together receive exactly E.
void ShareEnergy(double E, double kept, double F, double loss, double& after, double& factor);
