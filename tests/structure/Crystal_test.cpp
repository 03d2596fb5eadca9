// Crystal lattice: site generation, cell figures, neighbour environment, XMol picture, rotation,
// nearest site, the partner search and the IADS density table.

#include "structure/Crystal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "StructureTestSupport.h"
#include "base/AtomicFile.h"
#include "base/Matrix3.h"
#include "base/RandomGenerator.h"
#include "base/WideLanes.h"
#include "config/Parameters.h"
#include "physics/EDT1D.h"
#include "physics/NonLocalLoss.h"
#include "species/Thermal.h"

namespace {

using structure_test::ScratchDir;
using structure_test::TestSetup;
using structure_test::UseAtoms;

constexpr double kGhiLimit = 0.1 + kLengthTolerance;

// Diamond silicon: face-centred, basis (0,0,0) and (¼,¼,¼), a = 5.431 Å.
Crystal DiamondBlock(int* sites = nullptr) {
  Crystal c(1.5, 2.7155, NullVector, kGhiLimit, 0.5);
  c.UseSetup(TestSetup());
  c.MakeIt1({0.0, 0.0, 0.0}, FACE_CENTERED, 1, 1, 1.0);
  c.MakeIt1({0.25, 0.25, 0.25}, FACE_CENTERED, 1, 1, 1.0);
  const int n = c.MakeCell(5.431, 5.431, 5.431, 90.0, 90.0, 90.0);
  if (sites != nullptr) *sites = n;
  return c;
}

// Zinc-blende (diamond when both species are the same): `first` on the face-centred sites,
// `second` a quarter of the diagonal on, cubic cell edge `a`, the given interaction radius.
Crystal ZincBlende(double a, int first, int second, double radius) {
  Crystal c(1.5, radius, NullVector, kGhiLimit, 0.5);
  c.UseSetup(TestSetup());
  c.MakeIt1({0.0, 0.0, 0.0}, FACE_CENTERED, first, first, 1.0);
  c.MakeIt1({0.25, 0.25, 0.25}, FACE_CENTERED, second, second, 1.0);
  c.MakeCell(a, a, a, 90.0, 90.0, 90.0);
  c.MakeNeighbors({0.0, 0.0, 0.0});
  c.MakeNeighbors({0.25, 0.25, 0.25});
  c.Finish(1.5, radius, {a, a, a}, kGhiLimit, 0.5);
  return c;
}

Crystal DiamondSi() {
  return ZincBlende(5.431, 1, 1, 2.7155);
}

class CrystalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseAtoms();
    TestSetup().axes = Matrix3{};
  }
  void TearDown() override { TestSetup().axes = Matrix3{}; }
};

TEST_F(CrystalTest, DiamondSiliconFigures) {
  int sites = 0;
  Crystal block = DiamondBlock(&sites);
  EXPECT_EQ(sites, 1728);
  EXPECT_EQ(block.Extent(), 3);
  EXPECT_NEAR(block.CellVolume(), 160.19, 0.005);
  EXPECT_NEAR(block.TheoreticalDensity(), 4.994e22, 0.0005e22);
  EXPECT_NEAR(std::sqrt(block.MeanRadius2()), 1.6846, 0.00005);

  const std::vector<LatticeSite> all = block.Sites();
  block.MakeNeighbors({0.0, 0.0, 0.0});
  EXPECT_NEAR(block.NeighborRadius(), 7.419, 0.0005);
  block.MakeNeighbors({0.25, 0.25, 0.25});
  block.Finish(1.5, 2.7155, {5.431, 5.431, 5.431}, kGhiLimit, 0.5);

  // The environment is the first neighbour list: every block site closer than 7.419 Å to the
  // origin, by ascending distance, ties in block order.
  std::vector<std::pair<double, size_t>> expected;
  for (size_t i = 0; i < all.size(); ++i) {
    const double d = Norm(all[i].position);
    if (d < block.NeighborRadius()) expected.push_back({d, i});
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& p, const auto& q) { return p.first < q.first; });
  ASSERT_EQ(block.NumberOfSites(), static_cast<int>(expected.size()));
  EXPECT_EQ(block.NumberOfSites(), 87);  // 1 + 4 + 12 + 12 + 6 + 12 + 24 + 16 shells
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(block.Sites()[i].position, all[expected[i].second].position) << i;
  }
  // The second list is centred on the second basis atom at (¼a, ¼a, −¼a).
  const Vector second{5.431 / 4, 5.431 / 4, -5.431 / 4};
  EXPECT_EQ(block.Neighbors(1).size(), expected.size());
  EXPECT_NEAR(Norm(block.Neighbors(1)[0].position), 0.0, 1e-12);
  EXPECT_EQ(block.Neighbors(1)[1].basis, 0);
  EXPECT_NEAR(Norm(block.Neighbors(1)[1].position), Norm(second), 1e-12);
}

TEST_F(CrystalTest, BasisReductionAndCentringShifts) {
  struct Case {
    int type;
    int points;
    Vector shift;
  };
  const Case cases[] = {
      {PRIMITIVE, 1, {1.0, 0.0, 0.0}},      {BODY_CENTERED, 2, {0.5, 0.5, 0.5}},
      {A_END_CENTERED, 2, {0.5, 0.5, 0.0}}, {B_END_CENTERED, 2, {0.0, 0.5, 0.5}},
      {C_END_CENTERED, 2, {0.5, 0.0, 0.5}}, {FACE_CENTERED, 4, {0.5, 0.5, 0.0}},
  };
  for (const Case& c : cases) {
    Crystal crystal(1.5, 2.0, NullVector, kGhiLimit, 0.5);
    crystal.UseSetup(TestSetup());
    crystal.MakeIt1({0.5, 0.75, 0.25}, c.type, 2, 1, 0.4);
    const std::vector<LatticeSite>& s = crystal.Sites();
    ASSERT_EQ(s.size(), 216u * c.points) << c.type;
    // 0.5 → −0.5 and 0.75 → −0.25; the first cell is (−3, −3, −3); the third axis is negated.
    EXPECT_EQ(s[0].position, (Vector{-3.5, -3.25, 2.75})) << c.type;
    EXPECT_EQ(s[1].position, (s[0].position + Vector{c.shift.x, c.shift.y, -c.shift.z})) << c.type;
    EXPECT_EQ(s[0].species, 2);
    EXPECT_EQ(s[0].speciesA, 2);
    EXPECT_EQ(s[0].speciesB, 1);
    EXPECT_EQ(s[0].fraction, 0.4);
    EXPECT_EQ(s.back().basis, 0);
  }
  // Face-centred shifts in order: (½,½,0), (0,½,½), (½,0,½).
  Crystal fcc(1.5, 2.0, NullVector, kGhiLimit, 0.5);
  fcc.UseSetup(TestSetup());
  fcc.MakeIt1({0.0, 0.0, 0.0}, FACE_CENTERED, 1, 1, 1.0);
  EXPECT_EQ(fcc.Sites()[2].position, (Vector{-3.0, -2.5, 2.5}));
  EXPECT_EQ(fcc.Sites()[3].position, (Vector{-2.5, -3.0, 2.5}));
}

