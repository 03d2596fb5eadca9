// The console of a run: a short verbose run with fixed seeds must print exactly the stored
// standard output (colours off, as for any output that is not a terminal), and unknown model
// names must list the rows of their table. After a deliberate change of the console text or of
// the physics, regenerate console.out with VANTOREL_UPDATE_REGRESSION=1 and review the
// difference before committing it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "RunFixture.h"

namespace {

namespace fs = std::filesystem;

fs::path Source() {
  return fs::path(VANTOREL_SOURCE_DIR) / "tests" / "driver" / "console";
}

TEST(Console, ShortVerboseRunPrintsTheStoredOutput) {
  runfixture::UseSharedTables({5, 14});
  const fs::path work = runfixture::EnterWorkFolder("console");
  fs::copy_file(Source() / "console.in", work / "console.in");
  ASSERT_EQ(runfixture::RunProgram("run", {"console.in"}, "", {{"NO_COLOR", "1"}}), 0)
      << runfixture::ReadText(work / "run.err");
  const std::string out = runfixture::ReadText(work / "run.out");
  // Nothing on standard output depends on the machine, the time or the table cache: the
  // comparison is exact.
  if (std::getenv("VANTOREL_UPDATE_REGRESSION") != nullptr) {
    runfixture::WriteText(Source() / "console.out", out);
  }
  EXPECT_EQ(out, runfixture::ReadText(Source() / "console.out"));
  EXPECT_EQ(out.find('\33'), std::string::npos) << "escape sequence with colours off";

  // The 15 x 10 Å window over periods of 5 x 5 Å: every ion is recorded with 3 x 2 images
  // (its entry coordinates are never exactly on a period boundary).
  std::ifstream coordinates(work / "Dconsole.in" / "Ion.01.coordinates.dat");
  std::string line;
  int records = 0;
  while (std::getline(coordinates, line)) records += !line.empty() && line[0] != '#';
  EXPECT_EQ(records, 6 * 8);
}

TEST(Console, UnknownModelNamesListTheRowsAndStop) {
  const std::string base =
      runfixture::SiliconTarget() + "Projectiles 1 0.0\nENERGY 1000\nNumberOfImplants 1\n";
  struct Case {
    const char* line;
    int exitCode;
    const char* listing;
  };
  // The stopping listing runs from the "?" row back to row 0; the ionization one from the last
  // row back to row 0.
  const Case cases[] = {
      {"Stopping[ xyz ]\n", 502,
       "# The stopping you can select are:\n# ?\n#  This help\n# Our\n#  Our model\n"
       "# ZBL\n#  BK stopping\n# None\n#  No stopping\n"},
      {"Stopping[ none ]\n", 502,
       "# The stopping you can select are:\n# ?\n#  This help\n# Our\n#  Our model\n"
       "# ZBL\n#  BK stopping\n# None\n#  No stopping\n"},
      {"Ionization[ xyz ]\n", 503,
       "# The ionization you can select are:\n# MP\n#  MP  ionization\n# CGJ\n"
       "#  CGJ ionization\n# BK\n#  BK  ionization\n# ZBL\n#  ZBL ionization\n"},
  };
  runfixture::EnterWorkFolder("model_listings");
  for (const Case& c : cases) {
    runfixture::WriteText("bad.in", base + c.line);
    EXPECT_EQ(runfixture::RunProgram("bad", {"bad.in"}), c.exitCode & 0xFF) << c.line;
    EXPECT_EQ(runfixture::ReadText("bad.err"), c.listing) << c.line;
  }
}

}  // namespace
