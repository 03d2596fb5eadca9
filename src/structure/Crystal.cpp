#include "structure/Crystal.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "base/TableDirs.h"
#include "base/TableStamp.h"
#include "base/WideLanes.h"
#include "config/Parameters.h"
#include "physics/EDT1D.h"
#include "physics/NonLocalLoss.h"
#include "species/Atom.h"
#include "species/Thermal.h"
#include "structure/SiteScreen.h"

namespace {

// Consecutive values from p (any alignment) as the lanes of the vector type V.
template <class V, class T>
V LoadLanes(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr double kDefaultLattice = 5.431;  // Å
constexpr double kDegree = 0.017453292519943295;
constexpr double kPi = 3.141592653589793;
constexpr double kFar = 4096.0;          // "nothing found yet" for path coordinates and b²
constexpr double kNearAtomRange2 = 9.0;  // (3 Å)²: atoms seen by the non-local stopping

inline double ZeroTiny(double v) {
  return std::fabs(v) < kLengthTolerance ? 0.0 : v;
}
inline Vector ZeroTiny(const Vector& v) {
  return {ZeroTiny(v.x), ZeroTiny(v.y), ZeroTiny(v.z)};
}

// Extra lattice points of each centring, as fractional shifts.
struct Centring {
  int count;
  Vector shift[3];
};
const Centring kCentrings[6] = {
    {0, {}},
    {1, {{0.5, 0.5, 0.5}}},
    {1, {{0.5, 0.5, 0.0}}},
    {1, {{0.0, 0.5, 0.5}}},
    {1, {{0.5, 0.0, 0.5}}},
    {3, {{0.5, 0.5, 0.0}, {0.0, 0.5, 0.5}, {0.5, 0.0, 0.5}}},
};

[[noreturn]] void TooManyBasisSites(int index) {
  std::ostringstream os;
  os << "# Error: Crystal::MakeIt1, Maximum number of lattice sites reached " << index << " "
     << kMaxCrystalBasis << "\n";
  Fail(ExitCode::kTooManyBasisSites, os.str());
}

}  // namespace

Crystal::Crystal(double m, double r, const Vector& latticeParameters, double ghiLimit,
                 double simultaneousDistance) {
  StoreParameters(m, r, latticeParameters, ghiLimit, simultaneousDistance);
}

void Crystal::StoreParameters(double m, double r, const Vector& latticeParameters, double ghiLimit,
                              double simultaneousDistance) {
  m_ = m;
  r_ = r;
  lattice_ = latticeParameters == NullVector
                 ? Vector{kDefaultLattice, kDefaultLattice, kDefaultLattice}
                 : latticeParameters;
  ghiLimit_ = ghiLimit;
  simultaneous_ = simultaneousDistance;
  r2Scan_ = r * r;
  r2Prune_ = r * r;
}

std::string Crystal::CellProblem(double a, double b, double c, double alpha, double beta,
                                 double gamma) {
  if (!(a > 0.0) || !(b > 0.0) || !(c > 0.0) || !std::isfinite(a) || !std::isfinite(b) ||
      !std::isfinite(c)) {
    return "the lattice parameters must be positive lengths";
  }
  if (!(alpha > 0.0 && alpha < 180.0) || !(beta > 0.0 && beta < 180.0) ||
      !(gamma > 0.0 && gamma < 180.0)) {
    return "the cell angles must lie between 0 and 180 degrees";
  }
  const double ca = std::cos(alpha * kDegree);
  const double cb = std::cos(beta * kDegree);
  const double cg = std::cos(gamma * kDegree);
  if (!(1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg > 0.0)) {
    return "the cell angles do not form a cell";
  }
  return "";
}

void Crystal::MakeIt1(const Vector& position, int latticeType, int speciesA, int speciesB,
                      double fraction) {
  if (latticeType < PRIMITIVE || latticeType > FACE_CENTERED) {
    Fail(ExitCode::kBadInput, "# Error: Crystal::MakeIt1, lattice type " +
                                  std::to_string(latticeType) + " is outside 1..6\n");
  }
  if (speciesA < 1 || speciesA > kMaxAtoms || speciesB < 0 || speciesB > kMaxAtoms) {
    Fail(ExitCode::kBadInput, "# Error: Crystal::MakeIt1, atom numbers " +
                                  std::to_string(speciesA) + "/" + std::to_string(speciesB) +
                                  " are outside 1..10\n");
  }
  ++basisCounter_;
  if (basisCounter_ >= kMaxCrystalBasis) TooManyBasisSites(basisCounter_);
  siteArraysValid_ = false;
  searchedInPlace_ = false;

  const int n = static_cast<int>(2.0 * (m_ + 0.5) + 2.0) / 2;
  nx_ = ny_ = nz_ = n;
  // [0, ½) stays, [½, 1) folds to [−½, 0).
  const double x = position.x - std::trunc(2.0 * position.x);
  const double y = position.y - std::trunc(2.0 * position.y);
  const double z = position.z - std::trunc(2.0 * position.z);
  const Centring& centring = kCentrings[latticeType - 1];
  const auto a = static_cast<uint8_t>(speciesA);
  const auto b = static_cast<uint8_t>(speciesB);
  const auto basis = static_cast<uint8_t>(basisCounter_);

  sites_.reserve(sites_.size() + static_cast<size_t>(8) * n * n * n * (1 + centring.count));
  for (int i = -n; i < nz_; ++i) {
    for (int j = -n; j < ny_; ++j) {
      for (int k = -n; k < nx_; ++k) {
        sites_.emplace_back(a, basis, Vector{x + k, y + j, -(z + i)}, b, fraction);
        for (int s = 0; s < centring.count; ++s) {
          const Vector& d = centring.shift[s];
          sites_.emplace_back(a, basis, Vector{x + k + d.x, y + j + d.y, -(z + i + d.z)}, b,
                              fraction);
        }
      }
    }
  }
}

int Crystal::MakeCell(double a, double b, double c, double alpha, double beta, double gamma) {
  const std::string problem = CellProblem(a, b, c, alpha, beta, gamma);
  if (!problem.empty()) Fail(ExitCode::kBadInput, "# Error: Crystal::MakeCell, " + problem + "\n");
  if (sites_.empty()) Fail(ExitCode::kBadInput, "# Error: Crystal::MakeCell, no basis site\n");
  lattice_ = {a, b, c};
  siteArraysValid_ = false;
  searchedInPlace_ = false;

  const double ca = std::cos(alpha * kDegree);
  const double cb = std::cos(beta * kDegree);
  const double cg = std::cos(gamma * kDegree);
  const double sg = std::sin(gamma * kDegree);
  const double t = (ca - cb * cg) / sg;
  const double v = std::sqrt(1.0 - cb * cb - t * t);
  const Vector va = ZeroTiny(a * Vector{1.0, 0.0, 0.0});
  const Vector vb = ZeroTiny(b * Vector{cg, sg, 0.0});
  const Vector vc = ZeroTiny(c * Vector{cb, t, v});
  for (LatticeSite& site : sites_) {
    const Vector& f = site.position;
    site.position = ZeroTiny(f.x * va + f.y * vb + f.z * vc);
  }

  volume_ = a * b * c * std::sqrt(1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg);
  const int perCell = static_cast<int>(sites_.size()) / (8 * nx_ * ny_ * nz_);
  const double radius = std::cbrt(0.75 * volume_ / (perCell * kPi));
  meanRadius2_ = radius * radius;
  density_ = perCell / volume_ * 1e24;
  basisCounter_ = -1;
  return static_cast<int>(sites_.size());
}

void Crystal::ShowToXMol(const std::string& fileName) const {
  std::ostringstream os;
  os << sites_.size() << "\n\n";
  os << std::setprecision(6) << std::showpoint;
  const int atoms = setup_->atoms.NumberOfElements();
  for (const LatticeSite& site : sites_) {
    os << (site.species >= 1 && site.species <= atoms ? setup_->AtomByNumber(site.species).Symbol
                                                      : "X");
    for (int axis = 0; axis < 3; ++axis) {
      os << " " << std::setw(10) << setup_->axes.RowDot(axis, site.position);
    }
    os << "\n";
  }
  if (!WriteFileAtomic(fileName, os.str())) {
    Fail(ExitCode::kCannotOpen,
         "# Error: Crystal::ShowToXMol, Can not open the file " + fileName + "\n");
  }
}

void Crystal::MakeNeighbors(const Vector& position) {
  ++basisCounter_;
  if (basisCounter_ >= kMaxCrystalBasis) TooManyBasisSites(basisCounter_);
  const Vector centre{lattice_.x * position.x, lattice_.y * position.y, -lattice_.z * position.z};
  neighborRadius_ = std::max({lattice_.x, lattice_.y, lattice_.z}) * std::sqrt(3.0) / 2.0 + r_;

  std::vector<LatticeSite> list;
  for (const LatticeSite& site : sites_) {
    if (Distance(site.position, centre) < neighborRadius_) {
      LatticeSite copy = site;
      copy.position = site.position - centre;
      list.push_back(copy);
    }
  }
  // Ascending distance from the centre; equal distances keep their block order.
  std::stable_sort(list.begin(), list.end(), [](const LatticeSite& p, const LatticeSite& q) {
    return Norm(p.position) < Norm(q.position);
  });
  if (neighbors_.size() <= static_cast<size_t>(basisCounter_)) neighbors_.resize(basisCounter_ + 1);
  neighbors_[basisCounter_] = std::move(list);
}

void Crystal::Finish(double m, double r, const Vector& latticeParameters, double ghiLimit,
                     double simultaneousDistance) {
  StoreParameters(m, r, latticeParameters, ghiLimit, simultaneousDistance);
  if (neighbors_.empty()) {
    sites_.clear();
  } else {
    sites_ = neighbors_[0];
  }
  sites_.shrink_to_fit();
  siteArraysValid_ = false;
  searchedInPlace_ = false;
}

void Crystal::DeferRotations(bool on) {
  Reset();
  deferRotations_ = on;
  rotated_ = false;
}

void Crystal::Rotate(const Matrix3& m) {
  if (deferRotations_) {
    rotation_ = m;
    rotated_ = true;
    return;
  }
  if (sites_.empty()) return;
  const std::vector<LatticeSite>& reference = neighbors_[0];
  for (size_t i = 0; i < sites_.size(); ++i) sites_[i].position = m.Apply(reference[i].position);
  siteArraysValid_ = false;
  searchedInPlace_ = false;
}

void Crystal::Reset() {
  rotated_ = false;
  if (deferRotations_ || sites_.empty()) return;
  const std::vector<LatticeSite>& reference = neighbors_[0];
  for (size_t i = 0; i < sites_.size(); ++i) sites_[i].position = reference[i].position;
  siteArraysValid_ = false;
  searchedInPlace_ = false;
}

void Crystal::MakeSiteArrays() {
  const size_t n = sites_.size();
  const size_t slots = SiteSlots();
  // NaN padding fails every comparison: a padding slot is never near, never ahead and never
  // the smallest impact parameter.
  siteArrays_.assign(3 * slots, std::numeric_limits<double>::quiet_NaN());
  siteFloats_.assign(3 * slots, std::numeric_limits<float>::quiet_NaN());
  siteReach_ = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const Vector& x = sites_[i].position;
    siteArrays_[i] = x.x;
    siteArrays_[slots + i] = x.y;
    siteArrays_[2 * slots + i] = x.z;
    siteFloats_[i] = static_cast<float>(x.x);
    siteFloats_[slots + i] = static_cast<float>(x.y);
    siteFloats_[2 * slots + i] = static_cast<float>(x.z);
    siteReach_ = std::max(siteReach_, Norm(x));
  }
  siteArraysValid_ = true;
}