TEST_F(CrystalTest, CellGeometryZeroesTinyCoordinates) {
  // Hexagonal cell; the basis x of 2e-6 (6e-6 Å) vanishes.
  Crystal c(1.5, 2.0, NullVector, kGhiLimit, 0.5);
  c.UseSetup(TestSetup());
  c.MakeIt1({2e-6, 0.0, 0.0}, PRIMITIVE, 1, 1, 1.0);
  c.MakeCell(3.0, 3.0, 5.0, 90.0, 90.0, 120.0);
  EXPECT_NEAR(c.CellVolume(), 3.0 * 3.0 * 5.0 * std::sqrt(3.0) / 2.0, 1e-12);
  EXPECT_NEAR(c.TheoreticalDensity(), 1.0 / c.CellVolume() * 1e24, 1e10);
  int origin = 0;
  for (const LatticeSite& s : c.Sites()) {
    if (s.position == NullVector) ++origin;
    for (double v : {s.position.x, s.position.y, s.position.z}) {
      EXPECT_TRUE(v == 0.0 || std::fabs(v) >= kLengthTolerance) << v;
    }
  }
  EXPECT_EQ(origin, 1);
  // Fractional (1, 1, −1) lands at a + b + c vectors: (3 − 1.5, 3·sin 120°, 5).
  const auto& s = c.Sites();
  const auto it = std::find_if(s.begin(), s.end(), [](const LatticeSite& site) {
    return std::fabs(site.position.x - 1.5) < 1e-4 && std::fabs(site.position.z - 5.0) < 1e-9 &&
           site.position.y > 0 && site.position.y < 3;
  });
  ASSERT_NE(it, s.end());
  EXPECT_NEAR(it->position.y, 3.0 * std::sqrt(3.0) / 2.0, 1e-12);
}

TEST_F(CrystalTest, XMolPictureInTargetAxes) {
  const std::string dir = ScratchDir("crystal");
  Crystal c(0.0, 2.0, NullVector, kGhiLimit, 0.5);
  c.UseSetup(TestSetup());
  c.MakeIt1({0.0, 0.0, 0.0}, PRIMITIVE, 2, 2, 1.0);
  c.MakeIt1({0.5, 0.5, 0.5}, PRIMITIVE, 1, 1, 1.0);
  c.MakeCell(2.0, 2.0, 2.0, 90.0, 90.0, 90.0);
  TestSetup().axes.row[0] = {0.0, 0.6, 0.8};
  TestSetup().axes.row[1] = {1.0, 0.0, 0.0};
  TestSetup().axes.row[2] = {0.0, 0.8, -0.6};
  c.ShowToXMol(dir + "Layer_01.xyz");

  std::string expected = std::to_string(c.NumberOfSites()) + "\n\n";
  ASSERT_EQ(c.NumberOfSites(), 16);
  for (const LatticeSite& s : c.Sites()) {
    char line[128];
    std::snprintf(line, sizeof line, "%s %#10.6g %#10.6g %#10.6g\n", s.species == 1 ? "Si" : "B",
                  TestSetup().axes.RowDot(0, s.position), TestSetup().axes.RowDot(1, s.position),
                  TestSetup().axes.RowDot(2, s.position));
    expected += line;
  }
  std::string file;
  ASSERT_TRUE(ReadWholeFile(dir + "Layer_01.xyz", file));
  EXPECT_EQ(file, expected);
  EXPECT_NE(file.find("\nB    0.00000    0.00000    0.00000\n"), std::string::npos);
}

TEST_F(CrystalTest, RotateResetAndNearestSite) {
  Crystal si = DiamondSi();
  Matrix3 m;
  RandomGenerator g;
  g.RandomRotation(m);
  si.Rotate(m);
  const auto& ref = si.Neighbors(0);
  for (int i = 0; i < si.NumberOfSites(); ++i) {
    EXPECT_EQ(si.Sites()[i].position, m.Apply(ref[i].position));
  }
  si.Reset();
  for (int i = 0; i < si.NumberOfSites(); ++i) {
    EXPECT_EQ(si.Sites()[i].position, ref[i].position);
  }

  const Vector bond = si.Sites()[1].position;
  const LatticeSite near = si.NearestSite(0.9 * bond + Vector{0.01, 0.0, 0.0});
  EXPECT_EQ(near.position, bond);
  EXPECT_EQ(si.Nearest().position, bond);
  // Exactly halfway between the origin and its neighbour: the first one wins.
  EXPECT_EQ(si.NearestSite(0.5 * bond).position, NullVector);
}

// With deferred rotations the nearest site is sought in the reference frame, two sites at a
// time; it must be the first of the closest ones in site order, as one at a time. Probes halfway
// between two sites of the inner shells put exact ties between every pair of positions.
TEST_F(CrystalTest, DeferredNearestSiteIsTheFirstOfTheClosest) {
  Crystal si = DiamondSi();
  si.DeferRotations(true);
  si.Rotate(Matrix3{});  // the identity: the reference frame turns positions exactly
  const std::vector<LatticeSite>& sites = si.Sites();
  auto firstClosest = [&sites](const Vector& p) {
    size_t best = 0;
    double best2 = 1e20;
    for (size_t i = 0; i < sites.size(); ++i) {
      const Vector d = sites[i].position - p;
      if (Dot(d, d) < best2) {
        best2 = Dot(d, d);
        best = i;
      }
    }
    return sites[best].position;
  };
  int ties = 0;
  for (size_t i = 0; i < 17; ++i) {
    for (size_t j = i + 1; j < 17; ++j) {
      const Vector probe = 0.5 * (sites[i].position + sites[j].position);
      const Vector di = sites[i].position - probe, dj = sites[j].position - probe;
      if (Dot(di, di) == Dot(dj, dj)) ++ties;
      SCOPED_TRACE("sites " + std::to_string(i) + " and " + std::to_string(j));
      EXPECT_EQ(si.NearestSite(probe).position, firstClosest(probe));
    }
  }
  EXPECT_GT(ties, 60);
}

// A sparse cubic cell (a = 40 Å) whose basis places five atoms around the origin:
//   A (0,0,0), B (−1,1,0), C (−0.8,−1.2,0), D (−0.55,0.3,1.975), E (2,3,0).
Crystal FiveAtoms(double fraction = 1.0) {
  const double a = 40.0;
  Crystal c(1.5, 2.0, NullVector, kGhiLimit, 0.5);
  c.UseSetup(TestSetup());
  const Vector atoms[5] = {
      {0.0, 0.0, 0.0}, {-1.0, 1.0, 0.0}, {-0.8, -1.2, 0.0}, {-0.55, 0.3, 1.975}, {2.0, 3.0, 0.0}};
  for (const Vector& p : atoms) {
    // Fractions in [0, 1); the third axis is built negated.
    Vector f{p.x / a, p.y / a, -p.z / a};
    if (f.x < 0) f.x += 1.0;
    if (f.y < 0) f.y += 1.0;
    if (f.z < 0) f.z += 1.0;
    c.MakeIt1(f, PRIMITIVE, 1, 2, fraction);
  }
  c.MakeCell(a, a, a, 90.0, 90.0, 90.0);
  for (const Vector& p : atoms) c.MakeNeighbors({p.x / a, p.y / a, -p.z / a});
  c.Finish(1.5, 2.0, {a, a, a}, kGhiLimit, 0.5);
  return c;
}

Particle Ion(const Vector& position, const Vector& offset) {
  Particle ion;
  ion.site.position = position;
  ion.Abs = position + offset;
  ion.Dir = {1.0, 0.0, 0.0};
  ion.Ghi = kGhiLimit;
  ion.Status = PROJECTILE;
  return ion;
}

// The atoms of `atoms` within `reach` of the step of `ion` from its position along its direction
// to the path coordinate `along` (negative: backwards).
std::vector<Vector> WithinReach(const std::vector<Vector>& atoms, const Particle& ion, double along,
                                double reach) {
  std::vector<Vector> out;
  for (const Vector& a : atoms) {
    const Vector w = a - ion.Abs;
    const double t = std::clamp(Dot(w, ion.Dir), std::min(0.0, along), std::max(0.0, along));
    if (Norm(w - t * ion.Dir) <= reach) out.push_back(a);
  }
  return out;
}

