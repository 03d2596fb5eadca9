// Whole runs of the program binary: the show-only mode, the plot windows with a missing, a dying
// and a real gnuplot, the damage feedback over dose steps and the join of dose-split profiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "RunFixture.h"

namespace {

namespace fs = std::filesystem;
using runfixture::Program;
using runfixture::ReadRows;
using runfixture::ReadText;
using runfixture::RunProgram;

// Boron at 5 keV into diamond silicon, away from the major channels.
std::string BoronRun(const std::string& extra) {
  return runfixture::SiliconTarget() +
         "Projectiles 1 0.0\nENERGY 5000\nTha 7\nPhi 22\nREThreshold 100000\n" + extra;
}

bool IsCompletePng(const fs::path& path) {
  const std::string png = ReadText(path);
  return png.size() > 20 && png.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 &&
         png.compare(png.size() - 8, 4, "IEND") == 0;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(EndToEnd, ShowOnlyRedrawsStoredProfilesWithoutFollowingIons) {
  runfixture::UseSharedTables({5, 14});
  runfixture::EnterWorkFolder("show_only");
  // A set split into two dose steps and a plain set: three implant-set records.
  runfixture::WriteText("show.in",
                        BoronRun("NumberOfImplants 100\n"
                                 "GPInit[ set term png ; set output \"show.png\" ]\n"
                                 "Dose 2e14\nDoseSplitting On\nDoseDistribution 1e14 0.0\n"
                                 "NextSimulation\nDoseSplitting Off\nDose 1e13\n"));
  {
    Program run("run", {"show.in"});
    ASSERT_EQ(run.Finish(), 0) << run.Err();
  }
  const std::vector<std::string> joined = {"Dshow.in/Histo1D.01_01", "Dshow.in/Histo1D.02_01"};
  const std::vector<std::string> steps = {"Dshow.in/.Histo1D.01_01", "Dshow.in/.Histo1D.02_01",
                                          "Dshow.in/.Histo1D.03_01"};
  std::vector<std::string> stored;
  for (const auto& f : joined) stored.push_back(ReadText(f));
  for (const auto& f : steps) stored.push_back(ReadText(f));
  for (const auto& text : stored) ASSERT_GT(text.size(), 200u);
  ASSERT_FALSE(fs::exists("Dshow.in/Histo1D.03_01"));
  // What only a normal run writes; the show-only mode must not write them again.
  for (const auto& f : joined) fs::remove(f);
  fs::remove("Dshow.in/Target.damage3D.bin");
  fs::remove("Dshow.in/Ion.01.histo3D.bin");

  Program show("show", {"show.in", "1"});
  for (int n = 1; n <= 3; ++n) {
    const std::string prompt = "Implant " + std::to_string(n) + ". Press enter\n";
    // Each record draws its stored profile into the picture the plot set-up text selects.
    EXPECT_TRUE(show.WaitUntil(
        [&] { return show.Out().find(prompt) != std::string::npos && IsCompletePng("show.png"); },
        60))
        << "record " << n << "\n"
        << show.Out() << show.Err();
    fs::remove("show.png");
    show.Send("\n");
  }
  ASSERT_EQ(show.Finish(60), 0) << show.Err();
  const std::string out = show.Out();
  EXPECT_EQ(Count(out, "Press enter"), 3u);
  EXPECT_EQ(out.find("Cascade time"), std::string::npos) << "an ion table was printed";
  EXPECT_FALSE(fs::exists("Dshow.in/Target.damage3D.bin"));
  EXPECT_FALSE(fs::exists("Dshow.in/Ion.01.histo3D.bin"));
  for (std::size_t i = 0; i < joined.size(); ++i) EXPECT_EQ(ReadText(joined[i]), stored[i]);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(ReadText(steps[i]), stored[joined.size() + i]);
  }
}

// Plot windows that cannot start, or whose gnuplot quits after the first line, leave the run
// and its results as they are without windows.
TEST(EndToEnd, PlotWindowsThatCannotStartDoNotStopTheRun) {
  runfixture::UseSharedTables({5, 14});
  const fs::path dir = runfixture::EnterWorkFolder("no_plot");
  const std::string base = BoronRun(
      "NumberOfImplants 200\nREThreshold 50\nREInterval 50\nRareEvent 2\nMaxDepth 10000\n");
  runfixture::WriteText("quiet.in", base);
  ASSERT_EQ(RunProgram("quiet", {"quiet.in"}), 0) << ReadText("quiet.err");
  const std::string profile = ReadText("Dquiet.in/.Histo1D.01_01");
  ASSERT_GT(profile.size(), 200u);

  fs::create_directories("empty_bin");
  fs::create_directories("quitting_bin");
  runfixture::WriteText("quitting_bin/gnuplot", "#!/bin/sh\nread -r line\nexit 0\n");
  fs::permissions("quitting_bin/gnuplot", fs::perms::owner_all);
  for (const char* bin : {"empty_bin", "quitting_bin"}) {
    const std::string path = (dir / bin).string();
    const std::string name = std::string(bin) + ".in";
    runfixture::WriteText(name, base + "ShowHisto1D On\nREShow On\n");
    ASSERT_EQ(RunProgram(bin, {name}, "", {{"PATH", path.c_str()}}), 0)
        << bin << "\n"
        << ReadText(std::string(bin) + ".err");
    const std::string out = "D" + name + "/";
    EXPECT_EQ(ReadText(out + ".Histo1D.01_01"), profile) << bin;
    EXPECT_TRUE(fs::exists(out + "Histo1D.01_01")) << bin;
    // One line per periodic output (ions 100, 150, 200) and one at the end of the set.
    EXPECT_EQ(Count(ReadText(out + "RE_Depths.01"), "\n"), 4u) << bin;
  }
}

// The real gnuplot, started with the window options and fed the fixed command texts (some of
// which it rejects), still draws the profile into the picture the plot set-up text selects.
TEST(EndToEnd, RealGnuplotWritesThePicture) {
  runfixture::UseSharedTables({5, 14});
  runfixture::EnterWorkFolder("gnuplot");
  runfixture::WriteText("plot.in", BoronRun("NumberOfImplants 200\nREThreshold 100\n"
                                            "REInterval 100\nShowHisto1D On\nREShow On\n"
                                            "GPInit[ set term png ; set output \"plot.png\" ]\n"));
  ASSERT_EQ(RunProgram("plot", {"plot.in"}), 0) << ReadText("plot.err");
  // gnuplot reads its pipe on its own and may finish after the program.
  EXPECT_TRUE(runfixture::WaitFor([] { return IsCompletePng("plot.png"); }, 30))
      << "no picture; gnuplot said:\n"
      << ReadText("plot.err");
}

// The amorphized share of every cell of the damage file, in per cent.
std::vector<double> DamageShares(const std::string& bytes) {
  std::vector<double> cells;
  const std::size_t header = 3 * sizeof(int32_t) + 6 * sizeof(double);
  if (bytes.size() != header + 44100 * sizeof(double)) return cells;
  int32_t n[3];
  std::memcpy(n, bytes.data(), sizeof n);
  if (n[0] != 100 || n[1] != 21 || n[2] != 21) return cells;
  cells.resize(44100);
  std::memcpy(cells.data(), bytes.data() + header, 44100 * sizeof(double));
  return cells;
}

double Mean(const std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) sum += x;
  return v.empty() ? 0.0 : sum / v.size();
}

