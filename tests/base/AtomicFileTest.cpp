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

// Whole files come back byte for byte, zero bytes included, past any internal chunk size; a
// file that is not there is refused.
TEST(AtomicFile, ReadWholeFileReturnsEveryByte) {
  const std::string dir = FreshTestFolder("atomic").string() + "/";
  std::string bytes(300001, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 256);
  ASSERT_TRUE(WriteFileAtomic(dir + "whole.bin", bytes));
  std::string text = "left over";
  ASSERT_TRUE(ReadWholeFile(dir + "whole.bin", text));
  EXPECT_TRUE(text == bytes) << text.size();
  ASSERT_TRUE(WriteFileAtomic(dir + "empty.bin", std::string()));
  ASSERT_TRUE(ReadWholeFile(dir + "empty.bin", text));
  EXPECT_TRUE(text.empty());
  EXPECT_FALSE(ReadWholeFile(dir + "no-such-file.bin", text));
}

}  // namespace