namespace {
// c ? a : b without a branch.
inline double Select(bool c, double a, double b) {
  const uint64_t mask = uint64_t{0} - static_cast<uint64_t>(c);
  return std::bit_cast<double>((std::bit_cast<uint64_t>(a) & mask) |
                               (std::bit_cast<uint64_t>(b) & ~mask));
}

#if VANTOREL_WIDE
// The geometry pass of the run-wide search four sites at a time (AVX2), with the operations of
// the two-site pass in each lane: from site 0 up to the last whole four of the `slots` sites.
// Returns the first site left to the two-site pass.
VANTOREL_WIDE_TARGET size_t SiteGeometryWide(const double* xs, const double* ys, const double* zs,
                                             size_t slots, const Vector& P, const Vector& u,
                                             double near2, double pOld, double r2, double* ps,
                                             double* b2s, uint64_t* nearBits, uint64_t* aheadBits,
                                             uint64_t* hitBits) {
  using Quad = double __attribute__((vector_size(32)));
  using Mask = long long __attribute__((vector_size(32)));
  const Quad px = {P.x, P.x, P.x, P.x}, py = {P.y, P.y, P.y, P.y}, pz = {P.z, P.z, P.z, P.z};
  const Quad ux = {u.x, u.x, u.x, u.x}, uy = {u.y, u.y, u.y, u.y}, uz = {u.z, u.z, u.z, u.z};
  const Quad nearLimit = {near2, near2, near2, near2};
  const Quad behind = {pOld, pOld, pOld, pOld}, circle = {r2, r2, r2, r2};
  size_t i = 0;
  for (; i + 4 <= slots; i += 4) {
    const Quad dx = Quad(_mm256_loadu_pd(xs + i)) - px, dy = Quad(_mm256_loadu_pd(ys + i)) - py;
    const Quad dz = Quad(_mm256_loadu_pd(zs + i)) - pz;
    const Quad d2 = dx * dx + dy * dy + dz * dz;
    const Quad p = dx * ux + dy * uy + dz * uz;
    const Quad b2 = d2 - p * p;
    std::memcpy(ps + i, &p, sizeof p);
    std::memcpy(b2s + i, &b2, sizeof b2);
    const Mask isNear = d2 <= nearLimit, isAhead = behind < p, isHit = isAhead & (b2 < circle);
    // The lanes' truth as four bits, lane 0 in bit 0.
    nearBits[i / 64] |= static_cast<uint64_t>(_mm256_movemask_pd(__m256d(isNear))) << (i % 64);
    aheadBits[i / 64] |= static_cast<uint64_t>(_mm256_movemask_pd(__m256d(isAhead))) << (i % 64);
    hitBits[i / 64] |= static_cast<uint64_t>(_mm256_movemask_pd(__m256d(isHit))) << (i % 64);
  }
  return i;
}

// The limits of the sparse search's exact test of a listed site (see FindPartnersSparse).
struct ListedLimits {
  Vector P, u;  // the particle and its direction, in the sites' frame
  double near2, line2, shift, pOld, inner2, sure2;
};

// The exact test of listed sites in the lanes of V (two or four doubles; M the lanes' masks),
// the same operations in every lane and at every width, so that each lane's values are those
// of one site at a time. Always inlined: the caller's target decides the registers.
template <class V, class M>
struct ListedLanes {
  // Every lane of a member is v - 0, which is v itself (-0 included).
  [[gnu::always_inline]] explicit ListedLanes(const ListedLimits& l)
      : px(l.P.x - V{}),
        py(l.P.y - V{}),
        pz(l.P.z - V{}),
        ux(l.u.x - V{}),
        uy(l.u.y - V{}),
        uz(l.u.z - V{}),
        zero(V{}),
        far(kFar - V{}),
        near2(l.near2 - V{}),
        line2(l.line2 - V{}),
        shift(l.shift - V{}),
        pOld(l.pOld - V{}),
        inner2(l.inner2 - V{}),
        sure2(l.sure2 - V{}) {}
  // Sites at (x, y, z): path coordinate p0, b0² = max(0, d0² - p0²), whether each may be a near
  // atom and whether it may be hit; `cap` becomes the smaller of itself and the path coordinate
  // (plus the shift) of a site sure to be hit.
  [[gnu::always_inline]] void Test(const V& x, const V& y, const V& z, V& p0, V& b02, M& isNear,
                                   M& mayHit, V& cap) const {
    const V dx = x - px, dy = y - py, dz = z - pz;
    const V d02 = dx * dx + dy * dy + dz * dz;
    p0 = dx * ux + dy * uy + dz * uz;
    const V diff = d02 - p0 * p0;
    b02 = zero < diff ? diff : zero;  // std::max(0.0, diff)
    isNear = (d02 <= near2) & (b02 <= line2);
    mayHit = (p0 + shift > pOld) & (b02 < inner2);
    const M sure = mayHit & (b02 < sure2) & (p0 - shift > pOld);
    const V capped = sure != 0 ? p0 + shift : far;
    cap = capped < cap ? capped : cap;
  }
  V px, py, pz, ux, uy, uz, zero, far, near2, line2, shift, pOld, inner2, sure2;
};

// The sparse search's exact test of its listed sites four at a time (AVX2), with the operations
// of the two-site pass in each lane and its filing in site order: from listed site 0 up to the
// last whole four of `count`. `cap` becomes the smaller of itself and the smallest capped path
// coordinate. Returns the first listed site left to the two-site pass.
template <class Near>
VANTOREL_WIDE_TARGET size_t ListedGeometryWide(const double* siteX, const double* siteY,
                                               const double* siteZ, const uint32_t* listed,
                                               size_t count, const ListedLimits& l, Near* nearSite,
                                               size_t& nears, double* hitAt, uint32_t* hitSite,
                                               size_t& hits, double& cap) {
  using Quad = double __attribute__((vector_size(32)));
  using Mask = long long __attribute__((vector_size(32)));
  const ListedLanes<Quad, Mask> lanes(l);
  Quad capV = lanes.far;
  size_t nearCount = nears, hitCount = hits;
  size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const uint32_t i0 = listed[k], i1 = listed[k + 1], i2 = listed[k + 2], i3 = listed[k + 3];
    Quad p0, b02;
    Mask isNear, mayHit;
    lanes.Test(Quad{siteX[i0], siteX[i1], siteX[i2], siteX[i3]},
               Quad{siteY[i0], siteY[i1], siteY[i2], siteY[i3]},
               Quad{siteZ[i0], siteZ[i1], siteZ[i2], siteZ[i3]}, p0, b02, isNear, mayHit, capV);
    // Filed from memory (lanes taken out of the registers one by one cost more). Most listed
    // sites may be hit, few are near: four hits are filed at once, near sites one by one.
    alignas(32) double along[4], across2[4];
    _mm256_store_pd(along, __m256d(p0));
    const auto nearBits = static_cast<unsigned>(_mm256_movemask_pd(__m256d(isNear)));
    const auto hitBits = static_cast<unsigned>(_mm256_movemask_pd(__m256d(mayHit)));
    _mm256_storeu_pd(hitAt + hitCount, __m256d(p0));
    std::memcpy(hitSite + hitCount, listed + k, 4 * sizeof(uint32_t));
    if (hitBits == 0xf) {
      hitCount += 4;
    } else {
      for (int lane = 0; lane < 4; ++lane) {
        hitAt[hitCount] = along[lane];
        hitSite[hitCount] = listed[k + lane];
        hitCount += (hitBits >> lane) & 1;
      }
    }
    if (nearBits != 0) {
      _mm256_store_pd(across2, __m256d(b02));
      for (unsigned b = nearBits; b != 0; b &= b - 1) {
        const int lane = std::countr_zero(b);
        nearSite[nearCount++] = {listed[k + lane], along[lane], across2[lane]};
      }
    }
  }
  nears = nearCount;
  hits = hitCount;
  cap = std::min(cap, std::min(std::min(capV[0], capV[1]), std::min(capV[2], capV[3])));
  return k;
}
#endif

