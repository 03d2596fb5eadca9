#include "physics/Inel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TestScratch.h"
#include "base/Error.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kCorrect = "\33[70G\33[32m\33[1m CORRECT\33[0m";

class LocalStoppingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestFolder("inel");
    setenv("TABLES3DDIR", (dir_.string() + "/").c_str(), 1);
  }
  void TearDown() override { unsetenv("TABLES3DDIR"); }

  // A private set of tables, so that every test starts with nothing loaded.
  static std::unique_ptr<Inel> Fresh() { return std::make_unique<Inel>(); }

  fs::path dir_;
  // The tables of the collision-loss tests, filled in the scratch directory of each test.
  std::unique_ptr<Inel> tables_ = Fresh();
};

TEST_F(LocalStoppingTest, PairOrderSharesOneTableAndFile) {
  auto inel = Fresh();
  ::testing::internal::CaptureStderr();
  const double a = inel->FFF(1.3, 14.0, 5.0);
  const double b = inel->FFF(1.3, 5.0, 14.0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("# Generating     local inelastic stopping table, Z1 = 14, Z2 = 5 : 1000") +
                kCorrect + "\n");
  EXPECT_EQ(a, b);
  EXPECT_EQ(fs::file_size(dir_ / "InelLocal_05_14.dat"), 8000u);
  EXPECT_FALSE(fs::exists(dir_ / "InelLocal_14_05.dat"));
}

// Reference values computed independently from the Firsov integrals of the universal screening.
TEST_F(LocalStoppingTest, CoefficientMatchesReferenceAndFallsWithDistance) {
  auto inel = Fresh();
  EXPECT_NEAR(inel->Direct(0.5, 14, 5), 8.97155576850697e-14, 1e-24);
  EXPECT_NEAR(inel->Direct(2.0, 5, 14), 1.121668406289565e-15, 1e-26);
  EXPECT_NEAR(inel->Direct(0.001, 14, 5), 1.786805261734939e-11, 1e-21);
  ::testing::internal::CaptureStderr();
  double previous = inel->FFF(0.0, 14.0, 5.0);
  ::testing::internal::GetCapturedStderr();
  for (double d = 0.05; d < 14.9; d += 0.05) {
    const double k = inel->FFF(d, 14.0, 5.0);
    EXPECT_LT(k, previous) << d;
    previous = k;
  }
}

TEST_F(LocalStoppingTest, TableEntriesEdgesAndDirectFormulaBeyond) {
  auto inel = Fresh();
  ::testing::internal::CaptureStderr();
  inel->FFF(1.0, 14.0, 5.0);
  ::testing::internal::GetCapturedStderr();
  // Entry k holds K(0.001 + 0.015 k) and is read back at 0.015 k.
  EXPECT_EQ(inel->FFF(0.0, 14.0, 5.0), inel->Direct(0.001, 14, 5));
  for (int k : {1, 10, 500, 998}) {
    const double expected = inel->Direct(0.001 + 0.015 * k, 14, 5);
    EXPECT_NEAR(inel->FFF(0.015 * k, 14.0, 5.0), expected, 1e-12 * expected) << k;
  }
  // 14.98 Å lies between entries 998 and 999.
  const double t998 = inel->Direct(0.001 + 0.015 * 998, 14, 5);
  const double t999 = inel->Direct(0.001 + 0.015 * 999, 14, 5);
  const double f = 14.98 * 1000.0 / 15.0 - 998;
  EXPECT_NEAR(inel->FFF(14.98, 14.0, 5.0), t998 + (t999 - t998) * f, 1e-12 * t998);
  // From 14.985 Å on K is computed directly.
  for (double d : {14.985, 15.0, 20.0}) EXPECT_EQ(inel->FFF(d, 14.0, 5.0), inel->Direct(d, 14, 5));
  // Far apart both integrals are empty: K = 7.549079e-15·1e-10·(Zmax² + Zmin²), not 0.
  EXPECT_DOUBLE_EQ(inel->FFF(1000.0, 5.0, 14.0), 7.549079e-15 * 1e-10 * (196.0 + 25.0));
}

