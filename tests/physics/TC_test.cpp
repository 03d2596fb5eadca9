#include "physics/TC.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "TestScratch.h"
#include "base/AtomicFile.h"
#include "base/Indexes.h"
#include "config/Parameters.h"

namespace {

std::string FreshTableDir(const std::string& name) {
  return UseFreshTableFolder("TABLES3DDIR", "tc", name);
}

// The screened Coulomb potential of a pair with the universal screening function, evaluated
// directly from its formula: V(r) = Z1·Z2·e²/(4πε0·r)·φ(r/a) in eV, r in Å.
struct UniversalPotential {
  double k;  // Z1·Z2·e²/(4πε0) with 1/(4πε0) = 9e9, eV·Å
  double a;  // screening length, Å
  UniversalPotential(int z1, int z2)
      : k(z1 * z2 * 9e9 * 1.60217733e-19 * 1e10),
        a(0.4683766 / (std::pow(z1, 0.23) + std::pow(z2, 0.23))) {}
  double operator()(double r) const {
    const double x = r / a;
    return k / r *
           (0.18179 * std::exp(-3.2 * x) + 0.50986 * std::exp(-0.9423 * x) +
            0.28018 * std::exp(-0.4029 * x) + 0.02817 * std::exp(-0.2016 * x));
  }
};

// Centre-of-mass deflection angle from the classical scattering integral
// θ = π − 2p ∫ dr / (r² √(1 − V(r)/Ec − p²/r²)) from the distance of closest approach r0 to ∞.
// With u = r0/r and u = 1 − w² the integrand is finite at the turning point:
// ∫ = (1/r0) ∫₀¹ 2w dw / √g(1 − w²), g(u) = 1 − V(r0/u)/Ec − p²u²/r0².
double DeflectionAngle(const UniversalPotential& V, double ec, double p) {
  auto g = [&](double r) { return 1.0 - V(r) / ec - p * p / (r * r); };
  double lo = 1e-9, hi = 100.0;  // g(lo) < 0 < g(hi); g increases with r
  for (int k = 0; k < 200; ++k) {
    const double mid = std::sqrt(lo * hi);
    (g(mid) < 0.0 ? lo : hi) = mid;
  }
  const double r0 = hi;
  const int n = 200000;
  double sum = 0.0;
  for (int j = 0; j < n; ++j) {
    const double w = (j + 0.5) / n;
    const double u = 1.0 - w * w;
    sum += 2.0 * w / std::sqrt(g(r0 / u));
  }
  return std::numbers::pi - 2.0 * p * (sum / n) / r0;
}

constexpr int kZ1 = 5, kZ2 = 14;
constexpr double kW1 = 11.0, kW2 = 28.086;

// The whole boron-silicon table, integrated once for all tests of the suite.
class TCTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    table_ = new TC;
    table_->Init(kZ1, kZ2, kW1, kW2, N_ENERGY, 0);
    ::testing::internal::CaptureStderr();
    for (int iE = 0; iE < N_ENERGY; ++iE) table_->Compute(iE);
    ::testing::internal::GetCapturedStderr();
  }
  static void TearDownTestSuite() {
    delete table_;
    table_ = nullptr;
  }
  static double Value(int iE, int iS, int v) { return table_->Result(iE, iS, v); }
  static TC* table_;
};
TC* TCTableTest::table_ = nullptr;

// The atoms start 3 Å apart, inside the potential, and the potential ends at 4.99 Å: the final
// kinetic energy is E + V(start) − V(4.99 Å) for starts inside the cut-off, E otherwise.
TEST_F(TCTableTest, EnergyIsConservedAtEveryGridPoint) {
  const UniversalPotential V(kZ1, kZ2);
  double worstResolved = 0.0, worstClose = 0.0;
  for (int iE = 0; iE < N_ENERGY; ++iE) {
    const double E = EnergyGrid[iE];
    const double ec = E * kW2 / (kW1 + kW2);
    const double collisionDiameter = V.k / ec;  // closest approach of a bare head-on collision
    for (int iS = 0; iS < N_S; ++iS) {
      const double p = ImpactGrid[iS];
      const double start = std::sqrt(9.0 + p * p);
      const double expected = E + (start < 4.99 ? V(start) - V(4.99) : 0.0);
      const double error = std::fabs(Value(iE, iS, 3) + Value(iE, iS, 4) - expected) / E;
      // Collisions that bend the path within a few 0.001 Å steps are resolved less well.
      const bool resolved = std::max(p, collisionDiameter) >= 0.005;
      (resolved ? worstResolved : worstClose) =
          std::max(resolved ? worstResolved : worstClose, error);
      EXPECT_LT(error, resolved ? 1e-4 : 5e-2) << "E = " << E << ", p = " << p;
      EXPECT_EQ(Value(iE, iS, 5), 0.0f);
      EXPECT_EQ(Value(iE, iS, 6), 0.0f);
    }
  }
  RecordProperty("worst_resolved", std::to_string(worstResolved));
  RecordProperty("worst_close", std::to_string(worstClose));
}

