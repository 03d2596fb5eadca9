// The collision engine: moves the first particle of the cascade by one collision step with its
// simultaneous partners, or by one free flight, and decides its end state.
#pragma once

#include <vector>

#include "base/List.h"
#include "base/RandomGenerator.h"
#include "base/Vector.h"
#include "config/Parameters.h"
#include "damage/DamageModel.h"
#include "engine/CollisionKinematics.h"
#include "physics/EDT.h"
#include "physics/Tables.h"
#include "species/Particle.h"

// Energy accounting of the engine, in eV times weight: lets tests close the energy balance of a
// cascade. Reset with Clear(); never used by the physics.
struct EnergyLedger {
  double electronic = 0.0;    // local + non-local losses charged
  double displacement = 0.0;  // displacement energies spent by recoils set in motion
  double deposited = 0.0;     // energies of struck atoms that stayed on their sites
  void Clear() { *this = EnergyLedger(); }
};

class Target {
 public:
  // A cell equal to NullVector becomes (5.431, 5.431, 5.431); the Ghi limit is stored plus the
  // length tolerance.
  void SetUp(const Vector& cellEdges, double interactionRadius, double ghiLimit,
             double thresholdEnergy, double sd2, double temperature);
  void SetCell(const Vector& cellEdges);
  void SetBeamAxis(const Vector& axis) { beamAxis = axis; }

  // Collision step of the first particle of `cascade` with the candidates; returns the number
  // of simultaneous partners, or -1 when no candidate was left.
  // `environment` made this step's partner search; it lists the atoms near the particle that
  // the step can feel (drawing them in the per-ion streams from the ion's generator).
  int Collision(List<Particle>& finished, List<Particle>& cascade, CollisionKinematics& kin,
                const EDT& density, const Layer& layer, Crystal& environment);
  // Free flight of the first particle of `cascade`.
  void IncrementPosition(List<Particle>& finished, List<Particle>& cascade, double front,
                         double back, const EDT& density);

  // Brings a site position back into the environment around the origin by whole cells.
  Vector Fold(const Vector& p) const;

  // True when the last Collision / IncrementPosition ended the particle it moved.
  bool lastEnded = false;

  std::vector<Particle> candidates;
  double R = 2.7155;
  double ghiLimit = 0.1;
  double threshold = 10.0;
  double sd2 = 0.25;
  double temperature = 0.0;
  std::vector<Particle> results;
  std::vector<Vector> recentHits;
  // The moving particle as it was before the step (its new state is written in place into the
  // front of the cascade).
  Particle projectile;
  Vector halfCell{2.7155, 2.7155, 2.7155};
  Vector cell{5.431, 5.431, 5.431};
  Vector beamAxis{1.0, 0.0, 0.0};
  EnergyLedger ledger;
  // Counters reset per implant set: atoms per collision step, and candidates dropped because
  // they were struck in the previous step.
  long double nSimSum = 0.0L;
  int simultaneousCount = 0;
  // The run's species and crystal axes, and its stopping tables shared by every copy of the
  // target; set by the driver before the first ion.
  const RunSetup* setup = nullptr;
  Tables* tables = nullptr;
  // The layer the moving particle is in (0-based) and its rs0, as the non-local stopping tables
  // are keyed.
  int layerIndex = 0;
  double rs0 = 1.8;
  // The per-ion random streams: the ion's generator, which draws where along each step its
  // non-local loss takes its one sample and which of the six samples of each leg the local loss
  // of each partner takes. Null in the run-wide stream, whose steps take the 30 fixed samples
  // and all six of each leg.
  RandomGenerator* sampleShifts = nullptr;
  // Receives the defects of every collision; set by the driver before the first ion.
  DamageModel* damage = nullptr;
  // When set, the defects are recorded here instead (a thread that follows ions apart from the
  // map); the driver charges them to the map in ion order.
  std::vector<DamageEvent>* damageEvents = nullptr;

 private:
  // `moving` is the front of the cascade, which each binary collision changes in place.
  int Phase1(CollisionKinematics& kin, CombinedStep& step, Particle& moving);
  void MakeRecoils(List<Particle>& cascade, double factor, const Layer& layer);
  void Makecollision(List<Particle>& finished, List<Particle>& cascade, Particle& moving,
                     double mass, const Vector& D, const Vector& newDir);
  void LateralStatistics(Particle& p, double dt) const;
  double NonLocalLoss(const EDT& density, double z1, double m1, const Vector& p, const Vector& d,
                      double ea, double eb, double l, double z2,
                      const std::vector<Vector>& nearAtoms);
  void ChargeDamage(const Vector& p, double d, char kind, double w) {
    if (damageEvents != nullptr) {
      damageEvents->push_back({p, d, w, kind});
    } else {
      damage->AddCollision(p, d, kind, w);
    }
  }
  std::vector<Vector> restPositions_;  // absolute rest positions of the candidates of a step
  std::vector<int> sampleIndices_;     // the drawn local-loss sample of each partner of a step
};
