#include "physics/NonLocalLoss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TestScratch.h"
#include "base/RandomGenerator.h"
#include "config/Parameters.h"
#include "physics/SSF.h"
#include "physics/STP.h"

namespace {

namespace fs = std::filesystem;

constexpr double kBohr = 0.529177249;  // Å
constexpr double kZ1 = 5.0;
constexpr double kM1 = 10.8;

// A direction drawn uniformly over the sphere from g: cos θ first, then the azimuth.
Vector RandomDirection(RandomGenerator& g) {
  const double ct = 2.0 * g.Uniform() - 1.0;
  const double phi = 6.283185307179586 * g.Uniform();
  return {std::sqrt(1.0 - ct * ct) * std::cos(phi), std::sqrt(1.0 - ct * ct) * std::sin(phi), ct};
}

// A crystal-like density on an n³ grid over a cubic cell of edge l: a smooth background and
// sharp peaks on a diamond lattice, 0.03 to 3000 electrons/Å³.
void FillCrystalLike(EDT& edt, double l, int n = 24) {
  edt.Allocate(l, l, l, n, n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) {
        const Vector p{(i - n / 2) * l / n, (j - n / 2) * l / n, (k - n / 2) * l / n};
        double rho = 0.03;
        for (int s = 0; s < 8; ++s) {
          const Vector site =
              l * Vector{0.5 * (s & 1) + 0.25 * (s >> 2), 0.5 * (s >> 1 & 1), 0.25 * (s >> 2)};
          for (int a = -1; a <= 1; ++a)
            for (int b = -1; b <= 1; ++b)
              for (int cc = -1; cc <= 1; ++cc) {
                const Vector d = p - site - l * Vector{double(a), double(b), double(cc)};
                rho += 3e3 * std::exp(-Dot(d, d) / 0.002) + 2.0 * std::exp(-Dot(d, d) / 0.1);
              }
        }
        edt.Set(i, j, k, rho);
      }
}

// A layer of uniform electron density with one-electron radius r_s, stopping model "Our" with
// BK ionization, tables in a scratch directory.
class NonLocalLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestFolder("nonlocal");
    setenv("TABLES3DDIR", (dir_.string() + "/").c_str(), 1);
    stopping_ = std::make_unique<STP>();
    stopping_->Select(2, 1);
    const double rho = 0.238732414637843 / std::pow(kRs * kBohr, 3);
    edt_.Allocate(5.431, 5.431, 5.431, 4, 4, 4);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) edt_.Set(i, j, k, rho);
    ::testing::internal::CaptureStderr();  // table generation messages
  }
  void TearDown() override {
    ::testing::internal::GetCapturedStderr();
    unsetenv("TABLES3DDIR");
  }

  double Loss(double ea, double eb, double l, double z2 = 0.0,
              const std::vector<Vector>& nearAtoms = {}) const {
    return NonLocalInelasticLoss(*stopping_, 0, kRs0, edt_, kZ1, kM1, {0.3, 0.2, 0.1}, UnitX, ea,
                                 eb, l, z2, nearAtoms);
  }
  double StoppingAt(double e) const {
    return stopping_->Stopping(std::sqrt(e * 4.0028650643040303e-05 / kM1), kZ1, kRs, 0, kRs0);
  }

  static constexpr double kRs = 2.0;
  static constexpr double kRs0 = 1.85;  // the layer's rs0
  std::unique_ptr<STP> stopping_;
  fs::path dir_;
  EDT edt_;
};

TEST_F(NonLocalLossTest, FastFlightLosesStoppingTimesLength) {
  for (double l : {0.5, 2.7, 10.0}) {
    const double expected = StoppingAt(1e5) * l;
    EXPECT_NEAR(Loss(1e5, 1e5, l), expected, 1e-3 * expected) << l;
  }
}

TEST_F(NonLocalLossTest, ZeroLengthLosesNothingAndLooksNothingUp) {
  EXPECT_EQ(NonLocalInelasticLoss(*stopping_, 0, kRs0, edt_, 7.0, 14.0, {}, UnitX, 1e4, 1e4, 0.0,
                                  14.0, {}),
            0.0);
  EXPECT_FALSE(stopping_->Loaded(7, 0));
  EXPECT_FALSE(fs::exists(dir_ / "InelNonLocal07_02_01_1.85.dat"));
}