// The geometry of the sites at (xs, ys, zs) (`slots` of them, a whole number of pairs, padding
// NaN) seen from P along u, two at a time, or four at a time where `wide` (the operations of
// Dot, in its order, in every lane): each site's path coordinate p and squared impact parameter
// b² = d² - p², and one bit per site in site order (set in the words, which start cleared) for
// the sites within d² <= near2, those ahead (pOld < p) and those ahead with b² < r2.
void SiteGeometry(bool wide, const double* xs, const double* ys, const double* zs, size_t slots,
                  const Vector& P, const Vector& u, double near2, double pOld, double r2,
                  double* ps, double* b2s, uint64_t* nearBits, uint64_t* aheadBits,
                  uint64_t* hitBits) {
  using Pair = double __attribute__((vector_size(16)));
  using Mask = long long __attribute__((vector_size(16)));
  const Pair px = {P.x, P.x}, py = {P.y, P.y}, pz = {P.z, P.z};
  const Pair ux = {u.x, u.x}, uy = {u.y, u.y}, uz = {u.z, u.z};
  const Pair nearLimit = {near2, near2}, behind = {pOld, pOld};
  const Pair circle = {r2, r2};
  size_t start = 0;
#if VANTOREL_WIDE
  if (wide) {
    start = SiteGeometryWide(xs, ys, zs, slots, P, u, near2, pOld, r2, ps, b2s, nearBits, aheadBits,
                             hitBits);
  }
#else
  (void)wide;
#endif
  for (size_t i = start; i < slots; i += 2) {
    const Pair dx = LoadLanes<Pair>(xs + i) - px, dy = LoadLanes<Pair>(ys + i) - py;
    const Pair dz = LoadLanes<Pair>(zs + i) - pz;
    const Pair d2 = dx * dx + dy * dy + dz * dz;
    const Pair p = dx * ux + dy * uy + dz * uz;
    const Pair b2 = d2 - p * p;
    std::memcpy(ps + i, &p, sizeof p);
    std::memcpy(b2s + i, &b2, sizeof b2);
    const Mask isNear = d2 <= nearLimit, isAhead = behind < p, isHit = isAhead & (b2 < circle);
    // The lanes' truth as two bits, lane 0 in bit 0.
    auto bits = [](Mask m) {
#if defined(__SSE2__)
      return static_cast<uint64_t>(__builtin_ia32_movmskpd(reinterpret_cast<Pair>(m)));
#else
      return static_cast<uint64_t>((m[0] & 1) | (m[1] & 2));
#endif
    };
    nearBits[i / 64] |= bits(isNear) << (i % 64);
    aheadBits[i / 64] |= bits(isAhead) << (i % 64);
    hitBits[i / 64] |= bits(isHit) << (i % 64);
  }
}

// The sites at (xs, ys, zs) (`slots` of them, a whole number of fours, padding NaN) within
// d² <= near2 of P, or ahead of `behind` along u with b² < circle, in single precision, N at a
// time: one bit per site in site order, set in `bits` (which start cleared). Always inlined, so
// that the caller's vector width is the one used.
template <int N>
struct FloatLanes {
  typedef float F __attribute__((vector_size(4 * N)));
  typedef int32_t M __attribute__((vector_size(4 * N)));
};

