// The lattice of one layer: the generated block of sites, the neighbour environment of the first
// basis site (the working environment in which collision partners are searched), the cell
// figures and the superposed atomic electron density of the cell.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/Matrix3.h"
#include "base/RandomGenerator.h"
#include "base/Vector.h"
#include "base/WideLanes.h"
#include "config/Parameters.h"
#include "physics/EDT.h"
#include "physics/EDT1D.h"
#include "species/Atom.h"
#include "species/Particle.h"

inline constexpr double kLengthTolerance = 1.0862e-5;  // Å
inline constexpr int kMaxCrystalBasis = 30;
inline constexpr int kIadsPoints = 112;  // grid points per cell edge of the IADS table

class Crystal {
 public:
  // A zero lattice vector stands for 5.431 Å along every edge.
  Crystal(double m, double r, const Vector& latticeParameters, double ghiLimit,
          double simultaneousDistance);
  Crystal(Crystal&&) noexcept = default;
  Crystal& operator=(Crystal&&) noexcept = default;
  // A copy is a working environment of its own that shares the density table.
  Crystal(const Crystal&) = default;
  Crystal& operator=(const Crystal&) = default;

  // Empty text when the cell can be built; otherwise the reason, for an error message.
  static std::string CellProblem(double a, double b, double c, double alpha, double beta,
                                 double gamma);

  // Appends the sites of one basis site (fractional position) over the whole block.
  void MakeIt1(const Vector& position, int latticeType, int speciesA, int speciesB,
               double fraction);
  // Converts the block to Cartesian Å and computes the cell figures; returns the number of sites.
  int MakeCell(double a, double b, double c, double alpha, double beta, double gamma);
  // XMol picture of the site list in target coordinates.
  void ShowToXMol(const std::string& fileName) const;
  // The species, crystal axes and thermal table the crystal reads: those of `setup`, which
  // outlives it. Needed before the pictures, the density table and the partner searches.
  void UseSetup(const RunSetup& setup) {
    setup_ = &setup;
    std::fill(std::begin(nearReach_), std::end(nearReach_), 0.0);
  }
  // Builds the neighbour list of the next basis site, centred on its position.
  void MakeNeighbors(const Vector& position);
  // Stores the parameters again and makes the first neighbour list the working environment.
  void Finish(double m, double r, const Vector& latticeParameters, double ghiLimit,
              double simultaneousDistance);
  // Superposes the radial densities of the environment (`radial`, indexed by atom number
  // 1..kMaxAtoms) on a points³ grid over the cell and saves it as the binary table
  // DensityDirectory() + tableName. The table is stamped with IadsInputs(points).
  void CreateIADS(const std::string& tableName, const EDT1D* radial, int points = kIadsPoints);
  // What that table is computed from, as its stamp records it: the box, the grid, every site of
  // the environment (position, atomic numbers, share) and the radial density files of its atoms.
  std::string IadsInputs(int points = kIadsPoints) const;

  // Environment position i := m × reference position i.
  void Rotate(const Matrix3& m);
  // Environment position i := reference position i.
  void Reset();
  // With deferred rotations on, Rotate only records the rotation: the sites stay in the
  // reference orientation and the searches turn the particle into that frame instead, so that
  // only the sites a search draws are ever rotated. Used with the per-ion random streams.
  void DeferRotations(bool on);
  // The searches work out their sites' geometry four at a time where the processor has AVX2
  // (the default), or two at a time (off, or no AVX2): the same values either way.
  void UseWideLanes(bool on) { wide_ = on && wide_lanes::Available(); }
  bool WideLanes() const { return wide_; }

  // Appends the simultaneous collision partners ahead of `ion` to `partners` and returns their
  // number; b2Out receives the smallest squared impact parameter (of the partners, or of the
  // closest miss). Fills the near-atom list. On a miss the ion's Ghi becomes the path coordinate of
  // the closest miss (or the Ghi limit).
  int FindPartners(std::vector<Particle>& partners, Particle& ion, double& b2Out,
                   RandomGenerator& g, double lowerDepth, double upperDepth);