TEST_F(NonLocalLossTest, LossStopsOnceTheEnergyIsSpent) {
  // 300 Å in samples of 10 Å: the samples after the energy is used up contribute nothing.
  const double ea = 50.0;
  const double loss = Loss(ea, ea, 300.0);
  EXPECT_GT(loss, ea);
  EXPECT_LE(loss, ea + 10.0 * StoppingAt(ea));
}

TEST_F(NonLocalLossTest, EnergyFallsFromStartTowardsKeptEnergyAlongTheStep) {
  const double high = Loss(1000.0, 1000.0, 2.0);
  const double falling = Loss(1000.0, 100.0, 2.0);
  const double low = Loss(100.0, 100.0, 2.0);
  EXPECT_LT(falling, high);
  EXPECT_GT(falling, low);
}

TEST_F(NonLocalLossTest, PotentialOfNearAtomsOnlyWithAPartnerAndWithinTheCutOff) {
  const double free = Loss(2000.0, 2000.0, 2.0);
  // a = 0.4683766/(5^0.23 + 14^0.23) = 0.1427 Å: 0.3 Å is inside the cut-off, 1.0 Å beyond it.
  const std::vector<Vector> inside = {Vector{1.3, 0.5, 0.1}};
  EXPECT_LT(Loss(2000.0, 2000.0, 2.0, 14.0, inside), free * 0.99);
  EXPECT_EQ(Loss(2000.0, 2000.0, 2.0, 0.0, inside), free);
  EXPECT_EQ(Loss(2000.0, 2000.0, 2.0, 14.0, {Vector{1.3, 1.2, 0.1}}), free);
}

TEST_F(NonLocalLossTest, AtomsBeyondTheScreeningReachOfTheWholeStepAddNothing) {
  // The step runs from (0.3, 0.2, 0.1) along x for 2 Å, samples at 0, 1/15, ..., 29/15 Å; the
  // screening of B on Si reaches 4.99 a = 0.712 Å. Atoms given by their distance along the step
  // from its start and across it.
  const double free = Loss(2000.0, 2000.0, 2.0);
  const struct {
    double along, across;
    bool felt;
  } cases[] = {
      {1.0, 0.71, true},    // beside a sample
      {1.0, 0.73, false},   //
      {-0.65, 0.0, true},   // behind the start
      {-0.75, 0.0, false},  //
      {-0.4, 0.55, true},   //
      {2.6, 0.0, true},     // ahead of the end: within reach of the last sample, at 29/15 Å
      {2.66, 0.0, false},   //
      {2.2, 0.45, true},    //
      {30.0 / 15, 0.73, false},
  };
  for (const auto& c : cases) {
    const std::vector<Vector> atoms = {Vector{0.3 + c.along, 0.2 + c.across, 0.1}};
    const double loss = Loss(2000.0, 2000.0, 2.0, 14.0, atoms);
    if (c.felt) {
      EXPECT_LT(loss, free) << c.along << " " << c.across;
    } else {
      EXPECT_EQ(loss, free) << c.along << " " << c.across;
    }
  }
}