template <int N>
[[gnu::always_inline]] inline void ScreenInLanes(const float* xs, const float* ys, const float* zs,
                                                 size_t from, size_t to, const Vector& P,
                                                 const Vector& u, float near2, float behind,
                                                 float circle, uint64_t* bits) {
  using F = typename FloatLanes<N>::F;
  using M = typename FloatLanes<N>::M;
  const F px = F{} + static_cast<float>(P.x), py = F{} + static_cast<float>(P.y);
  const F pz = F{} + static_cast<float>(P.z);
  const F ux = F{} + static_cast<float>(u.x), uy = F{} + static_cast<float>(u.y);
  const F uz = F{} + static_cast<float>(u.z);
  for (size_t i = from; i + N <= to; i += N) {
    F x, y, z;  // loaded in place: a wide vector is not returned from a narrow function
    std::memcpy(&x, xs + i, sizeof x);
    std::memcpy(&y, ys + i, sizeof y);
    std::memcpy(&z, zs + i, sizeof z);
    const F dx = x - px, dy = y - py, dz = z - pz;
    const F d2 = dx * dx + dy * dy + dz * dz;
    const F p = dx * ux + dy * uy + dz * uz;
    const F b2 = d2 - p * p;
    const M m = (d2 <= near2) | ((behind < p) & (b2 < circle));
    // The lanes' truth as N bits, lane 0 in bit 0.
    uint64_t lanes = 0;
#if defined(__SSE2__)
    if constexpr (N == 8) {
      lanes = static_cast<uint32_t>(__builtin_ia32_movmskps256(reinterpret_cast<F>(m)));
    } else {
      lanes = static_cast<uint32_t>(__builtin_ia32_movmskps(reinterpret_cast<F>(m)));
    }
#else
    for (int lane = 0; lane < N; ++lane) lanes |= static_cast<uint64_t>(m[lane] & 1) << lane;
#endif
    bits[i / 64] |= lanes << (i % 64);
  }
}

#if VANTOREL_WIDE
VANTOREL_WIDE_TARGET void ScreenSitesWide(const float* xs, const float* ys, const float* zs,
                                          size_t slots, const Vector& P, const Vector& u,
                                          float near2, float behind, float circle, uint64_t* bits) {
  const size_t eights = slots / 8 * 8;
  ScreenInLanes<8>(xs, ys, zs, 0, eights, P, u, near2, behind, circle, bits);
  ScreenInLanes<4>(xs, ys, zs, eights, slots, P, u, near2, behind, circle, bits);
}
#endif

void ScreenSites(bool wide, const float* xs, const float* ys, const float* zs, size_t slots,
                 const Vector& P, const Vector& u, float near2, float behind, float circle,
                 uint64_t* bits) {
#if VANTOREL_WIDE
  if (wide) {
    ScreenSitesWide(xs, ys, zs, slots, P, u, near2, behind, circle, bits);
    return;
  }
#else
  (void)wide;
#endif
  ScreenInLanes<4>(xs, ys, zs, 0, slots, P, u, near2, behind, circle, bits);
}

// mᵀ·v: a rotation's inverse applied to v.
inline Vector ApplyTransposed(const Matrix3& m, const Vector& v) {
  return v.x * m.row[0] + v.y * m.row[1] + v.z * m.row[2];
}
}  // namespace

LatticeSite Crystal::NearestSite(const Vector& p) {
  if (sites_.empty()) return nearest_;
  if (rotated_) {
    // Distances do not change under the rotation: compare in the reference frame.
    const Vector q = ApplyTransposed(rotation_, p);
    // A single-precision screen of every site, then the exact squared distances (in double, as
    // one site at a time) of those whose screened value is within twice the screen's error of
    // the smallest: the first site at the exact smallest is among them. A screened value is a
    // sum of three squares of differences of coordinates rounded to single precision, each
    // within `reach` of zero, so it is within a small multiple of 2⁻²⁴·reach² of the exact one;
    // the margin of 1e-5·reach² is far wider (about 170 times 2⁻²⁴·reach²).
    const double* const x = SiteArrays();
    const float* const fx = SiteFloats();
    const size_t slots = SiteSlots();
    screenValues_.resize(slots);
    screenWords_.resize((slots + 63) / 64);
    const double reach = siteReach_ + Norm(q);
    size_t chosen = 0;
    if (ScreenNearest(fx, slots, static_cast<float>(q.x), static_cast<float>(q.y),
                      static_cast<float>(q.z), 2e-5 * reach * reach, screenValues_.data(),
                      screenWords_.data())) {
      double best2 = std::numeric_limits<double>::infinity();
      for (size_t w = 0; w < screenWords_.size(); ++w) {
        for (uint64_t listed = screenWords_[w]; listed != 0; listed &= listed - 1) {
          const size_t i = 64 * w + static_cast<size_t>(std::countr_zero(listed));
          const double dx = x[i] - q.x, dy = x[slots + i] - q.y, dz = x[2 * slots + i] - q.z;
          const double d2 = dx * dx + dy * dy + dz * dz;
          if (d2 < best2) {
            best2 = d2;
            chosen = i;
          }
        }
      }
    }
    nearest_ = sites_[chosen];
    nearest_.position = rotation_.Apply(sites_[chosen].position);
    return nearest_;
  }
  size_t best = 0;
  double bestDistance = 1e10;
  for (size_t i = 0; i < sites_.size(); ++i) {
    const double d = Distance(sites_[i].position, p);
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  nearest_ = sites_[best];
  return nearest_;
}

// Keeps the group of simultaneous partners found from `first` on: everything within the
// simultaneous distance behind the nearest one (at pMin, squared impact parameter b2Min) whose
// impact circle still overlaps the nearest one's. b2Out becomes the smallest squared impact
// parameter kept; returns the number kept.
int Crystal::KeepSimultaneousGroup(std::vector<Particle>& partners, size_t first, const Vector& P,
                                   const Vector& u, double pMin, double pMax, double b2Min,
                                   double& b2Out) const {
  b2Out = b2Min;
  const double r2p = r2Prune_;
  size_t kept = first;
  for (size_t i = first; i < partners.size(); ++i) {
    const Vector d = partners[i].site.position - P;
    const double p = Dot(d, u);
    const double b2 = Dot(d, d) - p * p;
    bool keep;
    if (p <= pMin) {
      keep = true;
    } else if (p > pMax) {
      keep = false;
    } else {
      const double t = r2p - (p - pMin) * (p - pMin);
      keep = !(b2 > t || b2Min > t);
    }
    if (!keep) continue;
    if (b2 < b2Out) b2Out = b2;
    if (kept != i) partners[kept] = partners[i];
    ++kept;
  }
  partners.resize(kept);
  return static_cast<int>(kept - first);
}

int Crystal::FindPartners(std::vector<Particle>& partners, Particle& ion, double& b2Out,
                          RandomGenerator& g, double lowerDepth, double upperDepth) {
  const double pOld = ion.Ghi + kLengthTolerance;
  if (!(pOld >= ghiLimit_)) {
    std::ostringstream os;
    os << "# Error: Crystal::FindPartners, Ghi " << ion.Ghi << " below the Ghi limit " << ghiLimit_
       << "\n";
    Fail(ExitCode::kBadInput, os.str());
  }
  if (g.PerIon()) return FindPartnersSparse(partners, ion, b2Out, g, lowerDepth, upperDepth);
  nearPending_ = false;
  double pMin = kFar;
  double pMax = kFar;
  double b2Min = kFar;
  b2Out = kFar;
  double pMiss = kFar;
  LatticeSite miss;  // everything 0, fraction 1
  nearAtoms_.clear();

  const Vector P = ion.site.position;
  const Vector u = ion.Dir;
  const Vector offset = ion.Abs - P;
  const Vector depthAxis = setup_->axes.row[0];
  const double r2 = r2Scan_;
  const size_t first = partners.size();
  // A search rarely accepts more than a handful of candidates; growing beyond this is allowed.
  if (partners.capacity() < first + 32) partners.reserve(first + 32);

  // Every site draws, in site order, a uniform for its species and three for the quantiles of
  // its thermal displacement, and three signs from the sign stream. The two streams are apart,
  // so each site's uniforms are taken as one run of the shared stream and its signs as one run
  // of the sign stream, a chunk of sites at a time, and kept; the displaced positions go to
  // coordinate arrays (x, then y, then z, padded with NaN to whole fours).
  const size_t n = sites_.size();
  const size_t slots = SiteSlots();  // whole fours, as the undisplaced arrays
  if (drawnSites_.size() != 5 * slots) {
    drawnSites_.assign(5 * slots, 0.0);
    drawnSpecies_.assign(slots, 0);
  }
  constexpr size_t kChunk = 64;
  static_assert(4 * kChunk <= RandomGenerator::kMaxUniforms &&
                3 * kChunk <= SignRandom::kMaxValues && 3 * kChunk % 4 == 0);
  // Whole chunks of signs, and three more values, for the four-at-a-time flips below.
  const size_t signSlots = (n + kChunk - 1) / kChunk * 3 * kChunk + 4;
  if (drawnUniforms_.size() != 4 * n || drawnSigns_.size() != signSlots) {
    drawnUniforms_.assign(4 * n, 0);
    drawnSigns_.assign(signSlots, 0);
    drawnFlips_.assign(signSlots, 0);
  }
  double* const xs = drawnSites_.data();
  double* const ys = xs + slots;
  double* const zs = ys + slots;
  double* const ps = zs + slots;   // path coordinate of each displaced site
  double* const b2s = ps + slots;  // its squared impact parameter
  int32_t* const uniforms = drawnUniforms_.data();
  int32_t* const signs = drawnSigns_.data();
  uint64_t* const flips = drawnFlips_.data();
  for (size_t chunk = 0; chunk < n; chunk += kChunk) {
    const size_t m = std::min(kChunk, n - chunk);
    const int32_t* const r = g.WholeUniforms(static_cast<int>(4 * m));
    std::memcpy(uniforms + 4 * chunk, r, 4 * m * sizeof(int32_t));
    int32_t* const s = signs + 3 * chunk;
    g.signs.Next(static_cast<int>(3 * m), s);
    // A displacement's sign is flipped when its value of the sign stream is in the lower half:
    // the sign bits to flip, worked out four at a time.
    const size_t drawnSigns = 3 * m;
    for (size_t j = drawnSigns; j < (drawnSigns + 3) / 4 * 4; ++j) s[j] = 0;
    uint64_t* const f = flips + 3 * chunk;
    for (size_t j = 0; j < drawnSigns; j += 4) {
#if defined(__SSE2__)
      const __m128i lower = _mm_cmpgt_epi32(
          _mm_set1_epi32(1073741823), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j)));
      const __m128i bit = _mm_set1_epi64x(static_cast<long long>(uint64_t{1} << 63));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(f + j),
                       _mm_and_si128(_mm_unpacklo_epi32(lower, lower), bit));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(f + j + 2),
                       _mm_and_si128(_mm_unpackhi_epi32(lower, lower), bit));