std::vector<Vector> Positions(const std::vector<Particle>& partners) {
  std::vector<Vector> out;
  for (const Particle& p : partners) out.push_back(p.site.position);
  return out;
}

TEST_F(CrystalTest, FindPartnersKeepsTheSimultaneousGroup) {
  Crystal c = FiveAtoms();
  ASSERT_EQ(c.NumberOfSites(), 5);
  const Vector A{0, 0, 0}, C{-0.8, -1.2, 0}, D{-0.55, 0.3, 1.975};
  auto near = [](const Vector& p, const Vector& q) { return Distance(p, q) < 1e-9; };
  RandomGenerator g;
  std::vector<Particle> partners;

  // Along y = 0.3: B is nearest (p = 5, b² = 0.49); C (p = 5.2) joins it; A (p = 6) passed the
  // scan before B was seen and is pruned; D (p = 5.45, b² = 3.90) lies within the simultaneous
  // distance but its impact circle no longer overlaps: R² − 0.45² = 3.7975 < 3.90.
  Particle ion = Ion({-6.0, 0.3, 0.0}, {100.0, 0.0, 0.0});
  double b2 = 0.0;
  ASSERT_EQ(c.FindPartners(partners, ion, b2, g, 0.0, 1e9), 2);
  const std::vector<Vector> found = Positions(partners);
  EXPECT_TRUE(near(found[0], {-1.0, 1.0, 0.0}));
  EXPECT_TRUE(near(found[1], C));
  EXPECT_NEAR(b2, 0.49, 1e-9);
  EXPECT_TRUE(near(c.Nearest().position, {-1.0, 1.0, 0.0}));
  EXPECT_EQ(ion.Ghi, kGhiLimit);
  for (const Particle& p : partners) {
    EXPECT_EQ(p.Org, p.site.position);
    EXPECT_EQ(p.Status, LATTICE_ATOM);
    EXPECT_EQ(p.Ghi, 0.1);
    EXPECT_EQ(p.Weight, 1.0);
  }

  // B behind the front surface (depth 99 < 99.1): never a partner. C becomes the nearest and D
  // now overlaps (R² − 0.25² = 3.9375 ≥ 3.90); A is pruned.
  partners.clear();
  ion = Ion({-6.0, 0.3, 0.0}, {100.0, 0.0, 0.0});
  ASSERT_EQ(c.FindPartners(partners, ion, b2, g, 99.1, 1e9), 2);
  EXPECT_TRUE(near(partners[0].site.position, C));
  EXPECT_TRUE(near(partners[1].site.position, D));
  EXPECT_NEAR(b2, 2.25, 1e-9);

  // Partners are appended after what the caller keeps; a Ghi beyond B's path coordinate hides B.
  partners.assign(1, Particle{});
  ion = Ion({-6.0, 0.3, 0.0}, {100.0, 0.0, 0.0});
  ion.Ghi = 5.1;
  ASSERT_EQ(c.FindPartners(partners, ion, b2, g, 0.0, 1e9), 2);
  ASSERT_EQ(partners.size(), 3u);
  EXPECT_TRUE(near(partners[1].site.position, C));
  EXPECT_TRUE(near(partners[2].site.position, D));
  (void)A;
}

TEST_F(CrystalTest, FindPartnersMissSetsGhi) {
  Crystal c = FiveAtoms();
  RandomGenerator g;
  std::vector<Particle> partners;
  double b2 = 0.0;

  // Nothing within R of the line y = 5.5: the closest miss is E (b² = 6.25, p = 8).
  Particle ion = Ion({-6.0, 5.5, 0.0}, {100.0, 0.0, 0.0});
  EXPECT_EQ(c.FindPartners(partners, ion, b2, g, 0.0, 1e9), 0);
  EXPECT_TRUE(partners.empty());
  EXPECT_NEAR(ion.Ghi, 8.0, 1e-9);
  EXPECT_NEAR(b2, 6.25, 1e-9);
  EXPECT_NEAR(Distance(c.Nearest().position, {2.0, 3.0, 0.0}), 0.0, 1e-9);

  // Along y = 0.3 every atom but E is within R, yet all lie beyond the back surface: they are
  // neither partners nor misses, so the closest miss is still E (b² = 7.29, p = 8).
  ion = Ion({-6.0, 0.3, 0.0}, {100.0, 0.0, 0.0});
  EXPECT_EQ(c.FindPartners(partners, ion, b2, g, 0.0, 50.0), 0);
  EXPECT_NEAR(ion.Ghi, 8.0, 1e-9);
  EXPECT_NEAR(b2, 7.29, 1e-9);

  // Every atom behind the ion: the Ghi limit, and an empty nearest-site record.
  ion = Ion({50.0, 0.0, 0.0}, {100.0, 0.0, 0.0});
  EXPECT_EQ(c.FindPartners(partners, ion, b2, g, 0.0, 1e9), 0);
  EXPECT_EQ(ion.Ghi, kGhiLimit);
  EXPECT_EQ(b2, 4096.0);
  EXPECT_EQ(c.Nearest().species, 0);
  EXPECT_EQ(c.Nearest().fraction, 1.0);
  EXPECT_EQ(c.Nearest().position, NullVector);
}

TEST_F(CrystalTest, FindPartnersListsTheNearAtomsInTargetPositions) {
  Crystal c = FiveAtoms();
  RandomGenerator g;
  std::vector<Particle> partners;
  double b2 = 0.0;
  const Vector offset{100.0, -3.0, 7.0};
  Particle ion = Ion({0.5, 0.2, 0.0}, offset);
  // Searched twice: the list holds the atoms of the latest search only.
  Particle first = ion;
  c.FindPartners(partners, first, b2, g, -1e9, 1e9);
  c.FindPartners(partners, ion, b2, g, -1e9, 1e9);
  const Vector o = ion.Abs - ion.site.position;
  std::vector<Vector> expected;
  for (const LatticeSite& s : c.Sites()) {
    if (Distance(s.position, ion.site.position) <= 3.0) expected.push_back(s.position + o);
  }
  EXPECT_EQ(expected.size(), 4u);  // A, B, C and D; E is 3.4 Å away
  EXPECT_EQ(c.NearAtoms(), expected);
}

TEST_F(CrystalTest, FindPartnersDisplacesThermallyAndDrawsFourNumbersPerSite) {
  ThermalSetUp(TestSetup().thermal, TestSetup().atoms, 300.0);
  const double amplitude = TestSetup().thermal[kThermalTableSize + 1];
  ASSERT_GT(amplitude, 0.05);
  Crystal c = FiveAtoms();
  RandomGenerator g, replay;
  std::vector<Particle> partners;
  double b2 = 0.0;
  Particle ion = Ion({-6.0, 0.3, 0.0}, {100.0, 0.0, 0.0});
  ASSERT_GT(c.FindPartners(partners, ion, b2, g, 0.0, 1e9), 0);
  for (const Particle& p : partners) {
    const Vector d = p.site.position - p.Org;
    EXPECT_NE(d, NullVector);
    for (double v : {d.x, d.y, d.z}) EXPECT_LE(std::fabs(v), 3.38 * amplitude);
    EXPECT_TRUE(std::any_of(c.Sites().begin(), c.Sites().end(),
                            [&](const LatticeSite& s) { return s.position == p.Org; }));
  }
  // One species draw and three displacement draws per site of the environment.
  for (int i = 0; i < 4 * c.NumberOfSites(); ++i) replay.Uniform();
  EXPECT_EQ(g.Uniform(), replay.Uniform());
}