// ScreenedPotentialReach bounds the distance from the step at which an atom can still add to the
// potential term (the per-ion streams leave the near atoms beyond it undrawn): an atom just beyond
// it, beside the step, behind its start or ahead of its end, changes no loss of either sampling
// rule at any shift, and one just within it beside a sample point is felt. For partners B, Si, As.
TEST_F(NonLocalLossTest, ScreenedPotentialReachBoundsTheAtomsThatAddToTheLoss) {
  const Vector start{0.3, 0.2, 0.1};
  const double l = 2.0;
  auto shifted = [&](double z2, const std::vector<Vector>& atoms, double shift) {
    return NonLocalInelasticLoss(*stopping_, 0, kRs0, edt_, kZ1, kM1, start, UnitX, 2000.0, 2000.0,
                                 l, z2, atoms, 1, shift);
  };
  for (const double z2 : {5.0, 14.0, 33.0}) {
    SCOPED_TRACE(z2);
    const double reach = ScreenedPotentialReach(kZ1, z2);
    EXPECT_GT(reach, 0.5);
    const double beyond = reach + 1e-7;
    const std::vector<Vector> far = {
        start + Vector{1.0, beyond, 0.0}, start + Vector{-beyond, 0.0, 0.0},
        start + Vector{l + beyond, 0.0, 0.0}, start + Vector{-0.6 * beyond, 0.0, 0.8 * beyond}};
    EXPECT_EQ(Loss(2000.0, 2000.0, l, z2, far), Loss(2000.0, 2000.0, l));
    for (const double shift : {0.0, 0.37, 0.999999}) {
      EXPECT_EQ(shifted(z2, far, shift), shifted(z2, {}, shift));
    }
    // Beside the sample at 1 Å (the 16th of 30), just within the reach.
    EXPECT_LT(Loss(2000.0, 2000.0, l, z2, {start + Vector{1.0, reach - 0.005, 0.0}}),
              Loss(2000.0, 2000.0, l));
  }
}

// The compact density copy of the per-ion streams changes a step's loss by no more than it
// changes the density: 2^-12 + 2^-24 relative with the 16-bit copy (the stopping varies
// more slowly than ρ, as a power of r_s = (3/4πρ)^(1/3) below 3), the float rounding (1e-6 with
// the cube root) with the single-precision copy of a table too wide for them; the two passes
// of the running energy add their own bound.
TEST_F(NonLocalLossTest, CompactDensityGivesTheSameLossWithinItsRounding) {
  const struct {
    double spike;  // one grid value far from the rest, widening the table's range
    int bits;
    double bound;
  } cases[] = {{0.1, 16, EDT::kEdgeRounding + kTwoPassError}, {2e-10, 32, 1e-6 + kTwoPassError}};
  for (const auto& c : cases) {
    // A density varying along the step, so that every sample reads its own value.
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) edt_.Set(i, j, k, 0.02 + 0.05 * i + 0.01 * j * k);
    edt_.Set(3, 3, 3, c.spike);
    edt_.Set(2, 0, 0, 3e3);
    const std::vector<Vector> atoms = {Vector{1.3, 0.5, 0.1}};
    for (double z2 : {0.0, 14.0})
      for (double e : {50.0, 2000.0, 1e5}) {
        const double exact = Loss(e, 0.7 * e, 3.1, z2, atoms);
        edt_.KeepCompactCopy(true);
        EXPECT_EQ(edt_.CompactBits(), c.bits);
        const double compact = Loss(e, 0.7 * e, 3.1, z2, atoms);
        edt_.KeepCompactCopy(false);
        ASSERT_GT(exact, 0.0);
        EXPECT_NEAR(compact, exact, c.bound * exact) << e << " " << z2 << " " << c.bits;
      }
  }
}

// The same over steps scattered through a crystal-like density (a smooth background and sharp
// peaks on a diamond lattice, 0.03 to 3000 electrons/Å³), at energies from 20 eV to 200 keV:
// those that lose more than 1 % of their energy take the chain of the running energy, the
// others its two passes.
TEST_F(NonLocalLossTest, CompactDensityLossOverStepsThroughACrystal) {
  const double l = 5.431;
  FillCrystalLike(edt_, l);
  RandomGenerator g;
  g.Seed(3, 9);
  int counted = 0;
  for (int s = 0; s < 400; ++s) {
    const Vector p{l * g.Uniform(), l * g.Uniform(), l * g.Uniform()};
    const Vector d = RandomDirection(g);
    const double e = 20.0 * std::pow(1e4, g.Uniform());
    const double len = 0.3 + 4.0 * g.Uniform();
    const std::vector<Vector> atoms = {p + 0.5 * len * d + Vector{0.2, 0.1, -0.1}};
    const double z2 = s % 2 == 0 ? 14.0 : 0.0;
    const double exact = NonLocalInelasticLoss(*stopping_, 0, kRs0, edt_, kZ1, kM1, p, d, e,
                                               0.8 * e, len, z2, atoms);
    edt_.KeepCompactCopy(true);
    ASSERT_EQ(edt_.CompactBits(), 16);
    const double compact = NonLocalInelasticLoss(*stopping_, 0, kRs0, edt_, kZ1, kM1, p, d, e,
                                                 0.8 * e, len, z2, atoms);
    edt_.KeepCompactCopy(false);
    // Close to a partner the potential energy can exceed the kinetic one all along: no loss.
    EXPECT_NEAR(compact, exact, (EDT::kEdgeRounding + kTwoPassError) * exact) << s << " " << e;
    if (exact > 0.0) ++counted;
  }
  // Most steps do lose energy (the comparison is not of zeros).
  EXPECT_GT(counted, 300);
}