// Depth (nm) above which 95 % of the implanted concentration of a step profile lies.
double TailDepth(const fs::path& profile) {
  const auto rows = ReadRows(profile);
  double total = 0.0;
  for (const auto& r : rows) total += r.at(1);
  double sum = 0.0;
  for (const auto& r : rows) {
    sum += r.at(1);
    if (sum >= 0.95 * total) return r.at(0);
  }
  return 0.0;
}

std::vector<double> RotationMeans(const std::string& out) {
  std::vector<double> means;
  const std::regex line("RotationMean *= *([0-9.eE+-]+) rot/total_iterations");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    means.push_back(std::stod((*it)[1]));
  }
  return means;
}

// Arsenic at 5 keV along [100] of silicon channels deeply into the undamaged crystal. Three dose
// steps (1e14, 2e14, 4e14 /cm²) drive the damage towards amorphization; the damaged surface
// region turns the lattice random for the ions of the later steps and cuts their channeling
// tail. The same run with an amorphization density no damage can reach is the control.
TEST(EndToEnd, DamageCutsTheChannelingTailOfLaterDoseSteps) {
  runfixture::UseSharedTables({33, 14});
  runfixture::EnterWorkFolder("damage_feedback");
  const std::string run =
      "Atom As 33 74.922 285\nAtom Si 14 28.086 645\n"
      "XTal 2 6 0.00 0.00 0.00 15.0\nXTal 2 6 0.25 0.25 0.25 15.0\n"
      "Projectiles 1 0.0\nENERGY 5000\nTha 0\nPhi 0\nLevelOfSimulation 1\n"
      "Dose 7e14\nDoseSplitting On\nDoseDistribution 1e14 2e14 0.0\n"
      "NumberOfImplants 1000\nREThreshold 100000\nVerbose On\n";
  runfixture::WriteText("feedback.in", run + "PAUSE 1\n");
  runfixture::WriteText("control.in", run + "AmorphizationDensity 1e40\n");

  // The damage file is rewritten by every set: it is read while the program waits after each.
  std::vector<double> meanShare, tail;
  double maxShare = 0.0;
  {
    Program feedback("feedback", {"feedback.in"});
    for (int k = 1; k <= 3; ++k) {
      const std::string step = "Dfeedback.in/.Histo1D.0" + std::to_string(k) + "_01";
      ASSERT_TRUE(feedback.WaitUntil([&] { return fs::exists(step); }, 300)) << "step " << k << "\n"
                                                                             << feedback.Err();
      const std::vector<double> shares = DamageShares(ReadText("Dfeedback.in/Target.damage3D.bin"));
      ASSERT_EQ(shares.size(), 44100u) << "step " << k;
      meanShare.push_back(Mean(shares));
      maxShare = *std::max_element(shares.begin(), shares.end());
      tail.push_back(TailDepth(step));
      feedback.Send("1\n");
    }
    ASSERT_EQ(feedback.Finish(), 0) << feedback.Err();
    const std::vector<double> rotations = RotationMeans(feedback.Out());
    ASSERT_EQ(rotations.size(), 3u);
    std::cout << "mean share (%) " << meanShare[0] << " " << meanShare[1] << " " << meanShare[2]
              << ", largest " << maxShare << "; rotations per collision " << rotations[0] << " "
              << rotations[1] << " " << rotations[2] << "; 95 % depth (nm) " << tail[0] << " "
              << tail[1] << " " << tail[2] << "\n";
    EXPECT_GT(meanShare[0], 0.0);
    EXPECT_LT(meanShare[0], meanShare[1]);
    EXPECT_LT(meanShare[1], meanShare[2]);
    // Near amorphization at the surface, and never beyond it.
    EXPECT_GT(maxShare, 30.0);
    EXPECT_LE(maxShare, 100.0);
    EXPECT_LT(rotations[0], rotations[1]);
    EXPECT_LT(rotations[1], rotations[2]);
    EXPECT_LT(tail[2], 0.8 * tail[0]);
  }

  ASSERT_EQ(RunProgram("control", {"control.in"}), 0) << ReadText("control.err");
  const std::vector<double> rotations = RotationMeans(ReadText("control.out"));
  EXPECT_EQ(rotations, std::vector<double>(3, 0.0));
  const double first = TailDepth("Dcontrol.in/.Histo1D.01_01");
  const double last = TailDepth("Dcontrol.in/.Histo1D.03_01");
  std::cout << "control 95 % depth (nm) " << first << " " << last << "\n";
  EXPECT_GT(last, 0.9 * first);
}