// In both streams (the per-ion stream draws a species only for a site that can hold two).
TEST_F(CrystalTest, MixedSiteHoldsItsFirstSpeciesInItsShareOfDraws) {
  for (const bool perIon : {false, true}) {
    SCOPED_TRACE(perIon ? "per-ion stream" : "run-wide stream");
    Crystal c = FiveAtoms(0.3);
    RandomGenerator g;
    if (perIon) g.SeedIon(7, 8, 9);
    std::vector<Particle> partners;
    double b2 = 0.0;
    int first = 0;
    const int searches = 20000;
    for (int n = 0; n < searches; ++n) {
      partners.clear();
      Particle ion = Ion({-6.0, 0.3, 0.0}, {100.0, 0.0, 0.0});
      ASSERT_EQ(c.FindPartners(partners, ion, b2, g, 0.0, 1e9), 2);
      ASSERT_TRUE(partners[0].site.species == 1 || partners[0].site.species == 2);
      if (partners[0].site.species == 1) ++first;
    }
    EXPECT_NEAR(static_cast<double>(first) / searches, 0.3, 0.015);
  }
}

TEST_F(CrystalTest, IadsEqualsTheDirectSumAndIsSaved) {
  const std::string dir = ScratchDir("crystal");
  setenv("EDTDIR", dir.c_str(), 1);
  structure_test::WriteRadial(dir + "N14.den", 14.0, 2.0);
  structure_test::WriteRadial(dir + "N05.den", 5.0, 3.0);
  ::testing::internal::CaptureStderr();
  std::vector<EDT1D> radial(kMaxAtoms + 1);
  radial[1].ReadTable("N14.den");
  radial[2].ReadTable("N05.den");

  // A pure and a mixed basis site in a non-cubic box.
  Crystal c(0.5, 1.5, NullVector, kGhiLimit, 0.5);
  c.UseSetup(TestSetup());
  c.MakeIt1({0.0, 0.0, 0.0}, PRIMITIVE, 1, 1, 1.0);
  c.MakeIt1({0.5, 0.5, 0.25}, BODY_CENTERED, 1, 2, 0.3);
  c.MakeCell(3.0, 3.5, 4.0, 90.0, 90.0, 90.0);
  c.MakeNeighbors({0.0, 0.0, 0.0});
  c.MakeNeighbors({0.5, 0.5, 0.25});
  c.Finish(0.5, 1.5, {3.0, 3.5, 4.0}, kGhiLimit, 0.5);
  const int points = 12;
  c.CreateIADS("EDT_Mix", radial.data(), points);
  const std::string err = ::testing::internal::GetCapturedStderr();

  const EDT& t = c.Iads();
  ASSERT_EQ(t.N1(), points);
  EXPECT_EQ(t.L2(), 3.5);
  for (int i = 0; i < points; ++i)
    for (int j = 0; j < points; ++j)
      for (int k = 0; k < points; ++k) {
        const Vector x{-3.0 / 2 + i * (3.0 / points), -3.5 / 2 + j * (3.5 / points),
                       -4.0 / 2 + k * (4.0 / points)};
        double sum = 0.0;
        for (const LatticeSite& s : c.Sites()) {
          const double r = Distance(x, s.position);
          sum += s.fraction != 1.0 ? s.fraction * radial[s.speciesA].Density(r) +
                                         (1.0 - s.fraction) * radial[s.speciesB].Density(r)
                                   : radial[s.species].Density(r);
        }
        ASSERT_NEAR(t.Get(i, j, k), sum, 1e-12 * sum) << i << " " << j << " " << k;
      }

  EXPECT_NE(err.find("      12\b\b\b\b\b\b\b\b\b      11\b\b\b\b\b\b\b\b\b"), std::string::npos);
  EXPECT_TRUE(std::regex_search(err, std::regex("\n?# [0-9.e-]+ seconds\n# Binary 3D density "
                                                "table written \\(.*EDT_Mix.lit\\)\n$")))
      << err;
  EDT back;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(back.ReadTable3D("EDT_Mix", 0), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(back.Values(), t.Values());

  // One atom in a 5.431 Å cell on the full grid: every index holds its own point
  // ((i − 56)·a/112, ...), where summing 112 steps of a/112 would drift by one index.
  Crystal single(0.0, 0.5, NullVector, kGhiLimit, 0.5);
  single.UseSetup(TestSetup());
  single.MakeIt1({0.0, 0.0, 0.0}, PRIMITIVE, 1, 1, 1.0);
  single.MakeCell(5.431, 5.431, 5.431, 90.0, 90.0, 90.0);
  single.MakeNeighbors({0.0, 0.0, 0.0});
  single.Finish(0.0, 0.5, {5.431, 5.431, 5.431}, kGhiLimit, 0.5);
  ASSERT_EQ(single.NumberOfSites(), 1);
  ::testing::internal::CaptureStderr();
  single.CreateIADS("EDT_One", radial.data());
  ::testing::internal::GetCapturedStderr();
  const double step = 5.431 / kIadsPoints;
  for (int i = 0; i < kIadsPoints; i += 37)
    for (int j = 0; j < kIadsPoints; j += 5)
      for (int k = 0; k < kIadsPoints; ++k) {
        const Vector x{(i - 56) * step, (j - 56) * step, (k - 56) * step};
        const double rho = radial[1].Density(Norm(x));
        ASSERT_NEAR(single.Iads().Get(i, j, k), rho, 1e-9 * rho) << i << " " << j << " " << k;
      }

  // Without EDTDIR the table goes to the working directory.
  unsetenv("EDTDIR");
  {
    structure_test::WorkingDir here(dir);
    ::testing::internal::CaptureStderr();
    c.CreateIADS("EDT_Here", radial.data(), 2);
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "EDT_Here.lit"));
}

