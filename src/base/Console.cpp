#include "base/Console.h"

#include <unistd.h>

#include <cstdlib>

namespace {
bool g_colours = true;
}  // namespace

void SetConsoleColours(bool on) {
  g_colours = on;
}

bool ConsoleColours() {
  return g_colours;
}

const char* Colour(const char* sequence) {
  return g_colours ? sequence : "";
}

bool IsTerminal(int fd) {
  return isatty(fd) == 1;
}

bool WantsColours(int fd) {
  // Any value of NO_COLOR, even an empty one, turns colours off.
  return IsTerminal(fd) && std::getenv("NO_COLOR") == nullptr;
}
