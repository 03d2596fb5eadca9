// Lattice sites and moving particles with their end states.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "base/Vector.h"

// What has become of a particle. The texts are printed in tables and messages.
enum ParticleStatus : int32_t {
  LATTICE_ATOM = 0,
  PROJECTILE = 1,
  VACANCY = 2,
  INTERSTITIAL = 3,
  SECONDARY_PROJ = 4,
  SPUTTERED = 5,
  BACK_SCATTERED = 6,
  IMPLANTED_ION = 7,
  OUTSIDE_ION = 8,
  ION_NOT_FOLLOWED = 9,
  NOT_FOLLOWED = 10,
  OUTSIDE_ATOM = 11,
  PHONON_EXCITED = 12,
};

// Text of a status value (0..12); "UNKNOWN" outside that range.
const char* StatusText(int status);

// One site of a crystal; also the first member of every particle.
struct LatticeSite {
  uint8_t species = 0;  // atom number on the site now (0 = none)
  uint8_t basis = 0;    // 0-based index of the basis site that produced it
  Vector position;      // environment frame, Å
  uint8_t speciesA = 0;
  uint8_t speciesB = 0;
  double fraction = 1.0;  // probability that the site holds species A

  LatticeSite() = default;
  LatticeSite(uint8_t a, uint8_t basisIndex, const Vector& pos, uint8_t b, double f)
      : species(a), basis(basisIndex), position(pos), speciesA(a), speciesB(b), fraction(f) {}
};

// "[species]\tR   ( x, y, z )\n"
void PrintLatticeSite(std::ostream& os, const LatticeSite& site);

struct Particle {
  LatticeSite site;
  Vector Abs;           // absolute position, crystal frame of the target, Å
  Vector Org;           // origin (rest position, position when struck, or entry point)
  Vector Dir = UnitX;   // unit direction of motion
  double Energy = 0.0;  // eV
  double Ghi = 0.1;     // path coordinate up to which no partner is accepted, Å
  double Impact = 0.0;  // impact parameter of the last collision, Å; 0 = never collided
  int32_t Status = LATTICE_ATOM;
  double CollisionExtra = 0.0;
  int16_t DepthSplits = 0;
  int16_t EnergySplits = 0;
  double Weight = 1.0;
  uint32_t Collisions = 0;
  uint32_t FreeFlights = 0;
  double Path = 0.0;  // Å
  double BirthTime = 0.0;
  double Time = 0.0;
  double LateralMean = 0.0;
  double LateralMax = 0.0;
};