  // The environment site nearest to p (first one on ties); also kept as the nearest-site record.
  LatticeSite NearestSite(const Vector& p);
  const LatticeSite& Nearest() const { return nearest_; }
  // Target-frame positions of the sites within 3.0 Å of the ion at the last partner search (its
  // capacity is kept between steps, so filling it allocates nothing once warmed up). Complete
  // after a search of the run-wide stream; after one of the per-ion streams it holds what the
  // last NearAtomsAlong listed.
  const std::vector<Vector>& NearAtoms() const { return nearAtoms_; }
  // The near atoms of the last search that a step can feel, an atom farther than `reach` from the
  // step feeling nothing. The step runs from the particle's position at the search along its
  // direction there, to the path coordinate `along` (negative: backwards). After a search of the
  // per-ion streams only the near atoms that can lie within `reach` of the step are listed: the
  // near sites the search left undrawn are drawn here from `g`, and only those whose displaced
  // position could come that close; sites the search drew keep their position. The list is in
  // site order, as the run-wide search makes it; after a run-wide search it is that search's list
  // as it stands. `reach` must not exceed NearReach of the particle's species.
  const std::vector<Vector>& NearAtomsAlong(double along, double reach, RandomGenerator& g);
  // The largest distance from a step at which a near atom adds to the potential term of the
  // non-local loss of a particle of species `species`, over every partner species of the run.
  double NearReach(int species) {
    const bool known = species >= 1 && species <= setup_->atoms.NumberOfElements();
    const double reach = nearReach_[known ? species : 0];
    return reach != 0.0 ? reach : WorkOutNearReach(species);
  }
  void SetNearest(const LatticeSite& site) { nearest_ = site; }

  double CellVolume() const { return volume_; }                 // Å³
  double MeanRadius2() const { return meanRadius2_; }           // Å²
  double TheoreticalDensity() const { return density_; }        // atoms/cm³
  const Vector& LatticeParameters() const { return lattice_; }  // Å
  double NeighborRadius() const { return neighborRadius_; }     // Å, of the last list built
  double InteractionRadius() const { return r_; }
  double GhiLimit() const { return ghiLimit_; }
  double SimultaneousDistance() const { return simultaneous_; }
  int Extent() const { return nx_; }  // half the number of cells along each axis
  int NumberOfSites() const { return static_cast<int>(sites_.size()); }
  const std::vector<LatticeSite>& Sites() const { return sites_; }
  const std::vector<LatticeSite>& Neighbors(int basis) const { return neighbors_[basis]; }
  int NumberOfNeighborLists() const { return static_cast<int>(neighbors_.size()); }
  EDT& Iads() { return *iads_; }
  const EDT& Iads() const { return *iads_; }

 private:
  // The search of the per-ion streams: a site's species and thermal displacement are drawn
  // only when the displaced site could be a partner that is kept or the closest miss; the near
  // sites that could lie within reach of the particle's line are listed and drawn by
  // NearAtomsAlong when the step is known; every other site is left out without a draw.
  int FindPartnersSparse(std::vector<Particle>& partners, Particle& ion, double& b2Out,
                         RandomGenerator& g, double lowerDepth, double upperDepth);
  // Draws site i's species and thermal displacement (per-ion streams): records it as drawn and
  // keeps its displaced position (environment frame, the deferred rotation applied).
  uint8_t DrawSite(size_t i, RandomGenerator& g, Vector& origin, Vector& x);
  int KeepSimultaneousGroup(std::vector<Particle>& partners, size_t first, const Vector& P,
                            const Vector& u, double pMin, double pMax, double b2Min,
                            double& b2Out) const;
  // A site the sparse search found hit: its drawn species, displaced position, undisplaced
  // position (environment frame), path coordinate and squared impact parameter.
  struct Candidate {
    uint32_t index;
    uint8_t species;
    Vector x, origin;
    double p, b2;
  };
  // NearReach the first time for a species: worked out and kept.
  double WorkOutNearReach(int species);
  int KeepFoundGroup(std::vector<Particle>& partners, size_t found, size_t nearestFound,
                     double pMin, double pMax, double b2Min, double& b2Out);
  void StoreParameters(double m, double r, const Vector& latticeParameters, double ghiLimit,
                       double simultaneousDistance);
  // The environment's positions as three coordinate arrays (x, then y, then z) of SiteSlots()
  // values each, padded with NaN, in double and in single precision; made again when the
  // positions have changed.
  size_t SiteSlots() const { return (sites_.size() + 3) / 4 * 4; }
  const double* SiteArrays() {
    if (!siteArraysValid_) MakeSiteArrays();
    return siteArrays_.data();
  }
  const float* SiteFloats() {
    if (!siteArraysValid_) MakeSiteArrays();
    return siteFloats_.data();
  }
  void MakeSiteArrays();

