#include "engine/Target.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "base/Error.h"
#include "base/Matrix3.h"
#include "damage/DamageModel.h"
#include "physics/Inel.h"
#include "physics/NonLocalLoss.h"
#include "species/Atom.h"

namespace {
constexpr double kTimeFactor = 7.21958e-15;  // s: 1 Å at the speed of 1 eV / 1 amu

// Squared distance (Å²) below which two absolute rest positions belong to the same lattice atom.
// A struck atom's rest position is rebuilt at the next step from the particle's new position and
// its environment frame, and the two routes round differently (by about 1e-12 Å at the depths of
// a run), while distinct atoms stand at least an ångström apart. Compared for exact equality, more
// than half of the atoms just struck were met again at the next step: a channeled ion hit the
// same row atom two or three times in a row, with as many deflections and energy losses.
constexpr double kSameAtomDistance2 = 1e-12;  // (1e-6 Å)²

bool SameAtom(const Vector& a, const Vector& b) {
  const Vector d = a - b;
  return Dot(d, d) <= kSameAtomDistance2;
}

double FoldComponent(double x, double c) {
  // Shift by whole cells so that the component lands in [-c/2, c/2). The counts stay in doubles
  // (exact below 2^53, the same as integer arithmetic there) so that a position that a damaged
  // input made enormous or NaN never meets an undefined conversion to an integer.
  // Within a cell of the origin the count is 0 or ±1 (the quotient below rounds to below 1,
  // within [1, 2] beyond): the same values without the divisions and the rounding calls.
  const double magnitude = std::fabs(x);
  if (magnitude < 0.5 * c) return x;
  if (magnitude < c) return x > 0.0 ? x - c : x + c;
  const double n = std::trunc(x / (0.5 * c));
  const double cells = std::trunc((n + (n > 0.0) - (n < 0.0)) / 2.0);
  return x - cells * c;
}

void ReportWrongStatus(const char* where, int status) {
  std::cerr << where << StatusText(status) << " " << status << "\n";
}
}  // namespace

void Target::SetUp(const Vector& cellEdges, double interactionRadius, double ghi,
                   double thresholdEnergy, double width, double temp) {
  SetCell(cellEdges);
  R = interactionRadius;
  ghiLimit = ghi + kLengthTolerance;
  threshold = thresholdEnergy;
  sd2 = width;
  temperature = temp;
}

void Target::SetCell(const Vector& cellEdges) {
  cell = cellEdges == NullVector ? Vector{5.431, 5.431, 5.431} : cellEdges;
  halfCell = 0.5 * cell;
}

Vector Target::Fold(const Vector& p) const {
  return {FoldComponent(p.x, cell.x), FoldComponent(p.y, cell.y), FoldComponent(p.z, cell.z)};
}

double Target::NonLocalLoss(const EDT& density, double z1, double m1, const Vector& p,
                            const Vector& d, double ea, double eb, double l, double z2,
                            const std::vector<Vector>& nearAtoms) {
  if (sampleShifts == nullptr) {
    return NonLocalInelasticLoss(tables->stopping, layerIndex, rs0, density, z1, m1, p, d, ea, eb,
                                 l, z2, nearAtoms);
  }
  return OneSampleNonLocalLoss(tables->stopping, layerIndex, rs0, density, z1, m1, p, d, ea, eb, l,
                               z2, nearAtoms, sampleShifts->Uniform());
}

void Target::LateralStatistics(Particle& p, double dt) const {
  const Vector v = p.Abs - p.Org;
  const double rho = Norm(v - Dot(v, beamAxis) * beamAxis);
  if (p.Time != p.BirthTime) {
    const double T = p.Time - p.BirthTime;
    p.LateralMean = ((T - dt) * p.LateralMean + rho * p.Weight * dt) / T;
    if (rho > p.LateralMax) p.LateralMax = rho;
  }
}

int Target::Phase1(CollisionKinematics& kin, CombinedStep& step, Particle& moving) {
  const Vector O = projectile.Abs - projectile.site.position;
  if (!recentHits.empty()) {
    size_t kept = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const Vector rest = candidates[i].Org + O;
      bool struck = false;
      for (const Vector& h : recentHits) {
        if (SameAtom(h, rest)) {
          struck = true;
          break;
        }
      }
      if (struck) {
        ++simultaneousCount;
      } else {
        if (kept != i) candidates[kept] = candidates[i];
        ++kept;
      }
    }
    candidates.resize(kept);
    if (candidates.empty()) return 0;
  }
  double first = 1e10;
  double extra1 = 0.0;
  double extra2 = 0.0;
  restPositions_.clear();
  // Every partner meets the projectile as it was before the step; the moving particle receives
  // the energy, site position and impact parameter of each collision in turn (the last one's
  // stay). The candidates become the step's partners in place and then change places with the
  // (empty) results.
  for (Particle& q : candidates) {
    restPositions_.push_back(q.Org + O);
    q.Org = q.site.position + O;
    kin.BinaryCollision(projectile, moving, q, first, extra1, extra2);
    q.Abs = q.site.position + O;
  }
  results.clear();
  results.swap(candidates);
  recentHits.clear();
  if (results.empty()) Fail(ExitCode::kNoPartners, "# Error: Target::Phase1, No targets atoms\n");
  step = CombineSimultaneous(projectile, results, first, sd2);
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].site.species != 0) recentHits.push_back(restPositions_[i]);
  }
  return step.n;
}

