#include "driver/JoinSplitting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TestScratch.h"
#include "config/Parameters.h"

// A process exit status keeps only the low 8 bits of a Fail code (406 reaches us as 150).

namespace {

class JoinSplittingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestFolder("join").string();
    setup_.outputDirectory = dir_;
    setup_.params.HSTFile = "H";
  }

  void AddRecord(int doseSplitting, std::vector<int> projectiles = {1}) {
    ImplantSet set;
    for (std::size_t i = 0; i < projectiles.size(); ++i) set.Projectiles[i] = projectiles[i];
    set.DoseSplitting = doseSplitting;
    setup_.implantSets.Add(set);
  }

  // A step profile as the set end writes it: rows at depths r * step (nm), concentration
  // conc(r), and error columns.
  void WriteStep(int k, int atom, int ions, int rows, double step,
                 std::function<double(int)> conc) {
    std::ostringstream out;
    out << "# " << ions << " " << ions * 0.5 << " " << ions * 2 << " 0\n";
    for (int r = 0; r < rows; ++r) {
      out << r * step << " " << conc(r) << " " << conc(r) * 0.9 << " " << conc(r) * 1.1 << "\n";
    }
    char name[32];
    std::snprintf(name, sizeof name, "/.H%02d_%02d", k, atom);
    std::ofstream(dir_ + name) << out.str();
  }

  std::string Joined(int j, int atom) const {
    char name[32];
    std::snprintf(name, sizeof name, "/H%02d_%02d", j, atom);
    std::ifstream in(dir_ + name);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static std::string Expected(const std::string& header, int rows, double step,
                              std::function<double(int)> conc) {
    std::ostringstream out;
    out << header << "\n";
    for (int r = 0; r < rows; ++r) out << r * step << " " << conc(r) << "\n";
    out << "# The two first numbers after the # means:\n"
           "#  Trajectories, Real ions = NumberOfImplants*EffectiveWeigth, Virtual ions\n"
           "# Next numbers are:\n"
           "#  Depth(nm), Conc. (at/cm^3)\n";
    return out.str();
  }

  std::string dir_;
  RunSetup setup_;
};

TEST_F(JoinSplittingTest, DoseStepsAreAddedOnTheDeepestScale) {
  AddRecord(1);
  AddRecord(1);
  AddRecord(0);
  AddRecord(0, {1, 2});
  // Steps 1 and 2 reach 100 nm; step 3 reaches 200 nm with its profile in the first half.
  WriteStep(1, 1, 10, 100, 1.0, [](int) { return 1.0; });
  WriteStep(2, 1, 20, 100, 1.0, [](int) { return 2.0; });
  WriteStep(3, 1, 30, 100, 2.0, [](int r) { return r < 50 ? 4.0 : 0.0; });
  WriteStep(4, 1, 40, 100, 0.5, [](int r) { return r < 60 ? 1e18 + r : 0.0; });
  WriteStep(4, 2, 50, 100, 0.25, [](int r) { return 3e17 * (r + 1); });

  ::testing::internal::CaptureStdout();
  JoinSplitting(setup_);
  const std::string out = ::testing::internal::GetCapturedStdout();

  // Steps 1 and 2 are rebinned to 200 nm (pairs averaged) before step 3 is added: 3 + 4.
  EXPECT_EQ(Joined(1, 1), Expected("# 30 15 60 0", 50, 2.0, [](int) { return 7.0; }));
  // A set of one step is copied; bins 60 to 100 are empty, so 60 rows remain.
  EXPECT_EQ(Joined(2, 1), Expected("# 40 20 80 0", 60, 0.5, [](int r) { return float(1e18 + r); }));
  EXPECT_EQ(Joined(2, 2),
            Expected("# 50 25 100 0", 100, 0.25, [](int r) { return float(3e17 * (r + 1)); }));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/H03_01"));

  const std::string d = dir_ + "/.H";
  EXPECT_EQ(out, "Reading ... " + d + "01_01\n# 10 5 20 0\nProfile 1 (Prof= 99 ) N=99\n" +
                     "Reading ... " + d + "02_01\n# 20 10 40 0\nPerfil 2 (Prof= 99 ) N=99\n" +
                     "Reading ... " + d + "03_01\n# 30 15 60 0\nPerfil 2 (Prof= 198 ) N=99\n" +
                     "Writting ... " + dir_ + "/H01_01\n" + "Reading ... " + d +
                     "04_01\n# 40 20 80 0\nProfile 1 (Prof= 49.5 ) N=99\n" + "Reading ... " + d +
                     "04_02\n# 50 25 100 0\nProfile 1 (Prof= 24.75 ) N=99\n" + "Writting ... " +
                     dir_ + "/H02_01\n" + "Writting ... " + dir_ + "/H02_02\n");
}