TEST_F(LocalStoppingTest, DirectValueDoesNotDependOnThePairLoadedLast) {
  auto inel = Fresh();
  auto other = Fresh();
  ::testing::internal::CaptureStderr();
  inel->FFF(1.0, 14.0, 5.0);
  inel->FFF(1.0, 1.0, 1.0);  // loads a pair with a much larger screening length
  other->FFF(1.0, 14.0, 5.0);
  ::testing::internal::GetCapturedStderr();
  for (double d : {15.0, 17.5}) EXPECT_EQ(inel->FFF(d, 14.0, 5.0), other->FFF(d, 14.0, 5.0));
}

TEST_F(LocalStoppingTest, SecondInstanceReadsTheWrittenFile) {
  auto first = Fresh();
  ::testing::internal::CaptureStderr();
  const double a = first->FFF(0.77, 6.0, 1.0);
  ::testing::internal::GetCapturedStderr();

  auto second = Fresh();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(second->FFF(0.77, 1.0, 6.0), a);
  const std::string path = (dir_ / "InelLocal_01_06.dat").string();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "# Reading " + path + kCorrect + "\n");
  for (double d : {0.0, 3.3, 14.98}) EXPECT_EQ(second->FFF(d, 6.0, 1.0), first->FFF(d, 1.0, 6.0));
}

TEST_F(LocalStoppingTest, WrongSizeFileIsRegenerated) {
  std::ofstream(dir_ / "InelLocal_05_14.dat", std::ios::binary) << std::string(100, 'x');
  auto inel = Fresh();
  ::testing::internal::CaptureStderr();
  const double k = inel->FFF(0.0, 14.0, 5.0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("holds 100 bytes instead of 8000"), std::string::npos) << err;
  EXPECT_NE(err.find("# Generating     local inelastic stopping table"), std::string::npos);
  EXPECT_EQ(k, inel->Direct(0.001, 14, 5));
  EXPECT_EQ(fs::file_size(dir_ / "InelLocal_05_14.dat"), 8000u);
}

using LocalStoppingDeathTest = LocalStoppingTest;

TEST_F(LocalStoppingDeathTest, UnwritableTableAndPairsBeyondTheTableEndTheRun) {
  auto inel = Fresh();
  EXPECT_EXIT(inel->FFF(1.0, 60.0, 5.0), ::testing::ExitedWithCode(ExitCode::kBadInput),
              "# Error: Inel::FFF, no local stopping table for the pair Z1 = 60, Z2 = 5");
  EXPECT_EXIT(inel->FFF(1.0, 14.0, 0.0), ::testing::ExitedWithCode(ExitCode::kBadInput),
              "# Error: Inel::FFF, no local stopping table");
  setenv("TABLES3DDIR", (dir_.string() + "/missing/").c_str(), 1);
  // The process status keeps the low eight bits of the code.
  EXPECT_EXIT(inel->FFF(1.0, 14.0, 5.0), ::testing::ExitedWithCode(ExitCode::kCannotCreate & 0xFF),
              "# Error: Inel::FFF, Can't write in .*missing/InelLocal_05_14.dat\n");
}

TEST_F(LocalStoppingTest, ZeroLegLengthLosesNothingAndLooksNothingUp) {
  ASSERT_FALSE(tables_->Loaded(3, 7));
  const Vector x = UnitX;
  EXPECT_EQ(LocalInelasticLoss(*tables_, 3, 7.0, {}, x, 5e3, 4e3, 0.0, 7, {0.1, 0.2, 0},
                               {0.1, 0.3, 0}, x, x),
            0.0);
  EXPECT_EQ(OneSampleLocalLoss(*tables_, 3, 7.0, {}, x, 5e3, 4e3, 0.0, 7, {0.1, 0.2, 0},
                               {0.1, 0.3, 0}, x, x, 2),
            0.0);
  EXPECT_FALSE(tables_->Loaded(3, 7));
  EXPECT_FALSE(fs::exists(dir_ / "InelLocal_03_07.dat"));
}

