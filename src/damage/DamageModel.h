// Accumulated three-dimensional damage: every collision adds defects near the struck atom
// (modified Kinchin-Pease estimate reduced by recombination), every ion's damage is merged into
// the accumulated map over the implantation window, and the map saturates at the amorphization
// density. The trajectory asks for the amorphized share to re-orient the lattice at random.
#pragma once

#include <string>
#include <vector>

#include "base/Vector.h"
#include "damage/DamageGrid.h"

// One target atom's share of a collision, as AddCollision takes it: recorded by a thread that
// follows an ion apart from the map and charged to the map later, in ion order.
struct DamageEvent {
  Vector p;
  double d = 0.0;
  double w = 0.0;
  char kind = 'I';
};

class DamageModel {
 public:
  DamageModel();

  // Start of implant set `setIndex` (counted from 0). `dose` is not used; `Na` is in atoms/Å³;
  // `previousDamageFile` is the bracketed text with its trailing blank (empty: none).
  void Initialize(double dose, double area, int level, double Rf, double KP, double NaPerA3,
                  double cutOff, double Ed, double winA, double winB, int setIndex,
                  const std::string& previousDamageFile);

  // One target atom taking part in a collision at target-frame position p: d is the deposited
  // energy (eV, already multiplied by the weight), kind 'B' for an atom that left its site, 'I'
  // for one that stayed; w is the statistical weight.
  void AddCollision(const Vector& p, double d, char kind, double w);
  // The same for recorded collisions, in their order.
  void AddCollisions(const std::vector<DamageEvent>& events);

  // End of one ion that entered at lateral coordinates (y0, z0): merges its damage into the
  // accumulated map and rewrites the damage file every 100 ions.
  void EndIon(double y0, double z0);

  // Accumulated defect density at p over the amorphization density; -1 in front of the surface
  // (so that a test "fraction > u" with u in [0, 1) fails) and 0 beyond the depth of the map.
  double Fraction(const Vector& p) const;

  // Writes the accumulated map to "<folder>/Target.damage3D.bin" (binary, little-endian).
  void WriteFile() const;
  // The result folder the map is written into.
  std::string folder;

  // Loads the accumulated map from a text damage file (five numbers per cell) and takes its
  // geometry from the last cell. Malformed files are refused before the map is touched.
  void ReadPreviousFile(const std::string& name);

  // Model state (public so that the run summary and tests can inspect it).
  double alpha = 0.0;  // loss coefficient, 1/(eV/Å)
  double beta = 0.0;   // defect yield, defects/Å³ per (eV/Å)
  DamageGrid G;        // accumulated defect density, 1/Å³
  DamageGrid S;        // share of the earlier damage that survives the current ion
  DamageGrid N;        // defect density created by the current ion, 1/Å³
  double area = 0.0;   // implantation area, Å²
  double winY = 0.0;   // window widths, Å
  double winZ = 0.0;
  // Lateral cells reached by any collision so far (empty while min > max); they only widen.
  int touchedYMin = kDamageNy;
  int touchedYMax = 0;
  int touchedZMin = kDamageNz;
  int touchedZMax = 0;
  double cutOffEnergy = 0.0;
  double displacementEnergy = 0.0;  // Ed, eV
  double recombinationFactor = 0.0;
  double kinchinPeaseConstant = 0.0;
  double amorphizationDensity = 0.0;  // Na, atoms/Å³
  int levelOfSimulation = 1;
  int ionCounter = 0;

 private:
  double inverseNa_ = 0.0;
  bool loadedMap_ = false;  // G was loaded from a previous damage file and keeps its geometry
};