#else
      for (size_t q = j; q < j + 4; ++q) f[q] = static_cast<uint64_t>(s[q] <= 1073741822) << 63;
#endif
    }
  }
  // Site i's species and displaced position from its kept draws.
  const double* const thermal = setup_->thermal;
  auto draw = [&](size_t i) __attribute__((always_inline)) {
    const LatticeSite& site = sites_[i];
    const int32_t* const r = uniforms + 4 * i;
    const uint8_t species =
        site.fraction > r[0] * (1.0 / 16777216.0) ? site.speciesA : site.speciesB;
    drawnSpecies_[i] = species;
    // As ThermalShift: the quantile a uniform picks, times the amplitude, its sign flipped
    // when the sign stream's value is in the lower half. The uniform k·2^-24 picks entry
    // trunc(k·2^-24·2^11) = k >> 13.
    static_assert(kThermalTableSize == 1 << 11);
    const double a = thermal[kThermalTableSize + species];
    auto shifted = [&](double c, int axis) {
      const double g = a * thermal[r[1 + axis] >> 13];
      return c + std::bit_cast<double>(std::bit_cast<uint64_t>(g) ^ flips[3 * i + axis]);
    };
    xs[i] = shifted(site.position.x, 0);
    ys[i] = shifted(site.position.y, 1);
    zs[i] = shifted(site.position.z, 2);
  };

  const size_t words = (slots + 63) / 64;
  marks_.assign(4 * words, 0);
  uint64_t* const nearBits = marks_.data();
  uint64_t* const aheadBits = nearBits + words;
  uint64_t* const hitBits = aheadBits + words;
  uint64_t* const drawnBits = hitBits + words;  // the sites whose positions are worked out
  // The sites of a mask in site order.
  auto forEach = [words](const uint64_t* bits, auto&& f) {
    for (size_t w = 0; w < words; ++w) {
      for (uint64_t b = bits[w]; b != 0; b &= b - 1)
        f(w * 64 + static_cast<size_t>(std::countr_zero(b)));
    }
  };

  // Where the environment stands as at the last search (a crystal), the undisplaced geometry
  // picks the sites whose displaced positions can matter: a thermal displacement moves a site
  // by at most `shift`, and so changes its distance from the particle, its path coordinate and
  // its impact parameter by at most that much (the 1e-6 Å covers the rounding). Only a site
  // that could then be a near atom or a partner is worked out now; the others could matter
  // only as the closest miss, when no site is hit, and are worked out then. The others keep NaN
  // coordinates, which no test of the geometry passes. An environment turned since its last
  // search (amorphous) works out every site: the undisplaced arrays would have to be made again.
  const bool screened = searchedInPlace_;
  searchedInPlace_ = true;
  for (size_t i = n; i < slots; ++i) {  // the padding (the environment may have changed)
    xs[i] = ys[i] = zs[i] = std::numeric_limits<double>::quiet_NaN();
  }
  // The geometry of the displaced sites: which sites are near atoms, and which lie ahead of
  // the last collision (and of those, which inside the impact circle).
  auto geometry = [&] {
    std::fill(nearBits, nearBits + 3 * words, 0);
    SiteGeometry(wide_, xs, ys, zs, slots, P, u, kNearAtomRange2, pOld, r2, ps, b2s, nearBits,
                 aheadBits, hitBits);
  };
  if (screened) {
    // The screen works in single precision: its rounding (some 1e-4 Å² on d² and b² for sites
    // within 20 Å of the particle) is covered by the 0.01 Å more of margin.
    const double shift = ThermalMaxShift(thermal) + 0.01;
    const double near = std::sqrt(kNearAtomRange2) + shift;
    const double circle = std::sqrt(r2) + shift;
    const float* const siteX = SiteFloats();
    ScreenSites(wide_, siteX, siteX + slots, siteX + 2 * slots, slots, P, u,
                static_cast<float>(near * near), static_cast<float>(pOld - shift),
                static_cast<float>(circle * circle), drawnBits);
    // The geometry of the sites worked out, one at a time with the operations of the passes in
    // lanes (the same values and tests).
    forEach(drawnBits, [&](size_t i) {
      draw(i);
      const double dx = xs[i] - P.x, dy = ys[i] - P.y, dz = zs[i] - P.z;
      const double d2 = dx * dx + dy * dy + dz * dz;
      const double p = dx * u.x + dy * u.y + dz * u.z;
      const double b2 = d2 - p * p;
      ps[i] = p;
      b2s[i] = b2;
      const uint64_t bit = uint64_t{1} << (i % 64);
      const bool ahead = pOld < p;
      nearBits[i / 64] |= d2 <= kNearAtomRange2 ? bit : 0;
      aheadBits[i / 64] |= ahead ? bit : 0;
      hitBits[i / 64] |= ahead && b2 < r2 ? bit : 0;
    });
  } else {
    for (size_t i = 0; i < n; ++i) draw(i);
    geometry();
  }

  forEach(nearBits, [&](size_t i) { nearAtoms_.push_back(Vector{xs[i], ys[i], zs[i]} + offset); });

  // The partners: sites ahead inside the impact circle, within the depth limits and within the
  // simultaneous distance of the nearest one so far.
  forEach(hitBits, [&](size_t i) {
    const double p = ps[i];
    if (!(p <= pMax)) return;
    const Vector x = {xs[i], ys[i], zs[i]};
    const double depth = Dot(depthAxis, x + offset);
    if (!(lowerDepth <= depth && depth <= upperDepth)) return;
    // A lattice atom at rest: only its site (species drawn, thermally displaced) and its origin
    // (the undisplaced site) differ from the lattice-atom defaults.
    const LatticeSite& site = sites_[i];
    Particle& candidate = partners.emplace_back();
    candidate.site = site;
    candidate.site.species = drawnSpecies_[i];
    candidate.site.position = x;
    candidate.Org = site.position;
    if (p < pMin) {
      pMin = p;
      pMax = p + simultaneous_;
      b2Min = b2s[i];
      nearest_ = candidate.site;
    }
  });

  if (partners.size() == first) {
    // No partner: the closest miss ahead (the first of equals), outside the impact circle,
    // among all sites.
    if (screened) {
      for (size_t i = 0; i < n; ++i) {
        if ((drawnBits[i / 64] >> (i % 64) & 1) == 0) draw(i);
      }
      geometry();
    }
    for (size_t w = 0; w < words; ++w) aheadBits[w] &= ~hitBits[w];
    forEach(aheadBits, [&](size_t i) {
      const double b2 = b2s[i];
      if (!(ps[i] <= pMax && b2 < b2Out)) return;
      b2Out = b2;
      pMiss = ps[i];
      miss = sites_[i];
      miss.species = drawnSpecies_[i];
      miss.position = {xs[i], ys[i], zs[i]};
    });
    if (pMiss == kFar) pMiss = ghiLimit_;
    ion.Ghi = pMiss;
    nearest_ = miss;
    return 0;
  }

  return KeepSimultaneousGroup(partners, first, P, u, pMin, pMax, b2Min, b2Out);
}