// The run-wide stream's 30-point rule is the stopping of every sample, one after the other,
// bit for bit: r_s from std::cbrt of the density read at each point (the points one step after
// the other), the running energy taking off the loss of the samples before. Its samples are
// prepared in two lanes or, where the processor has AVX2, in four: both give these bits. With a
// partner's atoms beside the step (the potential term) the two widths are compared with each
// other. Steps through the crystal-like density, 0.03 to 3000 electrons/Å³ and from 20 eV to
// 200 keV, so that r_s falls inside and outside the stopping table's rows.
TEST_F(NonLocalLossTest, RunWideRuleIsTheStoppingOfEverySampleInAnyLanes) {
  const double l = 5.431;
  FillCrystalLike(edt_, l);
  const double beta = std::sqrt(4.0028650643040303e-05 / kM1);
  RandomGenerator g;
  g.Seed(5, 7);
  int compared = 0;
  for (int s = 0; s < 300; ++s) {
    const Vector p{l * g.Uniform(), l * g.Uniform(), l * g.Uniform()};
    const Vector d = RandomDirection(g);
    const double ea = 20.0 * std::pow(1e4, g.Uniform());
    const double eb = (0.5 + 0.5 * g.Uniform()) * ea;
    const double len = 0.3 + 4.0 * g.Uniform();
    const std::vector<Vector> atoms = {p + 0.5 * len * d + Vector{0.2, 0.1, -0.1}};
    double losses[2][2];  // [z2 != 0][wide]
    for (const bool wide : {false, true}) {
      edt_.UseWideLanes(wide);
      for (const bool partner : {false, true}) {
        losses[partner][wide] = NonLocalInelasticLoss(*stopping_, 0, kRs0, edt_, kZ1, kM1, p, d, ea,
                                                      eb, len, partner ? 14.0 : 0.0, atoms);
      }
    }
    edt_.UseWideLanes(true);
    // Without a partner: sample by sample.
    const double h = len / kNonLocalSamples;
    const Vector step = h * d;
    Vector q = p;
    double sum = 0.0;
    for (int k = 0; k < kNonLocalSamples; ++k, q += step) {
      const double rs = std::cbrt(0.238732414637843 / edt_.Interpolate(edt_.Locate(q))) *
                        (1e-10 / 5.29177249e-11);  // Bohr radii per Å
      const double e = ea + (eb - ea) / len * (k * h) - sum * h;
      sum += e >= 0.0 ? stopping_->Stopping(std::sqrt(e) * beta, kZ1, rs, 0, kRs0) : 0.0;
    }
    SCOPED_TRACE("step " + std::to_string(s));
    EXPECT_EQ(std::bit_cast<uint64_t>(losses[0][0]), std::bit_cast<uint64_t>(sum * h));
    EXPECT_EQ(std::bit_cast<uint64_t>(losses[0][1]), std::bit_cast<uint64_t>(sum * h));
    EXPECT_EQ(std::bit_cast<uint64_t>(losses[1][0]), std::bit_cast<uint64_t>(losses[1][1]));
    compared += losses[1][1] != losses[0][1];  // the potential term made a difference
  }
  EXPECT_GT(compared, 100);
}