TEST_F(TCTableTest, RecoilEnergyMatchesTheScatteringIntegral) {
  const UniversalPotential V(kZ1, kZ2);
  const double transfer = 4.0 * kW1 * kW2 / ((kW1 + kW2) * (kW1 + kW2));
  const std::pair<int, int> points[] = {{12, 9}, {24, 6}, {24, 13}, {36, 4}, {48, 3}, {60, 2}};
  for (auto [iE, iS] : points) {
    const double E = EnergyGrid[iE];
    const double p = ImpactGrid[iS];
    const double theta = DeflectionAngle(V, E * kW2 / (kW1 + kW2), p);
    const double expected = E * transfer * std::pow(std::sin(theta / 2.0), 2);
    EXPECT_NEAR(Value(iE, iS, 4), expected, 0.01 * expected) << "E = " << E << ", p = " << p;
  }
}

TEST_F(TCTableTest, NoForceBeyondTheCutOff) {
  // At p = 5 Å the atoms never come within 4.99 Å.
  for (int iE = 0; iE < N_ENERGY; ++iE) {
    const double E = EnergyGrid[iE];
    EXPECT_NEAR(Value(iE, N_S - 1, 3), E, 1e-6 * E);
    EXPECT_EQ(Value(iE, N_S - 1, 4), 0.0f);
    EXPECT_EQ(Value(iE, N_S - 1, 2), 0.0f);
    EXPECT_EQ(Value(iE, N_S - 1, 0), 0.0f);
    EXPECT_EQ(Value(iE, N_S - 1, 1), 0.0f);
  }
}

TEST(TCTest, HeadOnBetweenEqualMassesAndTheTextForm) {
  const std::string dir = FreshTableDir("headon");
  auto tc = std::make_unique<TC>();
  tc->Init(14, 14, 28.086, 28.086, 1, 0);
  ::testing::internal::CaptureStderr();
  tc->Compute(0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.rfind("(  0:  0) ", 0), 0u) << log;
  EXPECT_NE(log.find("# Index   0/ 71 calculated in "), std::string::npos) << log;

  // 10 eV at p = 0.0005 Å: the projectile stops, the recoil leaves straight ahead.
  const double E = 10.0;
  EXPECT_GT(tc->Result(0, 0, 4), 0.99 * E);
  EXPECT_LT(tc->Result(0, 0, 3), 0.01 * E);
  EXPECT_GT(tc->Result(0, 0, 2), 0.999f);

  // A count below 72 writes fewer lines under the same header.
  const std::string path = dir + "Zel1414.dat";
  tc->SAVE_ASCII(path, 1);
  std::string text;
  ASSERT_TRUE(ReadWholeFile(path, text));
  ASSERT_EQ(text.size(), 200u + 30u * 112u);
  EXPECT_EQ(text.substr(0, 17), std::string("nE=72,nS=30,nV=7\0", 17));
  EXPECT_EQ(text.substr(17, 183), std::string(182, '%') + "\n");
  std::istringstream in(text.substr(200));
  for (int iS = 0; iS < N_S; ++iS) {
    for (int v = 0; v < nV; ++v) {
      double value;
      ASSERT_TRUE(in >> value);
      EXPECT_NEAR(value, tc->Result(0, iS, v), 5e-7 + 1e-7 * std::fabs(value));
    }
  }
}

TEST(TCTest, AttractiveScreeningStopsAtTheStepLimit) {
  // A constant φ = −5 turns the potential into an attraction that binds atoms starting 3 Å apart
  // at 10 eV: without a step limit the integration would never end.
  const std::string dir = FreshTableDir("attractive");
  std::ofstream(dir + "ssf0101.dat") << "0 -5 0\n1 -5 0\n2 -5 0\n3 -5 0\n4 -5 0\n5 -5 0\n";
  auto tc = std::make_unique<TC>();
  tc->Init(1, 1, 1.0, 1.0, 1, 1);
  tc->stepLimit = 100000;
  ::testing::internal::CaptureStderr();
  tc->Compute(0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("# Warning: TC, the atoms at E = 10 eV, p = 1 A did not separate within the "
                     "step limit: the state reached is recorded\n"),
            std::string::npos)
      << log;
  // The state reached is recorded: the pair still moves as a whole with the momentum it
  // started with, so the kinetic energy is at least that of the centre of mass, E/2.
  const double kinetic = tc->Result(0, 13, 3) + tc->Result(0, 13, 4);
  EXPECT_TRUE(std::isfinite(kinetic));
  EXPECT_GE(kinetic, 5.0 - 1e-4);
  // Far enough apart the atoms never meet the attraction and separate as usual.
  EXPECT_NEAR(tc->Result(0, N_S - 1, 3), 10.0, 1e-5);
}

}  // namespace