TEST(CrystalDeathTest, InvalidCellsAndMisuseAreRefused) {
  UseAtoms();
  auto make = [](int type, Vector edges, Vector angles) {
    Crystal c(1.5, 2.0, NullVector, kGhiLimit, 0.5);
    c.UseSetup(TestSetup());
    c.MakeIt1({0.0, 0.0, 0.0}, type, 1, 1, 1.0);
    c.MakeCell(edges.x, edges.y, edges.z, angles.x, angles.y, angles.z);
  };
  const Vector cube{5.0, 5.0, 5.0}, right{90.0, 90.0, 90.0};
  struct Case {
    int type;
    Vector edges, angles;
    const char* message;
  };
  const Case cases[] = {
      {0, cube, right, "# Error: Crystal::MakeIt1, lattice type 0 is outside 1..6\n"},
      {7, cube, right, "# Error: Crystal::MakeIt1, lattice type 7 is outside 1..6\n"},
      {1,
       {5.0, 0.0, 5.0},
       right,
       "# Error: Crystal::MakeCell, the lattice parameters must be positive lengths\n"},
      {1, {5.0, 5.0, -1.0}, right, "lattice parameters must be positive"},
      {1, cube, {90.0, 0.0, 90.0}, "the cell angles must lie between 0 and 180 degrees\n"},
      {1, cube, {90.0, 90.0, 180.0}, "the cell angles must lie between 0 and 180 degrees\n"},
      {1, cube, {150.0, 150.0, 150.0}, "# Error: Crystal::MakeCell, the cell angles do not form"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(make(c.type, c.edges, c.angles), ::testing::ExitedWithCode(2), c.message);
  }

  auto thirtyOne = [] {
    Crystal c(0.0, 2.0, NullVector, kGhiLimit, 0.5);
    c.UseSetup(TestSetup());
    for (int b = 0; b < 31; ++b) c.MakeIt1({0.01 * b, 0.0, 0.0}, PRIMITIVE, 1, 1, 1.0);
  };
  EXPECT_EXIT(thirtyOne(), ::testing::ExitedWithCode(401 & 0xFF),
              "^# Error: Crystal::MakeIt1, Maximum number of lattice sites reached 30 30\n$");

  auto lowGhi = [] {
    Crystal c = FiveAtoms();
    RandomGenerator g;
    std::vector<Particle> partners;
    double b2;
    Particle ion = Ion({-6.0, 0.3, 0.0}, {});
    ion.Ghi = 0.05;
    c.FindPartners(partners, ion, b2, g, 0.0, 1e9);
  };
  EXPECT_EXIT(lowGhi(), ::testing::ExitedWithCode(2),
              "# Error: Crystal::FindPartners, Ghi 0.05 below the Ghi limit");

  auto unwritable = [] {
    Crystal c(0.0, 2.0, NullVector, kGhiLimit, 0.5);
    c.UseSetup(TestSetup());
    c.MakeIt1({0.0, 0.0, 0.0}, PRIMITIVE, 1, 1, 1.0);
    c.MakeCell(2.0, 2.0, 2.0, 90.0, 90.0, 90.0);
    c.ShowToXMol("/nonexistent-folder/Layer_01.xyz");
  };
  EXPECT_EXIT(unwritable(), ::testing::ExitedWithCode(300 & 0xFF),
              "^# Error: Crystal::ShowToXMol, Can not open the file "
              "/nonexistent-folder/Layer_01.xyz\n$");

  auto noRadial = [] {
    const std::vector<EDT1D> none(kMaxAtoms + 1);
    Crystal c(0.0, 2.0, NullVector, kGhiLimit, 0.5);
    c.UseSetup(TestSetup());
    c.MakeIt1({0.0, 0.0, 0.0}, PRIMITIVE, 3, 3, 1.0);
    c.MakeCell(2.0, 2.0, 2.0, 90.0, 90.0, 90.0);
    c.MakeNeighbors({0.0, 0.0, 0.0});
    c.Finish(0.0, 2.0, {2.0, 2.0, 2.0}, kGhiLimit, 0.5);
    c.CreateIADS("EDT_Ga", none.data(), 4);
  };
  EXPECT_EXIT(noRadial(), ::testing::ExitedWithCode(2),
              "# Error: Crystal::CreateIADS, no radial density read for atom 3\n");
}

}  // namespace

// Without vibrations the sparse search of the per-ion streams sees the same sites as the full
// search, so it must find exactly the same partners, closest miss and near atoms within reach of
// a step, also when the environment is re-oriented (deferred in the sparse search, applied to
// every site in the full).
TEST_F(CrystalTest, SparseSearchFindsWhatTheFullSearchFindsWithoutVibrations) {
  RandomGenerator draws;  // places and directions of the particles
  // An interaction radius of 1.2 Å leaves many searches without a partner.
  const auto silicon = [] { return ZincBlende(5.431, 1, 1, 1.2); };
  for (const bool rotate : {false, true}) {
    Crystal full = silicon();
    Crystal sparse = silicon();
    sparse.DeferRotations(true);
    Matrix3 m;
    if (rotate) {
      draws.RandomRotation(m);
      full.Rotate(m);
      sparse.Rotate(m);
    }
    RandomGenerator runWide;
    RandomGenerator perIon;
    perIon.SeedIon(1, 2, 3);
    int hits = 0, misses = 0;
    for (int n = 0; n < 400; ++n) {
      SCOPED_TRACE("rotated " + std::to_string(rotate) + ", particle " + std::to_string(n));
      const Vector place{(draws.Uniform() - 0.5) * 5.431, (draws.Uniform() - 0.5) * 5.431,
                         (draws.Uniform() - 0.5) * 5.431};
      Matrix3 turn;
      draws.RandomRotation(turn);
      Particle a = Ion(place, {200.0, 0.0, 0.0});
      a.Dir = turn.row[0];
      a.Ghi = kGhiLimit + 2.0 * draws.Uniform();
      Particle b = a;
      std::vector<Particle> pa, pb;
      double b2a = 0.0, b2b = 0.0;
      const int na = full.FindPartners(pa, a, b2a, runWide, 0.0, 1e9);
      const int nb = sparse.FindPartners(pb, b, b2b, perIon, 0.0, 1e9);
      // A step forwards or backwards; the sparse search lists the near atoms within reach of it.
      const double along = 4.0 * draws.Uniform() - 1.0;
      const double reach = sparse.NearReach(a.site.species);
      const std::vector<Vector> nearA = WithinReach(full.NearAtoms(), a, along, reach);
      const std::vector<Vector>& nearB = sparse.NearAtomsAlong(along, reach, perIon);
      ASSERT_EQ(na, nb);
      (na > 0 ? hits : misses) += 1;
      for (int i = 0; i < na; ++i) {
        EXPECT_LT(Distance(pa[i].site.position, pb[i].site.position), 1e-9);
        EXPECT_LT(Distance(pa[i].Org, pb[i].Org), 1e-9);
      }
      EXPECT_NEAR(b2a, b2b, 1e-9);
      EXPECT_NEAR(a.Ghi, b.Ghi, 1e-9);
      EXPECT_LT(Distance(full.Nearest().position, sparse.Nearest().position), 1e-9);
      ASSERT_EQ(nearA.size(), nearB.size());
      for (size_t i = 0; i < nearA.size(); ++i) EXPECT_LT(Distance(nearA[i], nearB[i]), 1e-9);
      const Vector probe = place + Vector{0.3, -0.2, 0.1};
      EXPECT_LT(Distance(full.NearestSite(probe).position, sparse.NearestSite(probe).position),
                1e-9);
    }
    // Both outcomes of a search are exercised.
    EXPECT_GT(hits, 20);
    EXPECT_GT(misses, 20);
  }
}

// The sparse search screens the sites in single precision with widened thresholds, then tests
// the listed ones exactly: a site just inside the near range or the impact circle (closer to the
// edge than single precision resolves) must still be found, and one just outside must not be.
// Without vibrations the full search gives the exact answer.
TEST_F(CrystalTest, SparseSearchDecidesSitesOnTheEdgesLikeTheFullSearch) {
  Crystal full = DiamondSi();
  Crystal sparse = DiamondSi();
  sparse.DeferRotations(true);
  std::vector<LatticeSite> central;
  for (const LatticeSite& s : full.Sites()) {
    if (Norm(s.position) < 2.5) central.push_back(s);
  }
  ASSERT_GE(central.size(), 5u);
  const double R = full.InteractionRadius();
  RandomGenerator draws, runWide, perIon;
  perIon.SeedIon(4, 5, 6);
  struct Edge {
    const char* name;
    double inside;  // how far inside the edge the site lies (Å); negative: outside
  };
  const Edge edges[] = {{"well inside", 1e-6},
                        {"inside", 1e-7},
                        {"just inside", 3e-8},
                        {"just outside", -3e-8},
                        {"outside", -1e-6}};
  for (const bool impact : {false, true}) {
    for (const Edge& edge : edges) {
      for (int n = 0; n < 60; ++n) {
        SCOPED_TRACE(std::string(impact ? "impact circle, " : "near range, ") + edge.name +
                     ", case " + std::to_string(n));
        const Vector s = central[n % central.size()].position;
        Matrix3 turn;
        draws.RandomRotation(turn);
        const Vector u = turn.row[0], v = turn.row[1];
        // Near range: the site 3 Å − inside from the particle, in front of it or beside it.
        // Impact circle: the site 2 Å ahead at the impact parameter R − inside.
        const Vector place = impact ? s - 2.0 * u - (R - edge.inside) * v
                                    : s - (3.0 - edge.inside) * (n % 2 == 0 ? u : v);
        Particle a = Ion(place, {200.0, 0.0, 0.0});
        a.Dir = u;
        Particle b = a;
        std::vector<Particle> pa, pb;
        double b2a = 0.0, b2b = 0.0;
        const int na = full.FindPartners(pa, a, b2a, runWide, -1e9, 1e9);
        const int nb = sparse.FindPartners(pb, b, b2b, perIon, -1e9, 1e9);
        ASSERT_EQ(na, nb);
        for (int i = 0; i < na; ++i) EXPECT_EQ(pa[i].site.position, pb[i].site.position);
        EXPECT_EQ(b2a, b2b);
        EXPECT_EQ(a.Ghi, b.Ghi);
        // The near atoms of a step through the edge site and 0.5 Å beyond.
        const double reach = sparse.NearReach(b.site.species);
        EXPECT_EQ(WithinReach(full.NearAtoms(), a, 3.5, reach),
                  sparse.NearAtomsAlong(3.5, reach, perIon));
        // The case is on the edge it is meant for.
        const Vector d = s - place;
        if (impact) {
          EXPECT_EQ(Dot(d, d) - Dot(d, u) * Dot(d, u) < R * R, edge.inside > 0.0);
        } else {
          EXPECT_EQ(Dot(d, d) <= 9.0, edge.inside > 0.0);
        }
      }
    }
  }
}