// The stopping integrated along a step by the midpoint rule on m points, with the running
// energy and the potential energy of the atoms worked out at every point, and the density read
// from the table itself: the integral that every sampling of the step estimates.
double FineLoss(STP& stopping, const EDT& edt, double rs0, const Vector& p, const Vector& d,
                double ea, double eb, double l, double z2, const std::vector<Vector>& atoms,
                int m = 3000) {
  const double h = l / m;
  const double beta = std::sqrt(4.0028650643040303e-05 / kM1);
  const double a = z2 != 0.0 ? ScreeningLength(static_cast<int>(kZ1), static_cast<int>(z2)) : 1.0;
  const double kappa = kZ1 * z2 * 14.41959597;  // e²/(4πε0) = 14.42 eV·Å
  double sum = 0.0, last = 0.0;
  for (int i = 0; i < m; ++i) {
    const double s = (i + 0.5) * h;
    const Vector q = p + s * d;
    double u = 0.0;
    for (const Vector& atom : atoms) {
      const double r = Distance(atom, q);
      u += ReducedUniversalScreening(r / a) / r;
    }
    const double e = ea + (eb - ea) * s / l - (sum + 0.5 * last) * h - kappa * u;
    const double rs = std::cbrt(0.238732414637843 / edt.Interpolate(edt.Locate(q))) / kBohr;
    last = e >= 0.0 ? stopping.Stopping(std::sqrt(e) * beta, kZ1, rs, 0, rs0) : 0.0;
    sum += last;
  }
  return sum * h;
}

// Steps through the crystal-like density, given by their start, direction, energies and the
// atoms of their potential term.
struct ShiftedStep {
  const char* what;
  Vector p, d;
  double ea, eb, l, z2;
  std::vector<Vector> atoms;
};

std::vector<ShiftedStep> StepsThroughACrystal(double cell) {
  std::vector<ShiftedStep> steps = {
      {"past a peak at 0.3 A", {-1.0, 0.3, 0.0}, UnitX, 1e4, 9.9e3, 2.5, 0.0, {}},
      {"past a peak, its atom's potential",
       {-1.0, 0.3, 0.0},
       UnitX,
       3e3,
       2.9e3,
       2.5,
       14.0,
       {Vector{0.0, 0.0, 0.0}}},
      {"between the peaks",
       {0.1, 0.9, -1.2},
       Unit(Vector{1.0, 1.0, 0.2}),
       2e4,
       1.9e4,
       3.5,
       0.0,
       {}},
      {"ending at a partner",
       {0.9, -0.7, 0.4},
       Unit(Vector{-1.0, 0.5, 0.1}),
       5e3,
       4e3,
       1.5,
       14.0,
       {Vector{0.9, -0.7, 0.4} + 1.6 * Unit(Vector{-1.0, 0.5, 0.1}) + Vector{0.0, 0.2, 0.0}}},
      {"slow, losing more than 1 %",
       {0.3, 0.2, 0.1},
       Unit(Vector{0.3, 1.0, 0.0}),
       80.0,
       60.0,
       3.0,
       0.0,
       {}},
  };
  // Amorphous-like: random starts and directions, two atoms near each step.
  RandomGenerator g;
  g.Seed(17, 41);
  for (int s = 0; s < 4; ++s) {
    const Vector p{cell * g.Uniform(), cell * g.Uniform(), cell * g.Uniform()};
    const Vector d = RandomDirection(g);
    const double e = 500.0 * std::pow(40.0, g.Uniform());
    const double l = 1.0 + 3.0 * g.Uniform();
    steps.push_back(
        {"random",
         p,
         d,
         e,
         0.9 * e,
         l,
         s % 2 == 0 ? 14.0 : 0.0,
         {p + 0.4 * l * d + Vector{0.25, 0.0, -0.1}, p + l * d + Vector{0.0, 0.3, 0.0}}});
  }
  return steps;
}