std::string Crystal::IadsInputs(int points) const {
  auto atomicNumber = [this](int species) {
    const bool known = species >= 1 && species <= setup_->atoms.NumberOfElements();
    return known ? setup_->AtomByNumber(species).Z : 0;
  };
  std::vector<double> sites;
  sites.reserve(sites_.size() * 7);
  std::vector<int> elements;
  for (const LatticeSite& site : sites_) {
    const bool mixed = site.fraction != 1.0;
    const int a = atomicNumber(mixed ? site.speciesA : site.species);
    const int b = mixed ? atomicNumber(site.speciesB) : 0;
    sites.insert(sites.end(), {site.position.x, site.position.y, site.position.z,
                               static_cast<double>(a), static_cast<double>(b), site.fraction});
    elements.push_back(a);
    if (b != 0) elements.push_back(b);
  }
  std::sort(elements.begin(), elements.end());
  elements.erase(std::unique(elements.begin(), elements.end()), elements.end());
  std::string text = "density-iads box=" + ExactText(lattice_.x) + "," + ExactText(lattice_.y) +
                     "," + ExactText(lattice_.z) + " points=" + std::to_string(points) +
                     " sites=" + std::to_string(sites_.size()) + ":" +
                     ChecksumText(sites.data(), sites.size() * sizeof(double)) + " radial=";
  for (int z : elements) {
    char name[16];
    std::snprintf(name, sizeof name, "N%02i.den", z);
    std::string file;
    const bool read = ReadWholeFile(DensityDirectory() + name, file);
    text += std::string(name) + ":" + (read ? ChecksumText(file.data(), file.size()) : "missing") +
            (z == elements.back() ? "" : ",");
  }
  return text;
}

__attribute__((always_inline)) inline uint8_t Crystal::DrawSite(size_t i, RandomGenerator& g,
                                                                Vector& origin, Vector& x) {
  marks_[i / 64] |= uint64_t{1} << (i % 64);
  const LatticeSite& site = sites_[i];
  // A site that can hold only its first species (a share of one, or the same species twice)
  // takes it without a draw.
  const bool pure = site.fraction >= 1.0 || site.speciesA == site.speciesB;
  const uint8_t species = pure || site.fraction > g.Uniform() ? site.speciesA : site.speciesB;
  origin = rotated_ ? rotation_.Apply(site.position) : site.position;
  x = origin;
  ThermalShiftPerIon(setup_->thermal, x, species, g);
  displaced_[i] = x;
  return species;
}

