// A result folder holds the files of one run: a rerun in the same folder starts its logs anew,
// and a run in progress (or cut short) is marked.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "RunFixture.h"

namespace {

namespace fs = std::filesystem;
using runfixture::Program;
using runfixture::ReadText;

// Boron at 5 keV with splitting levels and their log, the damage map and the coordinates.
std::string LoggedRun(int ions) {
  return runfixture::SiliconTarget() + "Projectiles 1 0.0\nENERGY 5000\nTha 7\nPhi 22\n" +
         "NumberOfImplants " + std::to_string(ions) +
         "\nRareEvent 1\nREShow On\nREThreshold 4\nREInterval 4\nPearsonIV On\nASCII On\n";
}

// Every file of the folder but the summary, which holds wall times.
std::map<std::string, std::string> Results(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() == "summary.json") continue;
    files[entry.path().filename().string()] = ReadText(entry.path());
  }
  return files;
}

TEST(RunFolder, TwoIdenticalRunsLeaveIdenticalFiles) {
  runfixture::UseSharedTables({5, 14});
  runfixture::EnterWorkFolder("run-folder-twice");
  runfixture::WriteText("twice.in", LoggedRun(12));
  ASSERT_EQ(runfixture::RunProgram("first", {"-q", "--plots", "none", "twice.in"}), 0)
      << ReadText("first.err");
  const auto first = Results("Dtwice.in");
  ASSERT_EQ(first.count("RE_Depths.01"), 1u);
  EXPECT_EQ(first.count("RUNNING"), 0u);
  ASSERT_EQ(runfixture::RunProgram("second", {"-q", "--plots", "none", "twice.in"}), 0)
      << ReadText("second.err");
  const auto second = Results("Dtwice.in");
  ASSERT_EQ(second.size(), first.size());
  for (const auto& [name, bytes] : first) {
    EXPECT_TRUE(second.count(name) == 1 && second.at(name) == bytes) << name << " differs";
  }
}

TEST(RunFolder, ARunCutShortLeavesItsMarker) {
  runfixture::UseSharedTables({5, 14});
  runfixture::EnterWorkFolder("run-folder-marker");
  runfixture::WriteText("cut.in", LoggedRun(1000000));
  {
    Program cut("cut", {"-q", "--plots", "none", "cut.in"});
    // The marker stands before the first ion; the program is killed when `cut` goes.
    EXPECT_TRUE(cut.WaitUntil([] { return fs::exists("Dcut.in/Target.damage3D.bin"); }, 120.0))
        << cut.Err();
    EXPECT_TRUE(fs::exists("Dcut.in/RUNNING"));
  }
  EXPECT_TRUE(fs::exists("Dcut.in/RUNNING"));
  runfixture::WriteText("cut.in", LoggedRun(2));
  ASSERT_EQ(runfixture::RunProgram("whole", {"-q", "--plots", "none", "cut.in"}), 0)
      << ReadText("whole.err");
  EXPECT_FALSE(fs::exists("Dcut.in/RUNNING"));
}

}  // namespace