int Target::Collision(List<Particle>& finished, List<Particle>& cascade, CollisionKinematics& kin,
                      const EDT& density, const Layer& layer, Crystal& environment) {
  lastEnded = false;
  Particle& moving = cascade.Front();
  projectile = moving;
  CombinedStep step;
  const int n = Phase1(kin, step, moving);
  if (n == 0) return -1;
  nSimSum += n;

  // Electronic loss of the step: local loss at every colliding partner plus the non-local loss
  // along the displacement.
  const double L = Norm(step.D);
  const Vector uhat = Unit(step.D);
  const double E = projectile.Energy;
  const double Eafter = E * step.kept;
  const int ion = projectile.site.species;
  const double Z1 = kin.AtomicNumber(ion);
  const double M1 = kin.Mass(ion);
  double loss = 0.0;
  int firstPartnerZ = 0;
  if (sampleShifts == nullptr) {
    for (const Particle& r : results) {
      if (r.site.species == 0) continue;
      const double Z2 = kin.AtomicNumber(r.site.species);
      if (firstPartnerZ == 0) firstPartnerZ = static_cast<int>(Z2);
      loss += LocalInelasticLoss(tables->local, Z1, M1, projectile.Abs, uhat, E, Eafter, L, Z2,
                                 r.Org, r.Abs, r.Dir, step.newDir);
    }
    loss += NonLocalLoss(density, Z1, M1, projectile.Abs, uhat, E, Eafter, L, firstPartnerZ,
                         environment.NearAtoms());
  } else {
    // The per-ion streams: each partner's local loss from one drawn sample of each leg, then the
    // non-local loss from one sample at a drawn point. Everything is drawn first, so that the
    // density read of the non-local sample overlaps with the local losses.
    sampleIndices_.clear();
    for (const Particle& r : results) {
      if (r.site.species == 0) continue;
      sampleIndices_.push_back(std::min(static_cast<int>(6.0 * sampleShifts->Uniform()), 5));
    }
    const double shift = sampleShifts->Uniform();
    const StepSample sample = LocateStepSample(density, projectile.Abs, uhat, L, shift);
    size_t n = 0;
    for (const Particle& r : results) {
      if (r.site.species == 0) continue;
      const double Z2 = kin.AtomicNumber(r.site.species);
      if (firstPartnerZ == 0) firstPartnerZ = static_cast<int>(Z2);
      loss += OneSampleLocalLoss(tables->local, Z1, M1, projectile.Abs, uhat, E, Eafter, L, Z2,
                                 r.Org, r.Abs, r.Dir, step.newDir, sampleIndices_[n++]);
    }
    // Only the near atoms the step can feel are drawn, now that its partner is known.
    const std::vector<Vector>& nearAtoms = environment.NearAtomsAlong(
        Dot(step.D, projectile.Dir), ScreenedPotentialReach(Z1, firstPartnerZ), *sampleShifts);
    loss +=
        OneSampleNonLocalLoss(tables->stopping, layerIndex, rs0, density, Z1, M1, projectile.Abs,
                              uhat, E, Eafter, L, firstPartnerZ, nearAtoms, shift, sample);
  }

  double after = 0.0;
  double factor = 0.0;
  ShareEnergy(E, step.kept, step.F, loss, after, factor);
  moving.Energy = after;
  ledger.electronic += loss * factor * projectile.Weight;
  MakeRecoils(cascade, factor, layer);
  Makecollision(finished, cascade, moving, M1, step.D, step.newDir);
  results.clear();
  return n;
}

void Target::MakeRecoils(List<Particle>& cascade, double factor, const Layer& layer) {
  const Vector p = setup->axes.Apply(projectile.Abs);
  for (Particle& r : results) {
    if (r.site.species == 0) continue;
    r.Energy = projectile.Energy * factor * r.Energy;
    r.Dir = Unit(r.Dir);
    const BasisSite* site = nullptr;
    int index = 0;
    for (const BasisSite& b : layer.Basis) {
      if (index++ == r.site.basis) {
        site = &b;
        break;
      }
    }
    const double w =
        site == nullptr ? 0.0 : (r.site.species == r.site.speciesA ? site->energyA : site->energyB);
    if (r.Energy > threshold + w) {
      r.site.position = Fold(r.site.position);
      r.Energy -= w;
      r.Ghi = ghiLimit;
      r.Status = SECONDARY_PROJ;
      r.Weight = projectile.Weight;
      r.BirthTime = r.Time = projectile.Time;
      r.LateralMean = r.LateralMax = 0.0;
      ChargeDamage(p, (w + r.Energy) * r.Weight, 'B', projectile.Weight);
      ledger.displacement += w * projectile.Weight;
      cascade.Add(r);
    } else {
      ChargeDamage(p, r.Energy * projectile.Weight, 'I', projectile.Weight);
      ledger.deposited += r.Energy * projectile.Weight;
    }
  }
}