// Straightforward sampling of both legs, written out for comparison: the integral of K(s) times
// the velocity factor, which the collision loss takes twice (Firsov's full value).
double ReferenceLoss(Inel& tables, double z1, double m1, Vector p, Vector din, double ea, double eb,
                     double l, double z2, Vector q, Vector qEnd, Vector w, Vector dout) {
  const double h = l / 6;
  const auto factor = [&](double e, double k) {
    const double v = std::sqrt(e * 4.0028650643040303e-05 / m1);
    const double u = v * 2187690;
    const double sigma = 1 / std::cosh(v * v / 0.49);
    return k * (sigma * u + (1 - sigma) * 0.7 / u);
  };
  double sum = 0;
  const Vector dq = (1.0 / 6) * (qEnd - q);
  for (int j = 0; j < 6; ++j) {
    const Vector pj = p + (j * h) * din;
    const Vector qj = q + static_cast<double>(j) * dq;
    sum += factor(ea + (eb - ea) * j / 6, tables.FFF(Distance(pj, qj), z1, z2));
  }
  const Vector wq = Norm(w) == 0 ? NullVector : Norm(dq) * Unit(w);
  for (int j = 0; j < 6; ++j) {
    const Vector pj = p + l * din + (j * h) * dout;
    const Vector qj = qEnd + static_cast<double>(j) * wq;
    sum += factor(ea, tables.FFF(Distance(pj, qj), z1, z2));
  }
  return sum * h * 1e-10 / 1.60217733e-19;
}

TEST_F(LocalStoppingTest, CollisionLossSamplesBothLegs) {
  const Vector din = Unit({1, 0.2, 0});
  const Vector dout = Unit({1, -0.5, 0.1});
  const Vector q{0.9, 0.25, 0.0};
  const Vector qEnd{0.95, 0.3, 0.05};
  ::testing::internal::CaptureStderr();
  // Both ways of working out the velocity factors (each exponential of its own, or carried from
  // sample to sample), at energies on both sides of the crossover and falling steeply.
  for (const Vector& w : {NullVector, Vector{0, 1, 0}, Vector{0.3, 0.4, -0.2}}) {
    for (double l : {0.4, 1.8}) {
      for (auto [ea, eb] : {std::pair{3e4, 2.2e4}, {300.0, 40.0}, {2e3, 1.99e3}}) {
        const double want = kLocalLossWeight * ReferenceLoss(*tables_, 5, 10.8, {}, din, ea, eb, l,
                                                             14, q, qEnd, w, dout);
        for (bool chained : {false, true}) {
          const double got = LocalInelasticLoss(*tables_, 5, 10.8, {}, din, ea, eb, l, 14, q, qEnd,
                                                w, dout, chained);
          EXPECT_NEAR(got, want, 1e-9 * want)
              << w.x << " " << w.y << " " << l << " " << ea << " " << chained;
          EXPECT_GT(got, 0.0);
        }
        // The per-ion streams' loss from one sample j of each leg, weighted six times: its mean
        // over the six samples is the loss of all six. The samples differ (no sample alone
        // gives the mean).
        double mean = 0.0, lowest = want, highest = 0.0;
        for (int j = 0; j < 6; ++j) {
          const double one =
              OneSampleLocalLoss(*tables_, 5, 10.8, {}, din, ea, eb, l, 14, q, qEnd, w, dout, j);
          mean += one / 6.0;
          lowest = std::min(lowest, one);
          highest = std::max(highest, one);
        }
        EXPECT_NEAR(mean, want, 1e-9 * want) << w.x << " " << w.y << " " << l << " " << ea;
        EXPECT_LT(lowest, 0.99 * want);
        EXPECT_GT(highest, 1.01 * want);
      }
    }
  }
  // Only the direction of W matters.
  const Vector w{0.3, 0.4, -0.2};
  EXPECT_DOUBLE_EQ(
      LocalInelasticLoss(*tables_, 5, 10.8, {}, din, 3e4, 2.2e4, 1.8, 14, q, qEnd, w, dout),
      LocalInelasticLoss(*tables_, 5, 10.8, {}, din, 3e4, 2.2e4, 1.8, 14, q, qEnd, 7.0 * w, dout));
  ::testing::internal::GetCapturedStderr();
}

