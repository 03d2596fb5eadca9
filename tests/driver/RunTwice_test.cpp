// A run is an object of its own: two runs of the same parameter file one after the other in the
// same process write the same bytes and print the same text.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "RunFixture.h"
#include "driver/MainLoop.h"

namespace {

namespace fs = std::filesystem;

// Every result file of the folder by name, except the summary (it holds wall times).
std::map<std::string, std::string> ResultFiles(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "summary.json") files[name] = runfixture::ReadText(entry.path());
  }
  return files;
}

// Runs the program's stages on `file` in this process; returns the standard output.
std::string RunInProcess(const std::string& file) {
  std::string program = "vantorel", name = file, quietPlots = "--plots=none";
  std::vector<char*> argv = {program.data(), quietPlots.data(), name.data(), nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunSequence(static_cast<int>(argv.size()) - 1, argv.data(), ProgramStages()), 0);
  return testing::internal::GetCapturedStdout();
}

TEST(RunObject, TwoRunsInOneProcessGiveTheSameResults) {
  runfixture::UseSharedTables({5, 14});
  const fs::path work = runfixture::EnterWorkFolder("run_twice");
  // Two sets, the second a dose split with damage feedback, and splitting rebuilt on the way.
  runfixture::WriteText("twice.in",
                        runfixture::SiliconTarget() +
                            "Projectiles 1 0.0\nENERGY 3000\nTha 7\nPhi 22\nDose 1e14\n"
                            "NumberOfImplants 20\nLevelOfSimulation 2\nRareEvent 1\nMaxDepth 600\n"
                            "REThreshold 10\nREInterval 10\nSeed1 11\nSeed2 29\n"
                            "NextSimulation\nENERGY 2000\nDose 1e15\nDoseSplitting On\n"
                            "NumberOfImplants 10\n");
  const std::string firstText = RunInProcess("twice.in");
  const auto first = ResultFiles(work / "Dtwice.in");
  fs::remove_all(work / "Dtwice.in");
  const std::string secondText = RunInProcess("twice.in");
  const auto second = ResultFiles(work / "Dtwice.in");

  EXPECT_EQ(secondText, firstText);
  ASSERT_GT(first.size(), 5u);
  ASSERT_EQ(second.size(), first.size());
  for (const auto& [name, bytes] : first) {
    ASSERT_EQ(second.count(name), 1u) << name;
    EXPECT_TRUE(second.at(name) == bytes) << name << " differs between the runs";
  }
}

}  // namespace