// Vibrations at their largest: every component of every displacement is ±0.45 Å (the quantile
// table holds 3 everywhere, every amplitude is 0.15 Å), so that a site's displacement along a
// direction often comes close to the bound the sparse search assumes (0.78 Å).
void HarshVibrations() {
  double* table = TestSetup().thermal;
  table[0] = 0.0;
  for (int i = 1; i < kThermalTableSize; ++i) table[i] = 3.0;
  for (int n = 1; n <= 10; ++n) table[kThermalTableSize + n] = 0.15;
}

// Expects every site to be counted as often by the sparse search as by the full one, over
// `searches` searches each: within five standard errors of the difference of two shares, and one
// count. Returns how many sites were counted in some searches but not in nearly all.
int ExpectSameShares(const std::vector<int>& countFull, const std::vector<int>& countSparse,
                     int searches) {
  int mixed = 0;
  for (size_t i = 0; i < countFull.size(); ++i) {
    const double p = (countFull[i] + countSparse[i]) / (2.0 * searches);
    if (p > 0.02 && p < 0.98) ++mixed;
    const double tolerance = 5.0 * std::sqrt(2.0 * p * (1.0 - p) / searches) + 1.0 / searches;
    EXPECT_NEAR(countFull[i] / double(searches), countSparse[i] / double(searches), tolerance)
        << "site " << i;
  }
  return mixed;
}

// With vibrations the sparse search leaves near sites undrawn until the step is known and then
// draws only those that could come within reach of it. Whichever sites it leaves out, a site must
// be a near atom within reach of the step as often as in the full search, which draws every site:
// a bound that forgot the thermal displacement would never list the sites that the vibrations
// carry into reach of the step or into the near range. Boron ions in silicon vibrating at its
// largest pass a site just inside or outside the reach of the step (ahead or behind the ion)
// or just outside the near range, 3000 searches per case.
TEST_F(CrystalTest, SparseNearAtomsAreNearAsOftenAsInTheFullSearch) {
  HarshVibrations();
  Crystal full = DiamondSi();
  Crystal sparse = DiamondSi();
  sparse.DeferRotations(true);
  std::vector<Vector> central;
  for (const LatticeSite& s : full.Sites()) {
    if (Norm(s.position) < 2.5) central.push_back(s.position);
  }
  const double reach = ScreenedPotentialReach(5.0, 14.0);  // B on Si, 0.71 Å
  struct Case {
    const char* name;
    double ahead;   // the site's path coordinate (Å)
    double across;  // its distance from the ion's line (Å)
    double along;   // the step's end (Å; negative: backwards)
  };
  const Case cases[] = {{"inside the reach, ahead", 1.5, reach - 0.1, 3.0},
                        {"outside the reach, ahead", 1.5, reach + 0.08, 3.0},
                        {"outside the reach, farther", 1.5, reach + 0.2, 3.0},
                        {"beyond the step's end", 3.1, 0.3, 2.5},
                        {"outside the reach, behind", -1.0, reach + 0.08, -2.0},
                        {"outside the near range", 3.03, 0.3, 3.5}};
  RandomGenerator draws, runWide, perIon;
  perIon.SeedIon(11, 12, 13);
  const int searches = 3000;
  int shell = 0;  // sites near within reach in some searches but not all
  for (int n = 0; n < 12; ++n) {
    const Case& c = cases[n % 6];
    SCOPED_TRACE(std::string(c.name) + ", case " + std::to_string(n));
    Matrix3 turn;
    draws.RandomRotation(turn);
    const Vector u = turn.row[0], v = turn.row[1];
    const Vector site = central[n % central.size()];
    Particle ion = Ion(site - c.ahead * u - c.across * v, {200.0, 0.0, 0.0});
    ion.site.species = 2;  // B
    ion.Dir = u;
    // How often each site (the one nearest to the atom) is a near atom within reach of the step.
    const Vector offset = ion.Abs - ion.site.position;
    std::vector<int> countFull(full.Sites().size()), countSparse(full.Sites().size());
    auto tally = [&](const std::vector<Vector>& atoms, std::vector<int>& count) {
      for (const Vector& atom : WithinReach(atoms, ion, c.along, reach)) {
        size_t best = 0;
        for (size_t i = 1; i < full.Sites().size(); ++i) {
          if (Distance(full.Sites()[i].position + offset, atom) <
              Distance(full.Sites()[best].position + offset, atom)) {
            best = i;
          }
        }
        ++count[best];
      }
    };
    for (int k = 0; k < searches; ++k) {
      std::vector<Particle> partners;
      double b2 = 0.0;
      Particle a = ion, b = ion;
      full.FindPartners(partners, a, b2, runWide, -1e9, 1e9);
      tally(full.NearAtoms(), countFull);
      partners.clear();
      sparse.FindPartners(partners, b, b2, perIon, -1e9, 1e9);
      tally(sparse.NearAtomsAlong(c.along, reach, perIon), countSparse);
    }
    shell += ExpectSameShares(countFull, countSparse, searches);
  }
  // The sites the vibrations move across the edges are sampled.
  EXPECT_GE(shell, 10);
}