// A step profile: its concentrations (100 bins) and bin width (nm).
struct Step {
  std::vector<double> bins;
  double width = 0.0;
};

Step ReadStep(const fs::path& path) {
  Step s;
  const auto rows = ReadRows(path);
  for (const auto& row : rows) s.bins.push_back(row.at(1));
  // The rows start at the bin edges 0, D/100, ..., 99 D/100.
  s.width = rows.empty() ? 0.0 : rows.back().at(0) / 99.0;
  return s;
}

// Spreads a profile onto wider bins from depth 0, each new bin the overlap-weighted mean.
void Widen(Step& s, double width) {
  if (width <= s.width) return;
  std::vector<double> wide(s.bins.size(), 0.0);
  for (std::size_t j = 0; j < wide.size(); ++j) {
    for (std::size_t i = 0; i < s.bins.size(); ++i) {
      const double overlap =
          std::min((j + 1) * width, (i + 1) * s.width) - std::max(j * width, i * s.width);
      if (overlap > 0.0) wide[j] += s.bins[i] * overlap / width;
    }
  }
  s.bins = wide;
  s.width = width;
}

std::string FirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(EndToEnd, DoseStepsAreJoinedIntoOneProfilePerDeclaredSet) {
  runfixture::UseSharedTables({5, 14});
  runfixture::EnterWorkFolder("join");
  runfixture::WriteText("join.in", BoronRun("NumberOfImplants 150\nDose 3e14\nDoseSplitting On\n"
                                            "DoseDistribution 1e14 1e14 0.0\nNextSimulation\n"
                                            "DoseSplitting Off\nDose 1e14\n"));
  ASSERT_EQ(RunProgram("join", {"join.in"}), 0) << ReadText("join.err");
  for (int k = 1; k <= 4; ++k) {
    ASSERT_TRUE(fs::exists("Djoin.in/.Histo1D.0" + std::to_string(k) + "_01")) << k;
  }
  EXPECT_FALSE(fs::exists("Djoin.in/Histo1D.03_01"));
  EXPECT_FALSE(fs::exists("Djoin.in/Histo1D.04_01"));

  // Set 1: the three steps added on the scale of the deepest one, in the order of the steps.
  Step sum = ReadStep("Djoin.in/.Histo1D.01_01");
  double dose = 0.0;
  for (int k = 1; k <= 3; ++k) {
    Step step = ReadStep("Djoin.in/.Histo1D.0" + std::to_string(k) + "_01");
    for (double c : step.bins) dose += c * step.width;
    if (k == 1) continue;
    if (sum.width > step.width) {
      Widen(step, sum.width);
    } else {
      Widen(sum, step.width);
    }
    for (std::size_t i = 0; i < sum.bins.size(); ++i) sum.bins[i] += step.bins[i];
  }
  const double peak = *std::max_element(sum.bins.begin(), sum.bins.end());
  const auto joined = ReadRows("Djoin.in/Histo1D.01_01");
  ASSERT_GT(joined.size(), 10u);
  ASSERT_LE(joined.size(), 100u);
  double joinedDose = 0.0;
  for (std::size_t r = 0; r < sum.bins.size(); ++r) {
    const double c = r < joined.size() ? joined[r].at(1) : 0.0;
    if (r < joined.size()) {
      EXPECT_NEAR(joined[r].at(0), r * sum.width, 1e-5 * 100 * sum.width);
    }
    EXPECT_NEAR(c, sum.bins[r], 1e-4 * peak) << "bin " << r;
    joinedDose += c * sum.width;
  }
  EXPECT_NEAR(joinedDose, dose, 1e-4 * dose);
  EXPECT_EQ(FirstLine("Djoin.in/Histo1D.01_01"), FirstLine("Djoin.in/.Histo1D.03_01"));

  // Set 2 is its only step, copied into the joined form.
  const auto single = ReadRows("Djoin.in/.Histo1D.04_01");
  const auto copy = ReadRows("Djoin.in/Histo1D.02_01");
  ASSERT_GT(copy.size(), 10u);
  for (std::size_t r = 0; r < single.size(); ++r) {
    const double c = r < copy.size() ? copy[r].at(1) : 0.0;
    EXPECT_NEAR(c, single[r].at(1), 1e-5 * std::abs(single[r].at(1))) << "row " << r;
    if (r < copy.size()) {
      EXPECT_NEAR(copy[r].at(0), single[r].at(0), 1e-5 * single.back().at(0)) << "row " << r;
    }
  }
  EXPECT_EQ(FirstLine("Djoin.in/Histo1D.02_01"), FirstLine("Djoin.in/.Histo1D.04_01"));
}

