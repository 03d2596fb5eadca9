#include "base/Console.h"

#include <unistd.h>

#include <cstdlib>

namespace {
bool g_colours = true;
bool g_errorColours = true;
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

void SetErrorColours(bool on) {
  g_errorColours = on;
}

bool ErrorColours() {
  return g_errorColours;
}

const char* ErrorColour(const char* sequence) {
  return g_errorColours ? sequence : "";
}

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