int Crystal::FindPartnersSparse(std::vector<Particle>& partners, Particle& ion, double& b2Out,
                                RandomGenerator& g, double lowerDepth, double upperDepth) {
  // The caller has checked Ghi against its limit.
  const double pOld = ion.Ghi + kLengthTolerance;
  double pMin = kFar;
  double pMax = kFar;
  double b2Min = kFar;
  b2Out = kFar;
  double pMiss = kFar;
  LatticeSite miss;  // everything 0, fraction 1
  nearAtoms_.clear();
  nearCount_ = 0;
  nearPending_ = true;

  const Vector P = ion.site.position;
  const Vector u = ion.Dir;
  const Vector offset = ion.Abs - P;
  const Vector depthAxis = setup_->axes.row[0];
  const double r2 = r2Scan_;
  const size_t first = partners.size();
  if (partners.capacity() < first + 32) partners.reserve(first + 32);

  // The undisplaced geometry decides which sites need their draws: a thermal displacement moves
  // a site by at most `shift`, and so changes its distance, its path coordinate and its impact
  // parameter by at most that much. A site is drawn here when, displaced, it could lie in the
  // path window and come inside the impact circle; and, only when no site has been hit, when it
  // could be the closest miss. The sites that could only be near atoms are listed for
  // NearAtomsAlong, which draws those the step can feel. The comparisons of impact parameters
  // b0 ± shift are made on squares.
  const double shift = ThermalMaxShift(setup_->thermal) + 1e-9;
  const double near = std::sqrt(kNearAtomRange2) + shift;
  const double near2 = near * near;
  const double radius = std::sqrt(r2);
  const double inner = radius + shift;
  const double inner2 = inner * inner;  // b0² below: the site may be hit
  const Vector Pr = rotated_ ? ApplyTransposed(rotation_, P) : P;
  const Vector ur = rotated_ ? ApplyTransposed(rotation_, u) : u;
  searchPosition_ = P;
  searchOffset_ = offset;
  searchShift_ = shift;

  const size_t n = sites_.size();
  const double* const siteX = SiteArrays();
  const size_t slots = SiteSlots();
  const double* const siteY = siteX + slots;
  const double* const siteZ = siteY + slots;
  const size_t words = (slots + 63) / 64;
  marks_.assign(words, 0);
  const uint64_t* const drawn = marks_.data();  // one bit per site drawn, in site order
  if (displaced_.size() < n) displaced_.resize(n);

  auto missLimit = [shift](double missB2) {
    const double limit = std::sqrt(missB2) + shift;
    return limit * limit;
  };
  double miss2 = missLimit(b2Out);  // (closest miss so far + shift)²
  // The sites hit, in the order drawn: only the group kept becomes partners.
  if (candidates_.size() < n) candidates_.resize(n);
  size_t found = 0, nearestFound = 0;
  // Draws site i and files it as a partner or the closest miss so far.
  auto visit = [&](size_t i) __attribute__((always_inline)) {
    Vector origin, x;
    const uint8_t species = DrawSite(i, g, origin, x);
    const Vector d = x - P;
    const double d2 = Dot(d, d);
    const double p = Dot(d, u);
    const double b2 = d2 - p * p;
    if (!(pOld < p && p <= pMax)) return;
    if (b2 < r2) {
      const double depth = Dot(depthAxis, x + offset);
      if (!(lowerDepth <= depth && depth <= upperDepth)) return;
      if (p < pMin) {
        pMin = p;
        pMax = p + simultaneous_;
        b2Min = b2;
        nearestFound = found;
      }
      candidates_[found++] = {static_cast<uint32_t>(i), species, x, origin, p, b2};
    } else if (b2 < b2Out) {
      b2Out = b2;
      miss2 = missLimit(b2);
      pMiss = p;
      miss = sites_[i];
      miss.species = species;
      miss.position = x;
    }
  };

  // A near site matters only within the potential's reach of the step, which lies on the
  // particle's line (to rounding, covered by the 1e-6 Å).
  const double line = NearReach(ion.site.species) + shift + 1e-6;
  const double line2 = line * line;

  // A site well inside the impact circle and ahead however it is displaced, and within the depth
  // limits wherever it is, is sure to be hit: the nearest partner then lies at most at its path
  // coordinate plus `shift`, and a site whose path coordinate exceeds that by the simultaneous
  // distance and `shift` cannot be a partner that is kept. `pCap` is that bound (kFar until
  // such a site is seen). The depth limits are trusted only when every site of the environment
  // lies within them.
  const double reachAll = siteReach_ + Norm(Pr);  // the farthest site from the particle
  const double depth0 = Dot(depthAxis, ion.Abs);
  const bool depthsInside =
      lowerDepth <= depth0 - reachAll - shift && depth0 + reachAll + shift <= upperDepth;
  const double sureRadius = radius - shift;
  const double sure2 = depthsInside && sureRadius > 0.0 ? sureRadius * sureRadius : -1.0;
  double pCap = kFar;

  // First pass, four or eight sites at a time in single precision: a list holding every site that
  // may be near or may be hit (and a few more). The thresholds are widened by far more than the
  // rounding of single precision can move a value: every value is a sum of a few products of
  // lengths of at most `reach` (the farthest site from the particle), so its error is a small
  // multiple of 2⁻²⁴·reach (lengths) or 2⁻²⁴·reach² (squares); the margins are 1e-5·reach and
  // 1e-5·reach² (about 170 times 2⁻²⁴). Each listed site is then tested in double precision:
  // the sites that may be hit are drawn after the whole list has been seen (when the bound above
  // is known), in site order.
  {
    const float* const fx = SiteFloats();
    const double lengthMargin = 1e-5 * reachAll;
    const double squareMargin = 1e-5 * reachAll * reachAll;
    CorridorScreen screen;
    auto single = [](double v) { return static_cast<float>(v); };
    screen.px = single(Pr.x), screen.py = single(Pr.y), screen.pz = single(Pr.z);
    screen.ux = single(ur.x), screen.uy = single(ur.y), screen.uz = single(ur.z);
    screen.nearLimit = single(near2 + squareMargin);
    screen.lineLimit = single(line2 + squareMargin);
    screen.aheadLimit = single(pOld - shift - lengthMargin);
    screen.innerLimit = single(inner2 + squareMargin);
    screenWords_.resize(words);
    ScreenCorridor(fx, slots, screen, screenWords_.data());
    geometry_.resize(slots);
    hitSites_.resize(slots);
    if (nearSites_.size() < slots) nearSites_.resize(slots);
    double* const hitAt = geometry_.data();  // path coordinates of the sites that may be hit
    uint32_t* const hitSite = hitSites_.data();
    NearSite* const nearSite = nearSites_.data();
    size_t hits = 0, nears = 0;
    // The listed sites in site order, then their exact geometry two at a time (each value the
    // same as one at a time: the same operations in the same order). The last pair of an odd
    // list repeats its site in the second lane, which is not filed.
    listedSites_.resize(slots + 1);
    uint32_t* const listedSite = listedSites_.data();
    size_t count = 0;
    for (size_t w = 0; w < words; ++w) {
      for (uint64_t listed = screenWords_[w]; listed != 0; listed &= listed - 1) {
        listedSite[count++] = static_cast<uint32_t>(64 * w + std::countr_zero(listed));
      }
    }
    using Pair = double __attribute__((vector_size(16)));
    using Mask = long long __attribute__((vector_size(16)));
    const ListedLimits limits{Pr, ur, near2, line2, shift, pOld, inner2, sure2};
    const ListedLanes<Pair, Mask> lanes(limits);
    Pair capV = lanes.far;
    size_t start = 0;
    double wideCap = kFar;
#if VANTOREL_WIDE
    if (wide_) {
      start = ListedGeometryWide(siteX, siteY, siteZ, listedSite, count, limits, nearSite, nears,
                                 hitAt, hitSite, hits, wideCap);
    }
#endif
    for (size_t k = start; k < count; k += 2) {
      const uint32_t i0 = listedSite[k];
      const uint32_t i1 = k + 1 < count ? listedSite[k + 1] : i0;
      Pair p0, b02;
      Mask isNear, mayHit;
      lanes.Test(Pair{siteX[i0], siteX[i1]}, Pair{siteY[i0], siteY[i1]}, Pair{siteZ[i0], siteZ[i1]},
                 p0, b02, isNear, mayHit, capV);
      // Filed without branches (the outcomes follow no pattern the processor could learn):
      // every site is written, the counts move on only for those that belong.
      auto file = [&](uint32_t i, double p, double b2, long long nearLane, long long hitLane) {
        nearSite[nears] = {i, p, b2};
        nears += static_cast<size_t>(nearLane & 1);
        hitAt[hits] = p;
        hitSite[hits] = i;
        hits += static_cast<size_t>(hitLane & 1);
      };
      file(i0, p0[0], b02[0], isNear[0], mayHit[0]);
      if (k + 1 < count) file(i1, p0[1], b02[1], isNear[1], mayHit[1]);
    }
    pCap = std::min(wideCap, std::min(capV[0], capV[1]));
    nearCount_ = nears;
    // The sites that can still be kept partners, drawn in site order.
    const double pLast = pCap + simultaneous_ + shift;
    for (size_t k = 0; k < hits; ++k) {
      if ((hitAt[k] <= pLast) & (hitAt[k] - shift <= pMax)) visit(hitSite[k]);
    }
  }
  if (found != 0) return KeepFoundGroup(partners, found, nearestFound, pMin, pMax, b2Min, b2Out);

  // Nothing hit: the closest miss. `sure` is the largest impact parameter of a site that is
  // ahead and outside the impact circle however it is displaced; the closest miss lies within
  // it, so a site whose smallest possible impact parameter exceeds it cannot be that miss.
  // Every site's geometry, two sites side by side (each value the same as one at a time).
  geometry_.resize(2 * slots);
  double* const pAlong = geometry_.data();
  // b0² of the sites whose window can open (ahead of pOld, however displaced); +∞ elsewhere.
  double* const bAhead2 = pAlong + slots;
  using Pair = double __attribute__((vector_size(16)));
  using Mask = long long __attribute__((vector_size(16)));
  auto both = [](double v) { return Pair{v, v}; };
  const Pair px = both(Pr.x), py = both(Pr.y), pz = both(Pr.z);
  const Pair ux = both(ur.x), uy = both(ur.y), uz = both(ur.z);
  const Pair shiftV = both(shift), pOldV = both(pOld), inner2V = both(inner2);
  const Pair zero = both(0.0), far2 = both(kFar * kFar);
  const Pair never = both(std::numeric_limits<double>::infinity());
  Pair outsideV = far2;
  for (size_t i = 0; i < slots; i += 2) {
    const Pair dx = LoadLanes<Pair>(siteX + i) - px, dy = LoadLanes<Pair>(siteY + i) - py,
               dz = LoadLanes<Pair>(siteZ + i) - pz;
    const Pair d02 = dx * dx + dy * dy + dz * dz;
    const Pair p0 = dx * ux + dy * uy + dz * uz;
    const Pair diff = d02 - p0 * p0;
    const Pair b02 = zero < diff ? diff : zero;  // std::max(0.0, diff)
    // A site that does not count is pushed beyond kFar², which no environment reaches (the
    // minimum of the others is exact).
    const Mask counts = (p0 - shiftV > pOldV) & (b02 >= inner2V);
    const Pair pushed = b02 + (counts != 0 ? zero : far2);
    outsideV = pushed < outsideV ? pushed : outsideV;
    const Pair ahead = p0 + shiftV > pOldV ? b02 : never;
    std::memcpy(pAlong + i, &p0, sizeof p0);
    std::memcpy(bAhead2 + i, &ahead, sizeof ahead);
  }
  const double outside2 = std::min(outsideV[0], outsideV[1]);
  const double sure = std::sqrt(outside2) + 2.0 * shift;
  const double sureMiss2 = sure * sure;
  // Not yet drawn, ahead, within `sure`, and within reach of the impact circle or closer than
  // the closest miss so far (the window has no far end while nothing is hit).
  for (size_t i = 0; i < n; ++i) {
    if ((drawn[i / 64] >> (i % 64)) & 1) continue;
    const double b02 = bAhead2[i];
    if (!(b02 <= sureMiss2) || !(pAlong[i] - shift <= pMax)) continue;
    if (b02 < inner2 || b02 < miss2) visit(i);
  }

  if (found != 0) return KeepFoundGroup(partners, found, nearestFound, pMin, pMax, b2Min, b2Out);
  if (pMiss == kFar) pMiss = ghiLimit_;
  ion.Ghi = pMiss;
  nearest_ = miss;
  return 0;
}

