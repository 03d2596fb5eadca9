/*
 * Tests the electronic stopping models and the STP tables built from them. The models are reached
 * through the rows of StoppingModels and IonizationModels: proton branches, heavy-ion scaling and
 * ionization fractions. STP builds one non-local table per atomic number, model pair and rs0 on
 * first use and writes it to TABLES3DDIR. Later instances read that file back, and later calls
 * interpolate inside the grid and call the model directly outside it. The fixture points
 * TABLES3DDIR at a fresh folder before each test and removes it afterwards. Progress goes to
 * stderr and is captured, either to check it or to keep output quiet.
 */
#include "physics/STP.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "TestScratch.h"
#include "base/Error.h"
#include "config/Parameters.h"

namespace {

namespace fs = std::filesystem;

// The marker that ends a successful generate or read message; captured stderr must match it
// exactly.
constexpr const char* kCorrect = "\33[70G\33[32m\33[1m CORRECT\33[0m";
// 300 × 2750 values of eight bytes each, 6600000 bytes, the size named by the wrong-size message
// below.
constexpr std::uintmax_t kNonLocalBytes = 300u * 2750u * 8u;

// rs0 of the tables the tests make (the "Our" model with BK ionization unless a test says).
constexpr double kRs0 = 1.85;

// Scratch table directory per test.
class StoppingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestFolder("stp");
    // The value ends in a slash because TablePath appends the file name without adding one.
    setenv("TABLES3DDIR", (dir_.string() + "/").c_str(), 1);
  }
  // Unsetting the variable keeps tests without the fixture from seeing a folder that has been
  // removed.
  void TearDown() override { unsetenv("TABLES3DDIR"); }

  fs::path dir_;
};

// Rows are indexed by number: 0 None, 1 ZBL, 2 Our, 3 help. Ionization 1 is BK.
double Model(int row, double v, double z1, double rs, int ionization = 1, double rs0 = kRs0) {
  return StoppingModels[row].function(v, z1, rs, rs0, ionization);
}

// The stopping of `stp` in layer `layer` with rs0 = kRs0.
double Stop(STP& stp, double v, double z1, double rs, int layer = 0) {
  // Every test that goes through this helper uses rs0 = 1.85, so they all share one table file
  // name for a given Z.
  return stp.Stopping(v, z1, rs, layer, kRs0);
}

TEST(StoppingModelRows, NamesAndDescriptionsInRowOrder) {
  // The order of rows is checked because the other tests name models only by their row index.
  const char* stopping[4][2] = {
      {"None", "No stopping"}, {"ZBL", "BK stopping"}, {"Our", "Our model"}, {"?", "This help"}};
  const char* ionization[4][2] = {{"ZBL", "ZBL ionization"},
                                  {"BK", "BK  ionization"},
                                  {"CGJ", "CGJ ionization"},
                                  {"MP", "MP  ionization"}};
  for (int row = 0; row < 4; ++row) {
    EXPECT_STREQ(StoppingModels[row].name, stopping[row][0]);
    EXPECT_STREQ(StoppingModels[row].description, stopping[row][1]);
    EXPECT_STREQ(IonizationModels[row].name, ionization[row][0]);
    EXPECT_STREQ(IonizationModels[row].description, ionization[row][1]);
  }
}

// Reference values evaluated independently from the model formulas.
TEST(ElectronGasStopping, ProtonBranchesMatchReference) {
  EXPECT_NEAR(ProtonStopping(0.5, 2.0), 6.502350493450947, 1e-12);  // below threshold 0.912
  EXPECT_NEAR(ProtonStopping(3.0, 2.0), 7.243334828581345, 1e-12);  // high-velocity branch
  EXPECT_NEAR(ProtonStopping(1.5, 1.2), 26.510658490221445, 1e-11);
  EXPECT_NEAR(ProtonStopping(4.0, 3.5), 1.0783750405554777, 1e-12);
}

