// Temporary files of killed runs: removed from a folder when the program first writes there,
// unless their process still runs.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TestScratch.h"
#include "base/AtomicFile.h"

namespace {

namespace fs = std::filesystem;

// The id of a process that has ended.
long EndedProcess() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return static_cast<long>(child);
}

TEST(AtomicFile, TemporariesOfEndedRunsAreRemovedOnTheFirstWrite) {
  const std::string dir = FreshTestFolder("atomic").string() + "/";
  const std::string ended = std::to_string(EndedProcess());
  const std::string alive = std::to_string(static_cast<long>(getppid()));
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"Zel0514.lit.tmp." + ended, true},  // a killed run's table
      {"InelLocal_05_14.dat.tmp." + ended, true},
      {"Zel0514.lit.tmp." + alive, false},   // a run that is still writing
      {"Zel0514.lit.tmp.x" + ended, false},  // not a temporary name
      {"notes.tmp", false},
  };
  for (const Case& c : cases) std::ofstream(dir + c.name) << "partial";
  ASSERT_TRUE(WriteFileAtomic(dir + "Zel0514.lit", std::string("table")));
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir + c.name), !c.removed) << c.name;
  std::string text;
  ASSERT_TRUE(ReadWholeFile(dir + "Zel0514.lit", text));
  EXPECT_EQ(text, "table");
}

}  // namespace