// The sparse search draws a site that may be hit only when it could still be a partner that is
// kept, once a site sure to be hit bounds the nearest partner's path coordinate. Whichever sites
// it leaves out, every site must be a kept partner as often as in the full search. Boron ions in
// silicon vibrating at its largest from random places in random directions, 3000 searches
// each: a bound that forgot the thermal displacement of the sure site or of the others would
// leave out partners that the vibrations bring forward.
TEST_F(CrystalTest, SparsePartnersAreKeptAsOftenAsInTheFullSearch) {
  HarshVibrations();
  Crystal full = DiamondSi();
  Crystal sparse = DiamondSi();
  sparse.DeferRotations(true);
  RandomGenerator draws, runWide, perIon;
  perIon.SeedIon(14, 15, 16);
  const int searches = 3000;
  int shared = 0;  // sites kept in some searches but not all
  for (int n = 0; n < 16; ++n) {
    SCOPED_TRACE("case " + std::to_string(n));
    Matrix3 turn;
    draws.RandomRotation(turn);
    Particle ion = Ion({(draws.Uniform() - 0.5) * 5.431, (draws.Uniform() - 0.5) * 5.431,
                        (draws.Uniform() - 0.5) * 5.431},
                       {200.0, 0.0, 0.0});
    ion.site.species = 2;  // B
    ion.Dir = turn.row[0];
    std::vector<int> countFull(full.Sites().size()), countSparse(full.Sites().size());
    auto tally = [&](const std::vector<Particle>& partners, std::vector<int>& count) {
      for (const Particle& p : partners) {
        for (size_t i = 0; i < full.Sites().size(); ++i) {
          if (full.Sites()[i].position == p.Org) ++count[i];
        }
      }
    };
    for (int k = 0; k < searches; ++k) {
      std::vector<Particle> partners;
      double b2 = 0.0;
      Particle a = ion, b = ion;
      full.FindPartners(partners, a, b2, runWide, -1e9, 1e9);
      tally(partners, countFull);
      partners.clear();
      sparse.FindPartners(partners, b, b2, perIon, -1e9, 1e9);
      tally(partners, countSparse);
    }
    shared += ExpectSameShares(countFull, countSparse, searches);
  }
  EXPECT_GE(shared, 16);
}

