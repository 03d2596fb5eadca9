// Colours on the console. The escape sequences go to standard output only when colours are on;
// the program turns them on when standard output is a terminal and NO_COLOR is not set.
#pragma once

// Whether escape sequences are written to standard output (on until the entry decides).
void SetConsoleColours(bool on);
bool ConsoleColours();

// `sequence` when colours are on, else an empty text.
const char* Colour(const char* sequence);

// The same for the messages on standard error, which the entry decides on separately.
void SetErrorColours(bool on);
bool ErrorColours();
const char* ErrorColour(const char* sequence);

// The " CORRECT" mark after a model or table line: moved to column 70 and drawn in bold green
// with colours, the plain word without them.
const char* CorrectMark(bool colours);

// True when the stream `fd` is a terminal and the environment does not ask for no colour.
bool WantsColours(int fd);
// True when `fd` is a terminal.
bool IsTerminal(int fd);