TEST(ElectronGasStopping, LinearBelowThresholdSmallerCoefficientAbove) {
  // At r_s = 2 the threshold velocity is sqrt(e·ω_p/2) = 0.912.
  const double slope = ProtonStopping(0.1, 2.0) / 0.1;
  // Below the threshold the stopping is proportional to v, so S/v stays at the slope measured at
  // 0.1.
  for (double v : {0.2, 0.5, 0.9}) EXPECT_NEAR(ProtonStopping(v, 2.0) / v, slope, 1e-12 * slope);
  // Above the threshold the stopping stays below the straight line through the origin.
  for (double v : {2.0, 3.0, 5.0}) EXPECT_LT(ProtonStopping(v, 2.0), slope * v * (1 - 1e-6));
}

TEST(ElectronGasStopping, ProtonIsUnscaledUnderEveryModelAndIonization) {
  for (int ion = 0; ion < 4; ++ion) {
    for (double v : {0.05, 0.7, 2.5}) {
      for (double rs : {1.2, 2.0, 4.0}) {
        // For Z1 = 1, rows 1 and 2 return ProtonStopping unchanged for all four ionizations. Rows
        // 0 and 3 give zero even for Z = 14.
        EXPECT_EQ(Model(1, v, 1.0, rs, ion), ProtonStopping(v, rs)) << ion << " " << v << " " << rs;
        EXPECT_EQ(Model(2, v, 1.0, rs, ion), ProtonStopping(v, rs)) << ion << " " << v << " " << rs;
        EXPECT_EQ(Model(0, v, 1.0, rs, ion), 0.0);
        EXPECT_EQ(Model(3, v, 14.0, rs, ion), 0.0);
      }
    }
  }
}

TEST(ElectronGasStopping, HeavyIonsMatchReferenceAndZblEqualsOurAtRs0) {
  EXPECT_NEAR(Model(2, 1.0, 5.0, 2.0, 1), 51.956526690982464, 1e-10);  // BK
  EXPECT_NEAR(Model(1, 1.0, 5.0, 2.0, 0), 40.051430560856886, 1e-10);  // ZBL
  EXPECT_NEAR(Model(2, 2.5, 14.0, 1.5, 3), 292.515747207577, 1e-9);    // MP
  for (int ion = 0; ion < 4; ++ion) {
    for (double v : {0.3, 1.0, 4.0}) {
      for (double z : {5.0, 33.0}) {
        // At r_s = rs0 = 1.85 the ZBL and Our rows agree exactly; at 2.5 they differ.
        EXPECT_EQ(Model(1, v, z, 1.85, ion), Model(2, v, z, 1.85, ion));
        EXPECT_NE(Model(1, v, z, 2.5, ion), Model(2, v, z, 2.5, ion));
        EXPECT_GT(Model(2, v, z, 2.5, ion), 0.0);
      }
    }
  }
}

TEST(Ionization, ClampedAtZeroAndMpDiscontinuousAtPointSix) {
  const auto q = [](int row, double y) { return IonizationModels[row].function(y); };
  EXPECT_EQ(q(0, 0.01), 0.0);  // the ZBL exponent is positive at small y
  EXPECT_EQ(q(2, 0.05), 0.0);  // CGJ below y = 0.07
  EXPECT_NEAR(q(1, 1.0), 1.0 - std::exp(-0.92), 1e-15);
  // Just below 0.6 the MP fraction is 1.1111111 y², with 0.36 = 0.6².
  EXPECT_NEAR(q(3, 0.6 - 1e-12), 1.1111111 * 0.36, 1e-11);
  EXPECT_NEAR(q(3, 0.6), 1.0 - std::exp(-0.5034), 1e-15);
  // The jump is about 0.4 − 0.3955 ≈ 0.0045.
  EXPECT_GT(q(3, 0.6 - 1e-12) - q(3, 0.6), 0.004);
}