// The loss of a step from a few samples at a random shift is an unbiased estimate of the
// stopping integrated along it: over many shifts its mean meets the fine quadrature within four
// standard errors of the mean, widened by what the compact density and the two passes of the
// running energy may change. Every sample count in use or nearby is checked. A rule that keeps
// the points fixed (shift 0) misses the variation of the density within a sample's share of the
// step; a wrong weight misses by its own factor. The samples are spread over the n parts of the
// step, one in each: their spread can be no more than that of n independent samples, 1/sqrt(n)
// of one sample's (widened by 15 % for the sampling error of the spreads), where samples bunched
// together would keep one sample's. The one-sample loss of the per-ion streams is the rule at
// n = 1, up to the carried density cells of the latter (2^-32 grid steps).
TEST_F(NonLocalLossTest, ShiftedSamplesEstimateTheStoppingIntegralWithoutBias) {
  const double cell = 5.431;
  FillCrystalLike(edt_, cell);
  edt_.KeepCompactCopy(true);
  RandomGenerator g;
  g.SeedIon(5, 7, 0);
  const int shifts = 3000;
  for (const ShiftedStep& c : StepsThroughACrystal(cell)) {
    const double fine = FineLoss(*stopping_, edt_, kRs0, c.p, c.d, c.ea, c.eb, c.l, c.z2, c.atoms);
    ASSERT_GT(fine, 0.0) << c.what;
    double oneSampleSpread = 0.0;
    for (int n : {1, 2, 4, 8, 16}) {
      double sum = 0.0, sum2 = 0.0;
      for (int i = 0; i < shifts; ++i) {
        const double shift = g.Uniform();
        const double loss = NonLocalInelasticLoss(*stopping_, 0, kRs0, edt_, kZ1, kM1, c.p, c.d,
                                                  c.ea, c.eb, c.l, c.z2, c.atoms, n, shift);
        if (n == 1) {
          ASSERT_NEAR(OneSampleNonLocalLoss(*stopping_, 0, kRs0, edt_, kZ1, kM1, c.p, c.d, c.ea,
                                            c.eb, c.l, c.z2, c.atoms, shift),
                      loss, 1e-8 * loss)
              << c.what << ", shift " << shift;
        }
        sum += loss;
        sum2 += loss * loss;
      }
      const double mean = sum / shifts;
      const double spread = std::sqrt(std::max(sum2 / shifts - mean * mean, 0.0));
      const double error = spread / std::sqrt(shifts - 1.0);
      EXPECT_NEAR(mean, fine, 4.0 * error + (EDT::kEdgeRounding + kTwoPassError) * fine)
          << c.what << ", " << n << " samples";
      if (n == 1) {
        oneSampleSpread = spread;
      } else {
        EXPECT_LE(spread, 1.15 * oneSampleSpread / std::sqrt(n))
            << c.what << ", " << n << " samples";
      }
    }
    // The 30 fixed points are the shifted rule's points at shift 0, and one estimate of the
    // same integral: they miss it by up to half a sample's share of the step times the change
    // of the stopping across it (4 % on these steps).
    const double thirty = NonLocalInelasticLoss(*stopping_, 0, kRs0, edt_, kZ1, kM1, c.p, c.d, c.ea,
                                                c.eb, c.l, c.z2, c.atoms);
    EXPECT_NEAR(thirty,
                NonLocalInelasticLoss(*stopping_, 0, kRs0, edt_, kZ1, kM1, c.p, c.d, c.ea, c.eb,
                                      c.l, c.z2, c.atoms, kNonLocalSamples, 0.0),
                1e-12 * thirty)
        << c.what;
    EXPECT_NEAR(thirty, fine, 0.05 * fine) << c.what;
  }
  edt_.KeepCompactCopy(false);
}