  // The run's species, crystal axes and thermal table (outlives the crystal).
  const RunSetup* setup_ = nullptr;
  std::vector<LatticeSite> sites_;  // the block during set-up, the environment afterwards
  int nx_ = 0, ny_ = 0, nz_ = 0;
  int basisCounter_ = -1;
  Vector lattice_;
  double m_ = 1.5;
  double r_ = 0.0;
  double ghiLimit_ = 0.0;
  double simultaneous_ = 0.0;
  double r2Scan_ = 0.0;   // R², read by the scan
  double r2Prune_ = 0.0;  // R², read by the pruning pass
  double volume_ = 0.0;
  double meanRadius2_ = 0.0;
  double density_ = 0.0;
  double neighborRadius_ = 0.0;
  LatticeSite nearest_;
  std::vector<Vector> nearAtoms_;
  // The near sites of the last search of the per-ion streams, in site order, that may lie
  // within the near-atom range and within NearReach of the particle's line once displaced, with
  // their undisplaced path coordinate and squared distance from that line; NearAtomsAlong makes
  // the list from them.
  struct NearSite {
    uint32_t index;
    double p0, b02;
  };
  std::vector<NearSite> nearSites_;  // the first nearCount_ hold them
  size_t nearCount_ = 0;
  bool nearPending_ = false;              // the last search was one of the per-ion streams
  Vector searchPosition_;                 // its particle's site position (environment frame)
  Vector searchOffset_;                   // target frame minus environment frame
  double searchShift_ = 0.0;              // Å, its bound on a thermal displacement
  std::vector<Vector> displaced_;         // scratch of the sparse search: drawn positions, by site
  std::vector<Candidate> candidates_;     // scratch of the sparse search: the sites hit
  double nearReach_[kMaxAtoms + 1] = {};  // NearReach by species, 0 until worked out
  std::vector<uint32_t> hitSites_;        // scratch of the sparse search: the sites that may be hit
  std::vector<uint32_t> listedSites_;     // scratch of the sparse search: the screened sites
  std::vector<uint64_t> screenWords_;     // scratch of the single-precision screens: a bit per site
  std::vector<float> screenValues_;       // scratch of the nearest-site screen: d² by site
  bool deferRotations_ = false;
  bool wide_ = wide_lanes::Available();
  bool rotated_ = false;  // a deferred rotation is in force
  Matrix3 rotation_;
  std::vector<double> geometry_;  // scratch of the sparse search
  std::vector<uint64_t> marks_;   // scratch of the searches: one bit per site
  // Scratch of the run-wide search: the displaced sites' coordinates, path coordinates and
  // squared impact parameters (five arrays of whole fours), and their drawn species.
  std::vector<double> drawnSites_;
  std::vector<uint8_t> drawnSpecies_;
  // The run-wide search's draws of every site: four uniforms (as whole numbers) and three signs
  // (and their sign bits) per site, in site order.
  std::vector<int32_t> drawnUniforms_;
  std::vector<int32_t> drawnSigns_;
  std::vector<uint64_t> drawnFlips_;
  // The environment's positions have not changed since the last run-wide search.
  bool searchedInPlace_ = false;
  std::vector<double> siteArrays_;
  std::vector<float> siteFloats_;
  double siteReach_ = 0.0;        // Å, the largest distance of a site from the centre
  bool siteArraysValid_ = false;  // the arrays hold the positions of sites_ as they stand
  // The density table: copies of a crystal (the working environments of several threads) share
  // it, read-only once the set-up has made it.
  std::shared_ptr<EDT> iads_ = std::make_shared<EDT>();
  std::vector<std::vector<LatticeSite>> neighbors_;  // one per basis site, in basis order
};