TEST_F(StoppingTest, NoneAndHelpStopNothingYetWriteTheirTable) {
  for (int row : {0, 3}) {
    auto stp = std::make_unique<STP>();
    // Select sets the stopping row and the ionization row, which appear as the second and third
    // fields of the file name.
    stp->Select(row, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Stop(*stp, 1.0, 5.0, 2.0), 0.0);
    EXPECT_EQ(Stop(*stp, 5.5, 5.0, 6.0), 0.0);
    ::testing::internal::GetCapturedStderr();
    const fs::path file = dir_ / ("InelNonLocal05_0" + std::to_string(row) + "_01_1.85.dat");
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(fs::file_size(file), kNonLocalBytes);
  }
}

TEST_F(StoppingTest, LookupOnGeneratedGridAndDirectModelBeyond) {
  STP stp;
  ::testing::internal::CaptureStderr();
  // A default STP uses model 2 with ionization 1 (the _02_01 names), and its first call generates
  // the table for this Z.
  Stop(stp, 1.0, 5.0, 2.0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("# Generating non-local inelastic stopping table Z = 5") + kCorrect + "\n");
  // Node (i, j) holds the model at r_s = 0.001 + 0.02 i, v = 0.001 + 0.002 j.
  for (auto [i, j] : {std::pair{100, 500}, {0, 1}, {298, 2748}, {37, 1234}}) {
    // A query at the lower edge of cell (i, j) returns the node value, which was computed half a
    // velocity step further on. For example, j = 500 is queried at v = 1.0 and compared with the
    // model at 1.001.
    const double expected = Model(2, 0.001 + 0.002 * j, 5.0, 0.001 + 0.02 * i);
    EXPECT_NEAR(Stop(stp, 0.002 * j, 5.0, 0.02 * i), expected, 1e-9 * expected);
  }
  // Between nodes the interpolation follows the model closely.
  for (auto [v, rs] : {std::pair{0.4567, 1.234}, {2.345, 3.21}, {5.49, 5.97}}) {
    const double direct = Model(2, v, 5.0, rs);
    // Between nodes the tolerance is 0.5 % of the model value.
    EXPECT_NEAR(Stop(stp, v, 5.0, rs), direct, 5e-3 * direct) << v << " " << rs;
  }
  // Beyond the last interval the model is evaluated directly.
  for (auto [v, rs] : {std::pair{5.5, 2.0}, {1.0, 6.0}, {7.0, 9.0}, {0.3, 40.0}}) {
    // v = 5.5 and r_s = 6.0 lie past the last cell. Exact equality shows the model itself
    // answered, not the table.
    EXPECT_EQ(Stop(stp, v, 5.0, rs), Model(2, v, 5.0, rs)) << v << " " << rs;
  }
}

// Within one cell the table is linear in v: the value and slope StoppingInCell gives predict the
// stopping at any other velocity of the cell to rounding (a slope from one row of the cell
// alone, or a shifted column, misses by far more).
TEST_F(StoppingTest, CellSlopePredictsTheStoppingAcrossItsCell) {
  STP stp;
  ::testing::internal::CaptureStderr();
  for (auto [v, rs] : {std::pair{0.4567, 1.234},
                       {0.0031, 0.51},
                       {2.345, 3.21},
                       {5.4979, 5.97},
                       {0.1923, 1.7999}}) {
    double slope = 0.0;
    // Starting from −2 shows that StoppingInCell set the column.
    int column = -2;
    const double value = stp.StoppingInCell(v, 5.0, rs, 0, kRs0, slope, column);
    EXPECT_EQ(value, Stop(stp, v, 5.0, rs)) << v << " " << rs;
    ASSERT_EQ(column, static_cast<int>(v / kStpVStep)) << v;
    for (double f : {0.0, 0.25, 0.5, 0.999}) {
      const double v2 = (column + f) * kStpVStep;
      const double expected = Stop(stp, v2, 5.0, rs);
      // The slope is per velocity step, not per unit of v, so it multiplies the distance counted
      // in steps. A tolerance of 1e-13 allows only rounding.
      EXPECT_NEAR(value + slope * (v2 / kStpVStep - v / kStpVStep), expected, 1e-13 * expected)
          << v << " " << rs << " " << f;
    }
  }
  // Beyond the table: the model itself, and no cell.
  for (auto [v, rs] : {std::pair{5.5, 2.0}, {1.0, 6.0}}) {
    double slope = 1.0;
    // Nonzero starting values show that a query outside the table resets column to −1.
    int column = 0;
    EXPECT_EQ(stp.StoppingInCell(v, 5.0, rs, 0, kRs0, slope, column), Model(2, v, 5.0, rs));
    EXPECT_EQ(column, -1);
  }
  ::testing::internal::GetCapturedStderr();
}

