// How the one place that ends the process on an error ends it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/Error.h"

namespace {

// Ends the process as Fail does from the main thread, with `beside` threads counted in, after
// registering an exit handler that says it ran.
void FailWithThreadsBeside(int beside) {
  std::atexit([] { std::fputs("exit handlers ran\n", stderr); });
  CountThreadsBeside(beside);
  Fail(ExitCode::kCannotCreate, "# I can't write in folder/file\n");
}

// With threads still running beside it, the process must not run the exit-time destructors and
// handlers those threads may be using; with none, it ends normally.
TEST(FailDeathTest, EndsWithoutExitHandlersWhileOtherThreadsRun) {
  struct Case {
    int beside;
    const char* stderrPattern;
  };
  const Case cases[] = {
      {0, "^# I can't write in folder/file\nexit handlers ran\n$"},
      {1, "^# I can't write in folder/file\n$"},
      {3, "^# I can't write in folder/file\n$"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(FailWithThreadsBeside(c.beside),
                testing::ExitedWithCode(ExitCode::kCannotCreate & 0xFF), c.stderrPattern)
        << c.beside << " threads beside";
  }
}

// A thread other than the main one ends the process at once too, with its message.
TEST(FailDeathTest, FromAnotherThreadEndsWithItsCodeAndMessage) {
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("exit handlers ran\n", stderr); });
        std::thread([] { Fail(ExitCode::kNoLayer, "# MAIN: No layers found at 25\n"); }).join();
      },
      testing::ExitedWithCode(ExitCode::kNoLayer & 0xFF), "^# MAIN: No layers found at 25\n$");
}

// A process whose own standard error is silenced (one of several in an MPI run) reports its
// failure on the descriptor it was given, under its header, once, and keeps the code.
TEST(FailDeathTest, DeferredReportGoesToTheGivenDescriptorOnce) {
  EXPECT_EXIT(
      {
        const int userErrors = dup(STDERR_FILENO);
        if (std::freopen("/dev/null", "w", stderr) == nullptr) std::abort();
        ReportFailuresAfter(0.01, userErrors, "# MPI rank 1 of 2 ends the run:\n");
        Fail(ExitCode::kBadInput, "# Error: refused\n");
      },
      testing::ExitedWithCode(ExitCode::kBadInput),
      "^# MPI rank 1 of 2 ends the run:\n# Error: refused\n$");
}

}  // namespace