// Both searches work out the geometry of their sites four at a time where the processor has
// AVX2 (the run-wide search every site's, the sparse search that of the sites its screen lists):
// each must find what the two-at-a-time pass finds, bit for bit (partners, their species, sites
// and origins, b², Ghi, the near atoms and the nearest site), with vibrations, for particles
// anywhere in the environment and for sites on the edges of the near range and of the impact
// circle, in an environment whose site count is not a multiple of four. The sparse search also
// in a turned environment, and with the radius of silicon's environment, whose screen lists
// more sites than four at a time take.
TEST_F(CrystalTest, SearchesAreTheSameInWideAndNarrowLanes) {
  if (!wide_lanes::Available()) GTEST_SKIP() << "the processor has no AVX2";
  ThermalSetUp(TestSetup().thermal, TestSetup().atoms, 300.0);
  const auto silicon = [](double radius) { return ZincBlende(5.431, 1, 1, radius); };
  struct Case {
    const char* name;
    bool sparse;
    double radius;  // Å; 1.2 leaves many searches without a partner
    int minimumMisses, minimumNear;
  };
  const Case cases[] = {{"run-wide", false, 1.2, 50, 600},
                        {"sparse", true, 1.2, 50, 100},
                        {"sparse, silicon's radius", true, 2.7155, 0, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Crystal wide = silicon(c.radius);
    Crystal narrow = silicon(c.radius);
    narrow.UseWideLanes(false);
    wide.DeferRotations(c.sparse);
    narrow.DeferRotations(c.sparse);
    ASSERT_TRUE(wide.WideLanes());
    ASSERT_NE(wide.NumberOfSites() % 4, 0);
    const double R = wide.InteractionRadius();
    RandomGenerator draws, gWide, gNarrow;
    gNarrow.UseWideLanes(false);
    if (c.sparse) {
      gWide.SeedIon(7, 8, 9);
      gNarrow.SeedIon(7, 8, 9);
    }
    int hits = 0, misses = 0, near = 0;
    for (int n = 0; n < 600; ++n) {
      SCOPED_TRACE("case " + std::to_string(n));
      Matrix3 turn;
      draws.RandomRotation(turn);
      if (c.sparse && n % 50 == 25) {  // the sparse search's deferred turn of the environment
        wide.Rotate(turn);
        narrow.Rotate(turn);
        draws.RandomRotation(turn);
      }
      const Vector u = turn.row[0], v = turn.row[1];
      const Vector s = wide.Sites()[n % 17].position;
      Vector place;
      switch (n % 3) {
        case 0:  // anywhere in the cell
          place = {(draws.Uniform() - 0.5) * 5.431, (draws.Uniform() - 0.5) * 5.431,
                   (draws.Uniform() - 0.5) * 5.431};
          break;
        case 1:  // a site (before its vibration) on the impact circle 2 Å ahead
          place = s - 2.0 * u - (R + (draws.Uniform() - 0.5) * 1e-7) * v;
          break;
        default:  // a site on the edge of the near range
          place = s - (3.0 + (draws.Uniform() - 0.5) * 1e-7) * v;
          break;
      }
      Particle a = Ion(place, {200.0, 0.0, 0.0});
      a.Dir = u;
      a.Ghi = kGhiLimit + (n % 2 == 0 ? 0.0 : 2.0 * draws.Uniform());
      Particle b = a;
      std::vector<Particle> pa, pb;
      double b2a = 0.0, b2b = 0.0;
      const int na = wide.FindPartners(pa, a, b2a, gWide, 0.0, 1e9);
      const int nb = narrow.FindPartners(pb, b, b2b, gNarrow, 0.0, 1e9);
      ASSERT_EQ(na, nb);
      (na > 0 ? hits : misses) += 1;
      for (int i = 0; i < na; ++i) {
        EXPECT_EQ(pa[i].site.position, pb[i].site.position);
        EXPECT_EQ(pa[i].site.species, pb[i].site.species);
        EXPECT_EQ(pa[i].Org, pb[i].Org);
      }
      EXPECT_EQ(std::bit_cast<uint64_t>(b2a), std::bit_cast<uint64_t>(b2b));
      EXPECT_EQ(std::bit_cast<uint64_t>(a.Ghi), std::bit_cast<uint64_t>(b.Ghi));
      if (c.sparse) {  // the near atoms of a step 2 Å on
        const double reach = wide.NearReach(a.site.species);
        EXPECT_EQ(wide.NearAtomsAlong(2.0, reach, gWide),
                  narrow.NearAtomsAlong(2.0, reach, gNarrow));
      }
      EXPECT_EQ(wide.NearAtoms(), narrow.NearAtoms());
      EXPECT_EQ(wide.Nearest().position, narrow.Nearest().position);
      near += static_cast<int>(wide.NearAtoms().size());
    }
    EXPECT_GT(hits, 50);
    EXPECT_GE(misses, c.minimumMisses);
    EXPECT_GT(near, c.minimumNear);
  }
}

namespace {
// Zinc-blende GaAs (Ga on the face-centred sites, As a quarter of the diagonal on), a = 5.653 Å,
// with the given interaction radius.
Crystal ZincBlendeGaAs(double radius) {
  return ZincBlende(5.653, 3, 4, radius);
}
}  // namespace

// Two species that vibrate differently: the sparse search must bound every species'
// displacement, not only that of the first species or of the sites it meets first. As vibrates
// five times as far as Ga (every component ±0.45 Å against ±0.09 Å); boron ions from random
// places in random directions, 3000 searches each, with the full impact radius and with radii of
// 1.2 and 0.6 Å that leave many searches without a partner, and with depth limits through the
// environment (a front surface ahead of the particle, a back one too). Every site must be a kept
// partner, and the closest miss of a search without one, as often as in the full search: a site
// is passed over as the miss only when, however far it moves, it cannot come closer to the line
// than the closest miss so far or than the nearest site that stays outside however it moves; a
// site inside the impact circle but beyond a depth limit is neither a partner nor a miss.
TEST_F(CrystalTest, SparseSearchOnTwoSpeciesKeepsPartnersAndMissesAsOftenAsTheFullSearch) {
  struct Limits {
    double lower, upper;  // Å from the particle's depth
  };
  const Limits kLimits[] = {{-1e9, 1e9}, {0.5, 3.0}, {1.5, 1e9}};
  double* table = TestSetup().thermal;
  table[0] = 0.0;
  for (int i = 1; i < kThermalTableSize; ++i) table[i] = 3.0;
  for (int n = 1; n <= 10; ++n) table[kThermalTableSize + n] = 0.0;
  table[kThermalTableSize + 3] = 0.03;  // Ga
  table[kThermalTableSize + 4] = 0.15;  // As
  RandomGenerator draws, runWide, perIon;
  perIon.SeedIon(17, 18, 19);
  const int searches = 3000;
  int shared = 0, missed = 0;  // sites kept (missed) in some searches but not in nearly all
  for (const Limits& limits : kLimits) {
    for (const double radius : {2.8265, 1.2, 0.6}) {
      Crystal full = ZincBlendeGaAs(radius);
      Crystal sparse = ZincBlendeGaAs(radius);
      sparse.DeferRotations(true);
      const std::vector<LatticeSite>& sites = full.Sites();
      for (int n = 0; n < 12; ++n) {
        SCOPED_TRACE("limits " + std::to_string(limits.lower) + " " + std::to_string(limits.upper) +
                     ", radius " + std::to_string(radius) + ", case " + std::to_string(n));
        Matrix3 turn;
        draws.RandomRotation(turn);
        Particle ion = Ion({(draws.Uniform() - 0.5) * 5.653, (draws.Uniform() - 0.5) * 5.653,
                            (draws.Uniform() - 0.5) * 5.653},
                           {200.0, 0.0, 0.0});
        ion.site.species = 2;  // B
        ion.Dir = turn.row[0];
        std::vector<int> keptFull(sites.size()), keptSparse(sites.size());
        std::vector<int> missFull(sites.size()), missSparse(sites.size());
        auto search = [&](Crystal& c, RandomGenerator& g, std::vector<int>& kept,
                          std::vector<int>& miss) {
          std::vector<Particle> partners;
          double b2 = 0.0;
          Particle p = ion;
          if (c.FindPartners(partners, p, b2, g, ion.Abs.x + limits.lower,
                             ion.Abs.x + limits.upper) == 0) {
            // The miss by its displaced position: the sites stand 2.45 Å apart, a displacement
            // is at most 0.78 Å long.
            size_t best = 0;
            for (size_t i = 1; i < sites.size(); ++i) {
              if (Distance(sites[i].position, c.Nearest().position) <
                  Distance(sites[best].position, c.Nearest().position)) {
                best = i;
              }
            }
            ++miss[best];
          }
          for (const Particle& q : partners) {
            for (size_t i = 0; i < sites.size(); ++i) {
              if (sites[i].position == q.Org) ++kept[i];
            }
          }
        };
        for (int k = 0; k < searches; ++k) {
          search(full, runWide, keptFull, missFull);
          search(sparse, perIon, keptSparse, missSparse);
        }
        shared += ExpectSameShares(keptFull, keptSparse, searches);
        missed += ExpectSameShares(missFull, missSparse, searches);
      }
    }
  }
  EXPECT_GE(shared, 100);
  EXPECT_GE(missed, 100);
}

// Once the environment has been searched where it stands (a crystal), the run-wide search works
// out the displaced positions of only the sites that can then be near atoms or partners (a
// single-precision screen in four or eight lanes picks them), and of the others only when no
// site is hit. It must find what the search that works out every site finds, bit for bit
// (partners with their species, sites and origins, b², Ghi, the near atoms, the nearest site and
// the closest miss) and take the same draws. Every component of a displacement here is at its
// largest (3 amplitudes), As moving five times as far as Ga; the particle stands anywhere, or
// with a site (any of them, the farthest too) on the impact circle 2 Å ahead or on the edge of
// the near range; impact radii that leave many searches without a partner (and environments of
// 29, 35 and 87 sites, so that the eight-lane screen ends with four), with and without depth
// limits ahead of the particle.
TEST_F(CrystalTest, RunWideSearchInPlaceFindsWhatDrawingEverySiteFinds) {
  double* table = TestSetup().thermal;
  table[0] = 0.0;
  for (int i = 1; i < kThermalTableSize; ++i) table[i] = 3.0;
  for (int n = 1; n <= 10; ++n) table[kThermalTableSize + n] = 0.0;
  table[kThermalTableSize + 3] = 0.03;  // Ga
  table[kThermalTableSize + 4] = 0.15;  // As
  int hits = 0, misses = 0, near = 0;
  for (const bool wide : {false, true})
    for (const double radius : {2.8265, 1.2, 0.6}) {
      Crystal inPlace = ZincBlendeGaAs(radius);
      Crystal every = ZincBlendeGaAs(radius);
      inPlace.UseWideLanes(wide);  // the screen in eight lanes (AVX2) or in four
      RandomGenerator draws, gInPlace, gEvery;
      for (int n = 0; n < 600; ++n) {
        SCOPED_TRACE("radius " + std::to_string(radius) + ", case " + std::to_string(n) +
                     (inPlace.WideLanes() ? ", wide" : ""));
        Matrix3 turn;
        draws.RandomRotation(turn);
        const Vector u = turn.row[0], v = turn.row[1];
        const Vector s = every.Sites()[n % every.NumberOfSites()].position;
        Vector place;
        switch (n % 3) {
          case 0:  // anywhere in the cell
            place = {(draws.Uniform() - 0.5) * 5.653, (draws.Uniform() - 0.5) * 5.653,
                     (draws.Uniform() - 0.5) * 5.653};
            break;
          case 1:  // a site (before its vibration) on the impact circle 2 Å ahead
            place = s - 2.0 * u - (radius + (draws.Uniform() - 0.5) * 0.2) * v;
            break;
          default:  // a site on the edge of the near range
            place = s - (3.0 + (draws.Uniform() - 0.5) * 0.2) * v;
            break;
        }
        Particle a = Ion(place, {200.0, 0.0, 0.0});
        a.site.species = 2;
        a.Dir = u;
        a.Ghi = kGhiLimit + (n % 2 == 0 ? 0.0 : 2.0 * draws.Uniform());
        Particle b = a;
        const double lower = n % 4 < 2 ? -1e9 : a.Abs.x + 0.5;
        const double upper = n % 4 < 2 ? 1e9 : a.Abs.x + 3.0;
        every.Reset();  // the environment counts as moved: every site is worked out
        std::vector<Particle> pa, pb;
        double b2a = 0.0, b2b = 0.0;
        const int na = inPlace.FindPartners(pa, a, b2a, gInPlace, lower, upper);
        const int nb = every.FindPartners(pb, b, b2b, gEvery, lower, upper);
        ASSERT_EQ(na, nb);
        (na > 0 ? hits : misses) += 1;
        for (int i = 0; i < na; ++i) {
          EXPECT_EQ(pa[i].site.position, pb[i].site.position);
          EXPECT_EQ(pa[i].site.species, pb[i].site.species);
          EXPECT_EQ(pa[i].Org, pb[i].Org);
        }
        EXPECT_EQ(std::bit_cast<uint64_t>(b2a), std::bit_cast<uint64_t>(b2b));
        EXPECT_EQ(std::bit_cast<uint64_t>(a.Ghi), std::bit_cast<uint64_t>(b.Ghi));
        EXPECT_EQ(inPlace.NearAtoms(), every.NearAtoms());
        EXPECT_EQ(inPlace.Nearest().position, every.Nearest().position);
        EXPECT_EQ(inPlace.Nearest().species, every.Nearest().species);
        near += static_cast<int>(every.NearAtoms().size());
      }
      EXPECT_EQ(gInPlace.Uniform(), gEvery.Uniform());
      EXPECT_EQ(gInPlace.signs.Next(), gEvery.signs.Next());
    }
  EXPECT_GT(hits, 600);
  EXPECT_GT(misses, 600);
  EXPECT_GT(near, 6000);
}