TEST_F(StoppingTest, SecondInstanceAndOtherLayerReadTheWrittenFile) {
  // The Z field has two digits, followed by model 02, ionization 01 and rs0.
  const std::string path = (dir_ / "InelNonLocal14_02_01_1.85.dat").string();
  STP first;
  ::testing::internal::CaptureStderr();
  const double a = Stop(first, 0.8765, 14.0, 1.9);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fs::exists(path));

  STP second;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Stop(second, 0.8765, 14.0, 1.9), a);
  // A second instance reads the file instead of generating it and gets the same value bit for bit.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "# Reading " + path + kCorrect + "\n");

  // Another layer with the same rs0 shares the table its instance already holds: no file is
  // read again, and the values are those of the file.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Stop(second, 3.21, 14.0, 4.4, 1), Stop(first, 3.21, 14.0, 4.4, 1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(second.Loaded(14, 0));
  EXPECT_TRUE(second.Loaded(14, 1));

  // ReleaseAll empties every slot, so the next call reads the file again.
  second.ReleaseAll();
  EXPECT_FALSE(second.Loaded(14, 0));
  EXPECT_FALSE(second.Loaded(14, 1));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Stop(second, 0.8765, 14.0, 1.9), a);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "# Reading " + path + kCorrect + "\n");
}

TEST_F(StoppingTest, EachLayerKeepsTheTableOfItsRs0) {
  auto stp = std::make_unique<STP>();
  ::testing::internal::CaptureStderr();
  // Layers with different rs0 each build their own table, named with rs0 to two decimals (2.90).
  const double front = stp->Stopping(1.0, 5.0, 2.0, 0, 1.85);
  const double back = stp->Stopping(1.0, 5.0, 2.0, 1, 2.9);
  ::testing::internal::GetCapturedStderr();
  EXPECT_NEAR(front, Model(2, 1.0, 5.0, 2.0, 1, 1.85), 2e-3 * front);
  EXPECT_NEAR(back, Model(2, 1.0, 5.0, 2.0, 1, 2.9), 2e-3 * back);
  EXPECT_NE(front, back);
  EXPECT_TRUE(fs::exists(dir_ / "InelNonLocal05_02_01_1.85.dat"));
  EXPECT_TRUE(fs::exists(dir_ / "InelNonLocal05_02_01_2.90.dat"));
  // Once loaded, a layer's slot answers from its own table whatever rs0 the next call names.
  EXPECT_EQ(stp->Stopping(1.0, 5.0, 2.0, 0, 1.85), front);
  EXPECT_EQ(stp->Stopping(1.0, 5.0, 2.0, 1, 2.9), back);
}