TEST(EndToEnd, AMolecularIonWritesEachAtomOnce) {
  // BF2: fluorine is named twice but has one histogram, so one line of splitting depths per
  // periodic output (ions 10 and 20) and one at the end of the set, and one joined profile read.
  runfixture::UseSharedTables({5, 9, 14});
  runfixture::EnterWorkFolder("bf2");
  runfixture::WriteText("bf2.in",
                        "Atom B 5 11.009 1250\nAtom F 9 18.998 1250\n"
                        "Atom Si 14 28.086 645\nXTal 3 6 0.00 0.00 0.00 15.0\n"
                        "XTal 3 6 0.25 0.25 0.25 15.0\nProjectiles 1 2 2 0.0\n"
                        "ENERGY 5000\nTha 7\nPhi 22\nNumberOfImplants 20\n"
                        "REThreshold 5\nREInterval 10\nREShow 1\nRareEvent 1\n");
  ASSERT_EQ(RunProgram("bf2", {"bf2.in"}, "", {{"PATH", "/nonexistent"}}), 0)
      << ReadText("bf2.err");
  for (const char* atom : {"01", "02"}) {
    const std::string depths = ReadText(std::string("Dbf2.in/RE_Depths.") + atom);
    EXPECT_EQ(Count(depths, "\n"), 3u) << atom << ":\n" << depths;
    EXPECT_EQ(Count(ReadText("bf2.out"), std::string("Reading ... Dbf2.in/.Histo1D.01_") + atom),
              1u);
  }
}