TEST_F(JoinSplittingTest, MissingShortAndDepthlessStepsContributeOnlyWhatTheyHold) {
  for (int i = 0; i < 4; ++i) AddRecord(1);
  AddRecord(0);
  WriteStep(1, 1, 10, 100, 1.0, [](int) { return 1.0; });
  WriteStep(2, 1, 10, 100, 1.0, [](int) { return 5.0; });
  // Step 3 has no file.
  WriteStep(4, 1, 10, 50, 1.0, [](int) { return 2.0; });   // short: rows 0..49 only
  WriteStep(5, 1, 10, 100, 0.0, [](int) { return 9.0; });  // every row at depth 0

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  JoinSplitting(setup_);
  ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(Joined(1, 1),
            Expected("# 10 5 20 0", 100, 1.0, [](int r) { return r < 50 ? 8.0 : 6.0; }));
  EXPECT_EQ(err, "Error\n# Warning: JoinSplitting, " + dir_ +
                     "/.H05_01 has no positive depth range; its profile is left out\n");
}

TEST_F(JoinSplittingTest, MissingFirstStepAndEmptyProfile) {
  AddRecord(1);
  AddRecord(0);
  AddRecord(0);
  WriteStep(2, 1, 10, 100, 3.0, [](int r) { return r == 0 ? 5.0 : 0.0; });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  JoinSplitting(setup_);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // a missing first step is silent
  EXPECT_EQ(Joined(1, 1), Expected("# 10 5 20 0", 1, 3.0, [](int) { return 5.0; }));
  // Set 2 has no profile at all: one empty row under a zero header.
  EXPECT_EQ(Joined(2, 1), Expected("# 0 0 0 0", 1, 0.0, [](int) { return 0.0; }));
}

TEST_F(JoinSplittingTest, RowLimits) {
  AddRecord(1);
  AddRecord(0);
  // 101 rows each: the first step of a sequence takes 100 of them, a later step 101; a later
  // step's extra row keeps its spacing and is not added.
  WriteStep(1, 1, 10, 101, 1.0, [](int r) { return r < 100 ? 1.0 : 50.0; });
  WriteStep(2, 1, 10, 101, 1.0, [](int r) { return r < 100 ? 2.0 : 60.0; });
  ::testing::internal::CaptureStdout();
  JoinSplitting(setup_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Profile 1 (Prof= 99 ) N=99\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Perfil 2 (Prof= 100 ) N=100\n"), std::string::npos) << out;
  EXPECT_EQ(Joined(1, 1), Expected("# 10 5 20 0", 100, 1.0, [](int) { return 3.0; }));
}

TEST_F(JoinSplittingTest, AnAtomNamedTwiceInAMolecularIonIsJoinedOnce) {
  // BF2: boron once, fluorine twice. Each step holds one profile per distinct atom.
  AddRecord(1, {1, 2, 2});
  AddRecord(0, {1, 2, 2});
  for (int atom : {1, 2}) {
    WriteStep(1, atom, 10, 100, 1.0, [](int) { return 1.0; });
    WriteStep(2, atom, 10, 100, 1.0, [](int) { return 2.0; });
  }
  ::testing::internal::CaptureStdout();
  JoinSplitting(setup_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (int atom : {1, 2}) {
    EXPECT_EQ(Joined(1, atom), Expected("# 10 5 20 0", 100, 1.0, [](int) { return 3.0; }))
        << "atom " << atom;
  }
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4 * 3 + 2) << out;
}

TEST_F(JoinSplittingTest, SequenceWithoutItsLastStep) {
  AddRecord(0);
  AddRecord(1);
  AddRecord(1);
  EXPECT_EXIT(
      {
        ::testing::internal::CaptureStdout();
        JoinSplitting(setup_);
      },
      ::testing::ExitedWithCode(406 & 0xFF), "# Error en MAINLOOP: JoinSplitting\\(\\)\n");
}

}  // namespace