TEST_F(StoppingTest, WrongSizeFileIsRegenerated) {
  const fs::path file = dir_ / "InelNonLocal05_02_01_1.85.dat";
  // A 1000-byte file is not the expected size, so STP warns, regenerates the table and rewrites
  // the file at full size.
  std::ofstream(file, std::ios::binary) << std::string(1000, '\0');
  STP stp;
  ::testing::internal::CaptureStderr();
  const double s = Stop(stp, 1.0, 5.0, 2.0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("holds 1000 bytes instead of 6600000"), std::string::npos) << err;
  EXPECT_NE(err.find("# Generating non-local inelastic stopping table Z = 5"), std::string::npos);
  EXPECT_NEAR(s, Model(2, 1.0, 5.0, 2.0), 2e-3 * s);
  EXPECT_EQ(fs::file_size(file), kNonLocalBytes);
}

TEST_F(StoppingTest, FileNameCarriesModelsAndRs0) {
  STP stp;
  stp.Select(1, 3);
  // rs0 2.004 becomes "2.00". Without TABLES3DDIR the path falls back to "./".
  EXPECT_EQ(stp.TablePath(7, 2.004), dir_.string() + "/InelNonLocal07_01_03_2.00.dat");
  unsetenv("TABLES3DDIR");
  EXPECT_EQ(stp.TablePath(33, 2.004), "./InelNonLocal33_01_03_2.00.dat");
}

using StoppingDeathTest = StoppingTest;

TEST_F(StoppingDeathTest, UnwritableTableEndsTheRun) {
  // The subfolder does not exist, so writing the table fails.
  setenv("TABLES3DDIR", (dir_.string() + "/missing/").c_str(), 1);
  STP stp;
  // The process status keeps the low eight bits of the code.
  EXPECT_EXIT(Stop(stp, 1.0, 5.0, 2.0), ::testing::ExitedWithCode(ExitCode::kCannotCreate & 0xFF),
              "# Error, STP::Stopping, Can't write in .*missing/InelNonLocal05_02_01_1.85.dat\n");
}

TEST_F(StoppingDeathTest, SlotsOutsideTheTableAreRefused) {
  STP stp;
  // Z = 104 has no table slot, and layer 5 is refused as well.
  EXPECT_EXIT(Stop(stp, 1.0, 104.0, 2.0), ::testing::ExitedWithCode(ExitCode::kBadInput),
              "# Error: STP::Stopping, no stopping table for Z = 104");
  EXPECT_EXIT(Stop(stp, 1.0, 5.0, 2.0, 5), ::testing::ExitedWithCode(ExitCode::kBadInput),
              "# Error: STP::Stopping, .* in layer 5");
}

TEST(CheckStoppingInputsDeathTest, RefusesWhatTheTablesCannotHold) {
  auto atoms = [](int z) {
    List<Atom> list;
    list.Add(Atom("Si", 28.0855, 14, 645.0));
    // A default Atom with only Z set; the expected message names this atom H.
    Atom a;
    a.Z = z;
    list.Add(a);
    return list;
  };
  // Z = 59 with 5 layers is at the edge of what is accepted. Z = 60 exceeds the local table, 104
  // the non-local one, 0 is refused, and so are 6 layers.
  CheckStoppingInputs(atoms(59), 5);  // the largest accepted input returns normally
  EXPECT_EXIT(CheckStoppingInputs(atoms(60), 1), ::testing::ExitedWithCode(ExitCode::kBadInput),
              "# Error: CheckStoppingInputs, atom H has Z = 60, outside the local stopping");
  EXPECT_EXIT(CheckStoppingInputs(atoms(104), 1), ::testing::ExitedWithCode(ExitCode::kBadInput),
              "# Error: CheckStoppingInputs, .*Z = 104, outside the non-local stopping");
  EXPECT_EXIT(CheckStoppingInputs(atoms(0), 1), ::testing::ExitedWithCode(ExitCode::kBadInput),
              "Z = 0, outside");
  EXPECT_EXIT(CheckStoppingInputs(atoms(14), 6), ::testing::ExitedWithCode(ExitCode::kBadInput),
              "# Error: CheckStoppingInputs, 6 layers given, at most 5");
}

}  // namespace