// A straight pass of B (20 keV) by a Si atom at rest loses the weight's share of what Firsov's
// formula gives (weight 2 = the whole of it), 0.05973 (Z1 + Z2)^(5/3) sqrt(E/M1) /
// (1 + 0.31 (Z1 + Z2)^(1/3) b)^5 eV, within the difference of the screening functions (the
// universal one here, Thomas-Fermi in the formula): this sets how much a channeled ion, passing
// the rows at 1.4 to 1.9 A, loses against a random one.
TEST_F(LocalStoppingTest, StraightPassLosesFirsovsValue) {
  ::testing::internal::CaptureStderr();
  const double e = 2e4, m1 = 11.009;
  const Vector x = UnitX;
  for (double b : {0.8, 1.0, 1.36, 1.6}) {
    const Vector start{-3.0, b, 0.0};
    const double got =
        LocalInelasticLoss(*tables_, 5, m1, start, x, e, e, 3.0, 14, {}, {}, NullVector, x);
    const double firsov = kLocalLossWeight / 2.0 * 0.05973 * std::pow(19.0, 5.0 / 3.0) *
                          std::sqrt(e / m1) / std::pow(1.0 + 0.31 * std::cbrt(19.0) * b, 5);
    EXPECT_NEAR(got / firsov, 1.0, 0.25)
        << "b = " << b << " A: " << got << " eV, Firsov " << firsov << " eV";
  }
  ::testing::internal::GetCapturedStderr();
}

TEST_F(LocalStoppingTest, LossGrowsLinearlyWithVelocityAtLowEnergy) {
  ::testing::internal::CaptureStderr();
  const Vector x = UnitX;
  const Vector q{1.0, 0.4, 0.0};
  const auto loss = [&](double e) {
    return LocalInelasticLoss(*tables_, 14, 28.0855, {}, x, e, e, 2.0, 14, q, q, NullVector, x);
  };
  // Four times the energy is twice the velocity.
  EXPECT_NEAR(loss(40.0) / loss(10.0), 2.0, 1e-6);
  EXPECT_NEAR(loss(400.0) / loss(100.0), 2.0, 1e-5);
  ::testing::internal::GetCapturedStderr();
}

}  // namespace

namespace {

// The exponential of the one-sample velocity factor: within 1e-15 of the library's over its
// whole range, at the ends of its 2^(1/64) steps and at random points (a wrong table entry,
// step or polynomial term is off by far more), and the library's own value outside the range.
TEST(ExpOfNonPositive, AgreesWithTheLibrary) {
  std::vector<double> xs = {0.0, -0.0, -1e-300, -1e-12, -0.5, -1.0, -700.0, -699.9999};
  const double step = std::log(2.0) / 64.0;
  for (int n = 1; n < 64 * 12; n += 7) {
    xs.push_back(-n * step);
    xs.push_back(-(n + 0.5) * step);
    xs.push_back(std::nextafter(-(n + 0.5) * step, 0.0));
  }
  uint64_t state = 88172645463325252ull;
  for (int n = 0; n < 20000; ++n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double u = static_cast<double>(state >> 11) * 0x1.0p-53;
    xs.push_back(n % 2 == 0 ? -700.0 * u : -8.0 * u * u);
  }
  for (const double x : xs) {
    const double want = std::exp(x);
    EXPECT_NEAR(ExpOfNonPositive(x), want, 1e-15 * want) << x;
  }
  for (const double x : {-700.5, -800.0, -1e6, 0.25, 3.0, -HUGE_VAL}) {
    EXPECT_EQ(ExpOfNonPositive(x), std::exp(x)) << x;
  }
  EXPECT_TRUE(std::isnan(ExpOfNonPositive(NAN)));
}

}  // namespace