// As KeepSimultaneousGroup, on the sites the sparse search found hit (their path coordinates
// and squared impact parameters worked out as that function does): only those kept become
// partners, in the order found.
int Crystal::KeepFoundGroup(std::vector<Particle>& partners, size_t found, size_t nearestFound,
                            double pMin, double pMax, double b2Min, double& b2Out) {
  const Candidate& nearest = candidates_[nearestFound];
  nearest_ = sites_[nearest.index];
  nearest_.species = nearest.species;
  nearest_.position = nearest.x;
  b2Out = b2Min;
  const double r2p = r2Prune_;
  int kept = 0;
  for (size_t k = 0; k < found; ++k) {
    const Candidate& c = candidates_[k];
    const double p = c.p;
    bool keep;
    if (p <= pMin) {
      keep = true;
    } else if (p > pMax) {
      keep = false;
    } else {
      const double t = r2p - (p - pMin) * (p - pMin);
      keep = !(c.b2 > t || b2Min > t);
    }
    if (!keep) continue;
    if (c.b2 < b2Out) b2Out = c.b2;
    Particle& partner = partners.emplace_back();
    partner.site = sites_[c.index];
    partner.site.species = c.species;
    partner.site.position = c.x;
    partner.Org = c.origin;
    ++kept;
  }
  return kept;
}

double Crystal::WorkOutNearReach(int species) {
  const int atoms = setup_->atoms.NumberOfElements();
  const bool known = species >= 1 && species <= atoms;
  double& reach = nearReach_[known ? species : 0];
  if (reach == 0.0) {
    // A particle of no known species takes the largest reach of every pair.
    for (int a = known ? species : 1; a <= (known ? species : atoms); ++a) {
      for (int n = 1; n <= atoms; ++n) {
        reach = std::max(
            reach, ScreenedPotentialReach(setup_->AtomByNumber(a).Z, setup_->AtomByNumber(n).Z));
      }
    }
  }
  return reach;
}

const std::vector<Vector>& Crystal::NearAtomsAlong(double along, double reach, RandomGenerator& g) {
  if (!nearPending_) return nearAtoms_;
  // A site displaced by at most the search's shift lies within `reach` of the step only when its
  // undisplaced position lies within reach + shift. Its squared distance from the step follows
  // from its path coordinate and its squared distance from the line (rounded by far less than
  // the 1e-9 Å² added).
  const double bound = reach + searchShift_;
  const double bound2 = bound * bound + 1e-9;
  const double from = std::min(0.0, along), to = std::max(0.0, along);
  nearAtoms_.clear();
  for (size_t k = 0; k < nearCount_; ++k) {
    const NearSite& site = nearSites_[k];
    const double beyond = site.p0 < from ? from - site.p0 : site.p0 > to ? site.p0 - to : 0.0;
    if (site.b02 + beyond * beyond > bound2) continue;
    const uint32_t i = site.index;
    if (!((marks_[i / 64] >> (i % 64)) & 1)) {
      Vector origin, x;
      DrawSite(i, g, origin, x);
    }
    const Vector d = displaced_[i] - searchPosition_;
    if (Dot(d, d) <= kNearAtomRange2) nearAtoms_.push_back(displaced_[i] + searchOffset_);
  }
  return nearAtoms_;
}

void Crystal::CreateIADS(const std::string& tableName, const EDT1D* radial, int points) {
  const auto start = std::chrono::steady_clock::now();
  const double a = lattice_.x;
  const double b = lattice_.y;
  const double c = lattice_.z;
  const std::string path = DensityDirectory() + tableName;
  if (!EDT::HeaderFits(path + EDT::BinarySuffix(), a, points, b, points, c, points)) {
    Fail(ExitCode::kBadInput,
         "# Error: Crystal::CreateIADS, the path is too long for the 301-byte table header: " +
             path + EDT::BinarySuffix() + "\n");
  }

  // Per site: position and the radial tables of its species.
  struct Term {
    const EDT1D* a;
    const EDT1D* b;
    double f;
    double g;
    bool mixed;
  };
  const size_t n = sites_.size();
  std::vector<double> sx(n), sy(n), sz(n), dx2(n), dxy2(n);
  std::vector<Term> terms(n);
  auto table = [radial](int species) -> const EDT1D* {
    if (species < 1 || species > kMaxAtoms || radial[species].LastIndex() < 3) {
      Fail(ExitCode::kBadInput, "# Error: Crystal::CreateIADS, no radial density read for atom " +
                                    std::to_string(species) + "\n");
    }
    return &radial[species];
  };
  for (size_t s = 0; s < n; ++s) {
    const LatticeSite& site = sites_[s];
    sx[s] = site.position.x;
    sy[s] = site.position.y;
    sz[s] = site.position.z;
    if (site.fraction != 1.0) {
      terms[s] = {table(site.speciesA), table(site.speciesB), site.fraction, 1.0 - site.fraction,
                  true};
    } else {
      terms[s] = {table(site.species), nullptr, 1.0, 0.0, false};
    }
  }

  iads_->Allocate(a, b, c, points, points, points);
  const double stepX = a / points;
  const double stepY = b / points;
  const double stepZ = c / points;
  std::vector<double> zs(points);
  for (int k = 0; k < points; ++k) zs[k] = -c / 2.0 + k * stepZ;

  for (int i = 0; i < points; ++i) {
    const double x = -a / 2.0 + i * stepX;
    for (size_t s = 0; s < n; ++s) {
      const double d = x - sx[s];
      dx2[s] = d * d;
    }
    for (int j = 0; j < points; ++j) {
      const double y = -b / 2.0 + j * stepY;
      for (size_t s = 0; s < n; ++s) {
        const double d = y - sy[s];
        dxy2[s] = dx2[s] + d * d;
      }
      for (int k = 0; k < points; ++k) {
        const double z = zs[k];
        double sum = 0.0;
        for (size_t s = 0; s < n; ++s) {
          const double d = z - sz[s];
          const double r = std::sqrt(dxy2[s] + d * d);
          const Term& t = terms[s];
          if (t.mixed) {
            sum += t.f * t.a->Density(r) + t.g * t.b->Density(r);
          } else {
            sum += t.a->Density(r);
          }
        }
        iads_->Set(i, j, k, sum);
      }
    }
    std::cerr << std::setw(8) << points - i << "\b\b\b\b\b\b\b\b\b";
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cerr << "# " << seconds << " seconds\n";
  iads_->SaveBinTable3D(path, IadsInputs(points));
}