void Target::Makecollision(List<Particle>& finished, List<Particle>& cascade, Particle& moving,
                           double mass, const Vector& D, const Vector& newDir) {
  const Vector u = projectile.Dir;
  const double g = Dot(D, u);
  double extra = g < projectile.Ghi ? Dot(u, newDir) * (projectile.Ghi - g) : 0.0;
  if (extra < 0.0) extra = 0.0;
  moving.Dir = newDir;
  moving.site.position = Fold(projectile.site.position + D);
  moving.Abs = projectile.Abs + D;
  double m = -2.0;
  for (const Particle& r : results) {
    if (r.site.species == 0) continue;
    const double proj = Dot(r.Org - moving.Abs, newDir);
    if (proj > m) m = proj;
  }
  moving.Ghi = (m > ghiLimit ? m : ghiLimit) + extra;
  moving.FreeFlights = 0;
  moving.Collisions += 1;
  const double length = Norm(D);
  moving.Path += length;
  if (std::isnan(projectile.Energy)) {
    projectile.Energy = 0.0;
    moving.Energy = 0.0;
  }
  double dt = 0.0;
  if (projectile.Energy > 0.0) {
    dt = length / std::sqrt(projectile.Energy / mass) * kTimeFactor;
    moving.Time += dt;
  }
  LateralStatistics(moving, dt);
  if (threshold < moving.Energy) return;
  if (moving.Status == PROJECTILE) {
    moving.Status = IMPLANTED_ION;
  } else if (moving.Status == SECONDARY_PROJ) {
    moving.Status = INTERSTITIAL;
  } else {
    ReportWrongStatus("# Error: Target::Makecollision, Wrong status ", moving.Status);
  }
  finished.Add(moving);
  cascade.Delete(1);
  lastEnded = true;
}

void Target::IncrementPosition(List<Particle>& finished, List<Particle>& cascade, double front,
                               double back, const EDT& density) {
  lastEnded = false;
  Particle& P = cascade.Front();
  const double L = P.Ghi > ghiLimit ? P.Ghi : ghiLimit;
  // The next partner search starts again right in front of the new position: the flight's
  // length, measured from the old one, would skip every atom up to L ahead.
  P.Ghi = ghiLimit;
  const Vector D = L * P.Dir;
  P.Abs += D;
  P.site.position = Fold(P.site.position + D);
  P.FreeFlights += 1;
  const double length = Norm(D);
  P.Path += length;
  if (std::isnan(P.Energy)) P.Energy = 0.0;
  const Atom& atom = setup->AtomByNumber(P.site.species);
  double dt = 0.0;
  if (P.Energy > 0.0) {
    dt = length / std::sqrt(P.Energy / atom.W) * kTimeFactor;
    P.Time += dt;
  }
  LateralStatistics(P, dt);
  const double depth = setup->axes.RowDot(0, P.Abs);
  if (depth < front - R && P.Impact != 0.0) {
    if (P.Status == PROJECTILE) {
      P.Status = BACK_SCATTERED;
    } else if (P.Status == SECONDARY_PROJ) {
      P.Status = SPUTTERED;
    } else {
      ReportWrongStatus("# Error: Target::IncrementPosition1, Wrong status ", P.Status);
    }
  } else if (depth > back + R) {
    if (P.Status == PROJECTILE) {
      P.Status = OUTSIDE_ION;
    } else if (P.Status == SECONDARY_PROJ) {
      P.Status = OUTSIDE_ATOM;
    } else {
      ReportWrongStatus("Error: Target::IncrementPosition2, Wrong status ", P.Status);
    }
  } else {
    const double loss = NonLocalLoss(density, atom.Z, atom.W, P.Abs - D, Unit(D), P.Energy,
                                     P.Energy, length, 0.0, {});
    P.Energy -= loss;
    ledger.electronic += loss * P.Weight;
    if (threshold < P.Energy) return;
    if (P.Status == PROJECTILE) {
      P.Status = IMPLANTED_ION;
    } else if (P.Status == SECONDARY_PROJ) {
      P.Status = INTERSTITIAL;
    } else {
      ReportWrongStatus("# Error: Target::IncrementPosition, Wrong status ", P.Status);
    }
  }
  finished.Add(P);
  cascade.Delete(1);
  lastEnded = true;
}