TEST(EndToEnd, VerboseSummaryCountsCollisionsAndKeepsGeneralNotation) {
  runfixture::UseSharedTables({5, 14});
  runfixture::EnterWorkFolder("verbose");
  runfixture::WriteText("verbose.in", BoronRun("Verbose 1\nNumberOfImplants 150\nNextSimulation\n"
                                               "NumberOfImplants 4\n"));
  ASSERT_EQ(RunProgram("verbose", {"verbose.in"}), 0) << ReadText("verbose.err");
  const std::string out = ReadText("verbose.out");
  // The collision count is an integer, in both summaries.
  const std::regex total("Simultaneous col\\. = [0-9]+ vs ([0-9.e+]+) total collisions");
  int summaries = 0;
  for (std::sregex_iterator m(out.begin(), out.end(), total), end; m != end; ++m, ++summaries) {
    EXPECT_TRUE(std::regex_match((*m)[1].str(), std::regex("[1-9][0-9]*"))) << (*m)[1];
  }
  EXPECT_EQ(summaries, 2);
  // Depth column of the table lines: fixed with 4 decimals in the first set; after the first
  // Verbose summary general notation with 4 significant digits.
  // (colours only reach a terminal, so a redirected table has none)
  const std::regex line("\n(?:\\x1b\\[34m\\x1b\\[1m)? +[0-9]+(?:\\x1b\\[0m)? +(-?[0-9.e+-]+) ");
  const std::size_t second = out.find("Cascade time", out.find("Simultaneous col."));
  ASSERT_NE(second, std::string::npos);
  int fixed = 0, general = 0;
  for (std::sregex_iterator m(out.begin(), out.end(), line), end; m != end; ++m) {
    const std::string depth = (*m)[1];
    const bool fourDecimals = std::regex_match(depth, std::regex("-?[0-9]+\\.[0-9]{4}"));
    if (static_cast<std::size_t>(m->position()) < second) {
      fixed += fourDecimals;
      EXPECT_TRUE(fourDecimals) << depth;
    } else {
      std::string digits;
      for (char c : depth) digits += std::isdigit(static_cast<unsigned char>(c)) ? c : ' ';
      EXPECT_LE(std::regex_replace(digits, std::regex("^[ 0]+| "), "").size(), 4u) << depth;
      ++general;
    }
  }
  EXPECT_EQ(fixed, 150);
  EXPECT_EQ(general, 4);
}

}  // namespace
