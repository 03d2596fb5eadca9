// Colours on the console. The escape sequences go to a stream only when colours are on for it;
// the program turns them on when the stream is a terminal and NO_COLOR is not set.
#pragma once

// Whether escape sequences are written to standard output and to standard error (decided
// separately by the program entry; on unless it decides otherwise). The run keeps one and hands
// it to what prints.
struct ConsoleStyle {
  bool colours = true;       // standard output
  bool errorColours = true;  // standard error

  // `sequence` when colours are on for standard output, else an empty text.
  const char* Colour(const char* sequence) const { return colours ? sequence : ""; }
};

// The " CORRECT" mark after a model or table line: moved to column 70 and drawn in bold green
// with colours, the plain word without them.
const char* CorrectMark(bool colours);

// True when the stream `fd` is a terminal and the environment does not ask for no colour.
bool WantsColours(int fd);
// True when `fd` is a terminal.
bool IsTerminal(int fd);
