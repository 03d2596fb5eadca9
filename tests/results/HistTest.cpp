/*
 * Checks the depth histogram used for implant profiles. Initialize sets the rare-event splitting
 * levels and drops any stored records, so records must be added after it. Add stores weighted
 * records, Build bins them over the largest depth into bins 0 to 99 plus bin 100 for the deepest
 * record, and UpdateSplitting moves the levels to profile quantiles. The writers SaveHisto,
 * SaveHistoR and ShowSplitting write into a scratch folder, and their text is compared line by
 * line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ResultsTestSupport.h"
#include "results/Hist.h"
#include "results/PlotPipe.h"

namespace {

// The histograms of the tests, one per atom number.
Hist g_histograms[11];
// Plots that are never opened: the splitting log is written, nothing is drawn.
Plots g_plots;

// Setting 0 gives no splitting levels; Build must follow the adds before bins or totals are read.
Hist MakeHist(std::initializer_list<HistRecord> records, double dose = 1e14) {
  Hist h;
  h.Initialize(0, 1e10, dose);
  for (const HistRecord& r : records) h.Add(r.depth, r.weight, r.third);
  h.Build();
  return h;
}

TEST(HistInitialize, LevelsAndEvenSplittingDepths) {
  struct Case {
    int rareEvent;
    double maxDepth;
    int levels;
  };
  // Settings 0, 1, 3 and 6 give 0, 3, 9 and 19 levels, spread evenly over the maximum depth, e.g.
  // 1000/9 = 111.1 Å for the first of nine.
  for (const Case& c :
       {Case{0, 1e10, 0}, Case{1, 500.0, 3}, Case{3, 1000.0, 9}, Case{6, 1e4, 19}}) {
    Hist h;
    // This record must be gone after Initialize, and the depth range must be back to its reset
    // values of 0 and 1.
    h.Add(5.0, 1.0, 5.0);
    h.Initialize(c.rareEvent, c.maxDepth, 2e13);
    EXPECT_EQ(h.Levels(), c.levels) << c.rareEvent;
    EXPECT_TRUE(h.records.empty());
    EXPECT_EQ(h.LargestDepth(), 1.0);
    EXPECT_EQ(h.SmallestDepth(), 0.0);
    for (int i = 0; i < c.levels; ++i) {
      EXPECT_DOUBLE_EQ(h.SplitDepth(i), c.maxDepth * (i + 1) / c.levels);
    }
  }
  Hist h;
  h.Initialize(3, 1000.0, 1e14);
  EXPECT_NEAR(h.SplitDepth(0), 111.1, 0.05);
  EXPECT_NEAR(h.SplitDepth(1), 222.2, 0.05);
  EXPECT_DOUBLE_EQ(h.SplitDepth(8), 1000.0);
}

// Settings below 0 or above 6 end the process with code 402.
TEST(HistInitializeDeathTest, RareEventOutOfRange) {
  Hist h;
  EXPECT_EXIT(h.Initialize(-1, 1000.0, 1e14), ExitsWith(402),
              "# Error: Hist::Initialize, RareEvent < 0\n");
  EXPECT_EXIT(h.Initialize(7, 1000.0, 1e14), ExitsWith(402),
              "# Error: Hist::Initialize, Max number of orders of magnitude reached\n");
}

TEST(HistBuild, WeightsBinsAndErrors) {
  // Depth 100 is the largest: it lands in bin 100, which no file shows. Depth -5 is outside.
  const Hist h = MakeHist({{10.0, 1.0, 10.0},
                           {10.5, 0.5, 10.5},
                           {100.0, 0.5, 100.0},
                           {-5.0, 1.0, -5.0},
                           {35.0, 0.25, 35.0}});
  // Real ions sum every weight, the outside one included: 1 + 0.5 + 0.5 + 1 + 0.25 = 3.25; virtual
  // ions count records.
  EXPECT_DOUBLE_EQ(h.realIons, 3.25);
  EXPECT_EQ(h.VirtualIons(), 5);
  EXPECT_DOUBLE_EQ(h.LargestDepth(), 100.0);
  EXPECT_DOUBLE_EQ(h.SmallestDepth(), -5.0);
  EXPECT_DOUBLE_EQ(h.weightOutside, 1.0);
  // The largest depth of 100 Å makes bins 1 Å wide, so depths 10 and 10.5 share bin 10.
  EXPECT_DOUBLE_EQ(h.weightByDepth[10], 1.5);
  EXPECT_DOUBLE_EQ(h.weightByDepth[35], 0.25);
  EXPECT_DOUBLE_EQ(h.weightByDepth[100], 0.5);
  // A filled bin's error is its weight over the square root of its record count, 1.5/√2 for two
  // records; empty bins get 1e10.
  EXPECT_DOUBLE_EQ(h.errorByDepth[10], 1.5 / std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(h.errorByDepth[35], 0.25);
  EXPECT_DOUBLE_EQ(h.errorByDepth[11], 1e10);
  EXPECT_DOUBLE_EQ(h.errorByDepth[100], 1.0);  // bin 100 keeps its count
  // With the depth as third value both histograms agree.
  for (int k = 0; k < kHistBins; ++k) EXPECT_EQ(h.weightByThird[k], h.weightByDepth[k]) << k;
}

TEST(HistBuild, PathAsThirdValueUsesItsOwnScale) {
  // Depths are binned against their own largest value, 20 Å, so 10 lands in bin 50; thirds against
  // 400, so 100 lands in bin 25.
  const Hist h = MakeHist({{10.0, 1.0, 400.0}, {20.0, 1.0, 100.0}});
  EXPECT_DOUBLE_EQ(h.largestThird, 400.0);
  EXPECT_EQ(h.weightByThird[25], 1.0);
  EXPECT_EQ(h.weightByThird[100], 1.0);
  EXPECT_EQ(h.weightByDepth[50], 1.0);
}

TEST(HistBuild, RecordsAllAtOrBelowSurfaceKeepAUnitScale) {
  // With no positive depth the scale keeps its reset value of 1; depth 0 still falls in bin 0,
  // while the negative record goes to the outside weight.
  const Hist h = MakeHist({{0.0, 1.0, 0.0}, {-3.0, 2.0, -3.0}});
  EXPECT_DOUBLE_EQ(h.LargestDepth(), 1.0);
  EXPECT_DOUBLE_EQ(h.weightByDepth[0], 1.0);
  EXPECT_DOUBLE_EQ(h.weightOutside, 2.0);
  EXPECT_DOUBLE_EQ(h.realIons, 3.0);
}

TEST(HistUpdateSplitting, LevelsSitOneBinBeforeTheQuantile) {
  Hist h;
  h.Initialize(3, 1000.0, 1e14);  // 9 levels
  for (int k = 0; k < 99; ++k) h.Add(k + 0.5, 1.0, k + 0.5);
  h.Add(100.0, 1.0, 100.0);  // bin 100
  h.Build();
  h.UpdateSplitting();
  // Shares 1/2, 3/4, 7/8, 15/16, 31/32, 63/64 of 100 ions are passed in bins 50, 75, 87, 93,
  // 96, 98; the shares from 127/128 on are never passed within bins 0..99.
  const double expected[9] = {49, 74, 86, 92, 95, 97, 99, 99, 99};
  // A level sits one 1 Å bin before the bin where the running weight first exceeds its share, e.g.
  // 51 ions have passed by bin 50, which gives 49; unreached shares take the last bin, 99.
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(h.SplitDepth(i), expected[i]) << i;

  // With path lengths as the third value (REType 1), the quantiles are paths and are placed on
  // the path scale: paths twice the depths give levels at twice the path bins above.
  Hist paths;
  paths.Initialize(3, 1000.0, 1e14);
  for (int k = 0; k < 99; ++k) paths.Add(k + 0.5, 1.0, 2 * (k + 0.5));
  paths.Add(100.0, 1.0, 200.0);
  paths.Build();
  paths.UpdateSplitting();
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(paths.SplitDepth(i), 2 * expected[i]) << i;

  // A first bin that already holds most of the weight gives a level in front of the surface.
  Hist heavy;
  // One setting gives three levels; the largest depth of 200 Å makes bins 2 Å wide, and bin 0
  // already holds 10 of 11 weight, so the first level lands one bin before it, at -2 Å.
  heavy.Initialize(1, 1000.0, 1e14);
  heavy.Add(0.1, 10.0, 0.1);
  heavy.Add(200.0, 1.0, 200.0);
  heavy.Build();
  heavy.UpdateSplitting();
  EXPECT_DOUBLE_EQ(heavy.SplitDepth(0), -2.0);
}

class HistFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = UseScratchOutput();
    // Rebuilt before every test because SplittingDepthsAreAppended re-initialises this histogram,
    // which drops its records.
    g_histograms[2] =
        MakeHist({{10.0, 1.0, 10.0}, {10.5, 0.5, 10.5}, {100.0, 0.5, 100.0}, {-5.0, 1.0, -5.0}});
  }
  std::string dir_;
};

TEST_F(HistFiles, DepthProfileText) {
  // Rows give the depth in nm, then the concentration minus and plus its error; bin 100 is not
  // written. For bin 10: 1.5·K = 5e21 and 5e21 ∓ (1.5/√2)·K. Empty bins show ∓1e10·K.
  SaveHisto(ResultsFolder(), g_histograms[2], 2, 0, "P", "", "", 1, 7, 10);
  const std::vector<std::string> lines = Lines(ReadText(dir_ + "/.P_02"));
  ASSERT_EQ(lines.size(), 101u);
  // K = 1e14 * 100 / 3 / 1e-8 / 100 Å.
  EXPECT_EQ(lines[0], "# 7 3 4 3.33333e+21");
  EXPECT_EQ(lines[1], "0 0 -3.33333e+31 3.33333e+31");
  EXPECT_EQ(lines[11], "1 5e+21 1.46447e+21 8.53553e+21");
  EXPECT_EQ(lines[100], "9.9 0 -3.33333e+31 3.33333e+31");
}

TEST_F(HistFiles, PartialDoseScalesConcentrations) {
  SaveHisto(ResultsFolder(), g_histograms[2], 2, 0, "full", "", "", 1, 5, 10);
  // Passing 0 instead of 1 as the eighth argument halves every concentration column and leaves the
  // depth column as it is.
  SaveHisto(ResultsFolder(), g_histograms[2], 2, 0, "half", "", "", 0, 5, 10);
  const auto full = Lines(ReadText(dir_ + "/.full_02"));
  const auto half = Lines(ReadText(dir_ + "/.half_02"));
  ASSERT_EQ(full.size(), half.size());
  for (std::size_t i = 1; i < full.size(); ++i) {
    const auto f = Numbers(full[i]);
    const auto h = Numbers(half[i]);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(h[0], f[0]);
    for (int c = 1; c < 4; ++c) EXPECT_NEAR(h[c], f[c] / 2, std::fabs(f[c]) * 1e-5) << i;
  }
}

TEST_F(HistFiles, DistanceProfileText) {
  // Three header lines, then one depth and concentration row for each of bins 0 to 99, with the
  // same scaling as the depth profile.
  SaveHistoR(ResultsFolder(), g_histograms[2], 2, 0, "P", "", "");
  const std::vector<std::string> lines = Lines(ReadText(dir_ + "/.D_P_02"));
  ASSERT_EQ(lines.size(), 103u);
  EXPECT_EQ(lines[0], "#  Real ions = NumberOfImplants*EffectiveWeigth, Virtual ions");
  EXPECT_EQ(lines[1], "# 3 4");
  EXPECT_EQ(lines[2], "#  Distance_travelled(nm), Conc. (at/cm^3");
  EXPECT_EQ(lines[3], "0 0");
  EXPECT_EQ(lines[13], "1 5e+21");
  EXPECT_EQ(lines[102], "9.9 0");
}

TEST_F(HistFiles, EmptyOrSurfaceOnlyHistogramsWriteFiniteFiles) {
  // Histogram 3 has no positive depth, so its scale stays 1 Å: K = 1e14·100/2/1e-8/1 = 5e23.
  // Histogram 4 has no records at all.
  g_histograms[3] = MakeHist({{0.0, 1.0, 0.0}, {-1.0, 1.0, -1.0}});
  g_histograms[4] = MakeHist({});
  for (int species : {3, 4}) {
    SaveHisto(ResultsFolder(), g_histograms[species], species, 0, "P", "", "", 1, 2, 2);
    SaveHistoR(ResultsFolder(), g_histograms[species], species, 0, "P", "", "");
    const std::string tail = "_0" + std::to_string(species);
    EXPECT_TRUE(AllFinite(ReadText(dir_ + "/.P" + tail))) << species;
    EXPECT_TRUE(AllFinite(ReadText(dir_ + "/.D_P" + tail))) << species;
  }
  EXPECT_EQ(Lines(ReadText(dir_ + "/.P_03"))[0], "# 2 2 2 5e+23");
}

TEST_F(HistFiles, SplittingDepthsAreAppended) {
  Hist& h = g_histograms[2];
  // ShowSplitting appends one line per call: its step value, then each level in nm followed by a
  // tab, so 12.5 Å shows as 1.25.
  h.Initialize(1, 300.0, 1e14);  // levels at 100, 200, 300 Å
  h.ShowSplitting(ResultsFolder(), 2, 100, g_plots);
  h.splittingDepths[0] = 12.5;
  h.ShowSplitting(ResultsFolder(), 2, 200, g_plots);
  EXPECT_EQ(ReadText(dir_ + "/RE_Depths.02"), "100\t10\t20\t30\t\n200\t1.25\t20\t30\t\n");
}

TEST_F(HistFiles, PrintSummaryLine) {
  ::testing::internal::CaptureStdout();
  g_histograms[2].Print(2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nProjectile 2,\tReal ions = 3,\tVirtual ions = 4\n");
}

TEST_F(HistFiles, UnwritableFilesStopTheRun) {
  // Pointing the shared folder at a missing directory makes each writer fail to create its file
  // and end the process with code 301.
  ResultsFolder() = dir_ + "/missing";
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {[] { SaveHisto(ResultsFolder(), g_histograms[2], 2, 0, "P", "", "", 1, 1, 1); },
       "# Error: SaveHisto, Can't create .*/\\.P_02\n"},
      {[] { SaveHistoR(ResultsFolder(), g_histograms[2], 2, 0, "P", "", ""); },
       "# Error: SaveHistoR, Can't create .*/\\.D_P_02\n"},
      {[] { g_histograms[2].ShowSplitting(ResultsFolder(), 2, 1, g_plots); },
       "# ERROR, I can not write in .*/RE_Depths\\.02\n"},
  };
  for (const Case& c : cases) EXPECT_EXIT(c.call(), ExitsWith(301), c.message);
}

}  // namespace