// Steps through the uniform electron gas that lose 1-15 % of their energy: the running energy
// takes the chain, and a sample's energy must take off the loss up to it within its own share of
// the step as well (with one sample, all of it). Estimating that share from the stopping at the
// sample leaves a rest of second order: with g = d ln S / d ln E (at most 1 here) and the loss a
// fraction δ of the energy, the energy at a sample at shift u is off by about g·(u·δ)²/2 of
// itself and the stopping by g² times that, on average over u at most δ²/6. Leaving the own
// share out overestimates each sample's energy by u·δ/n and the loss by about g·δ/(2n).
TEST_F(NonLocalLossTest, ShiftedSamplesTakeOffTheLossWithinTheirShareOfALosingStep) {
  RandomGenerator g;
  g.SeedIon(5, 7, 1);
  const int shifts = 3000;
  const Vector p{0.3, 0.2, 0.1};
  const struct {
    double ea, eb, l;
  } steps[] = {{2000.0, 1900.0, 30.0},
               {1000.0, 1000.0, 40.0},
               {200.0, 150.0, 6.0},
               {60.0, 60.0, 10.0},
               {30.0, 30.0, 10.0}};
  for (const auto& c : steps) {
    const double fine = FineLoss(*stopping_, edt_, kRs0, p, UnitX, c.ea, c.eb, c.l, 0.0, {});
    const double delta = fine / c.eb;
    ASSERT_GT(delta, 0.01) << c.ea;  // the chain, not the two passes
    for (int n : {0, 1, 2, 4}) {     // 0: the one-sample loss
      double sum = 0.0, sum2 = 0.0;
      for (int i = 0; i < shifts; ++i) {
        const double shift = g.Uniform();
        const double loss = n == 0
                                ? OneSampleNonLocalLoss(*stopping_, 0, kRs0, edt_, kZ1, kM1, p,
                                                        UnitX, c.ea, c.eb, c.l, 0.0, {}, shift)
                                : NonLocalInelasticLoss(*stopping_, 0, kRs0, edt_, kZ1, kM1, p,
                                                        UnitX, c.ea, c.eb, c.l, 0.0, {}, n, shift);
        sum += loss;
        sum2 += loss * loss;
      }
      const double mean = sum / shifts;
      const double error = std::sqrt(std::max(sum2 / shifts - mean * mean, 0.0) / (shifts - 1));
      EXPECT_NEAR(mean, fine, 4.0 * error + delta * delta / 6.0 * fine)
          << c.ea << " eV over " << c.l << " A, " << n << " samples";
    }
  }
}

TEST(CubeRoot, AgreesWithTheLibraryOverTheDensityRange) {
  // 0.2387/ρ for ρ from the floor (1e-10) to far above any solid (1e3 electrons/Å³), and the
  // mantissas in between.
  for (double decade = 1e-4; decade < 1e10; decade *= 10.0)
    for (double m : {1.0, 1.0000001, 1.3, 2.0, 2.7, 3.999, 5.5, 7.77, 9.99999}) {
      const double x = decade * m;
      EXPECT_NEAR(CubeRoot(x), std::cbrt(x), 1e-14 * std::cbrt(x)) << x;
    }
}

TEST(InverseCubeRoot, AgreesWithTheLibraryOverTheDensityRange) {
  // Densities from the floor (1e-10 electrons/Å³) to far above any solid, at every residue of the
  // exponent modulo 3, at the ends of the mantissa and of its table steps, and spread between.
  std::vector<double> xs;
  for (int e = -40; e <= 40; ++e) {
    for (double m : {1.0, 1.0 + 1.0 / 1024, 1.0 + 0.5 / 1024, 1.3, 1.5, std::nextafter(2.0, 1.0)}) {
      xs.push_back(std::ldexp(m, e));
    }
  }
  RandomGenerator g;
  g.Seed(3, 5);
  for (int n = 0; n < 20000; ++n) xs.push_back(std::pow(10.0, -10.0 + 15.0 * g.Uniform()));
  for (const double x : xs) {
    const double expected = 1.0 / std::cbrt(x);
    EXPECT_NEAR(InverseCubeRoot(x), expected, 1e-14 * expected) << x;
  }
}

TEST(ReducedScreening, MatchesThePairTableOfTheUniversalFunction) {
  SSF pair;
  pair.Init(14, 5, 0);
  EXPECT_EQ(ReducedUniversalScreening(0.0), 0.18179 + 0.50986 + 0.28018 + 0.02817);
  // The pair table holds the exact function at r_i = 0.005 i, that is x_i = 0.005 i / a.
  for (int i : {3, 20, 57, 101, 140}) {
    const double x = kScreeningStep * i / pair.a;
    EXPECT_NEAR(ReducedUniversalScreening(x), pair.phi[i], 1e-5) << x;
  }
  EXPECT_EQ(ReducedUniversalScreening(4.99), 0.0);
  EXPECT_EQ(ReducedUniversalScreening(25.0), 0.0);
}

}  // namespace
