#include "base/Console.h"

#include <unistd.h>

#include <cstdlib>

const char* CorrectMark(bool colours) {
  return colours ? "\33[70G\33[32m\33[1m CORRECT\33[0m" : " CORRECT";
}

bool IsTerminal(int fd) {
  return isatty(fd) == 1;
}

bool WantsColours(int fd) {
  // Any value of NO_COLOR, even an empty one, turns colours off.
  return IsTerminal(fd) && std::getenv("NO_COLOR") == nullptr;
}
