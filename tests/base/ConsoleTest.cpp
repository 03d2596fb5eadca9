/*
 * Checks that a pseudo-terminal counts as a terminal and a pipe does not, that NO_COLOR turns
 * colours off even when empty, and that ConsoleStyle's Colour depends on its first flag only.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/Console.h"

namespace {

// Colours are wanted on a terminal only, and never when NO_COLOR is set (even to "").
TEST(Console, ColoursOnlyOnATerminalWithoutNoColor) {
  // A pseudo-terminal pair gives a real terminal descriptor even when the test itself runs without
  // one; the pipe's write end is the non-terminal case.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);

  // The value is copied into `previous` because setenv and unsetenv may invalidate the getenv
  // pointer; a null `saved` tells unset apart from set to "".
  const char* saved = std::getenv("NO_COLOR");
  const std::string previous = saved != nullptr ? saved : "";
  unsetenv("NO_COLOR");
  EXPECT_TRUE(IsTerminal(terminal));
  EXPECT_TRUE(WantsColours(terminal));
  EXPECT_FALSE(IsTerminal(pipeEnds[1]));
  EXPECT_FALSE(WantsColours(pipeEnds[1]));
  for (const char* value : {"1", ""}) {
    setenv("NO_COLOR", value, 1);
    EXPECT_FALSE(WantsColours(terminal)) << "NO_COLOR=" << value;
  }
  if (saved != nullptr) {
    setenv("NO_COLOR", previous.c_str(), 1);
  } else {
    unsetenv("NO_COLOR");
  }
  for (int fd : {master, terminal, pipeEnds[0], pipeEnds[1]}) close(fd);

  // Standard output follows its own choice, whatever standard error's is.
  for (const bool out : {false, true}) {
    for (const bool err : {false, true}) {
      const ConsoleStyle style{out, err};
      EXPECT_STREQ(style.Colour("\33[34m"), out ? "\33[34m" : "") << out << err;
    }
  }
}

}  // namespace
