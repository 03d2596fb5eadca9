// The command line: the parameter file, the optional show-only number and the options that
// change how a run is shown (quiet table, plots) or what it runs (ions, seeds, threads, result
// folder). Parsing does not touch the run; the caller applies what was asked.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "results/PlotPipe.h"

// Most threads a run may ask for.
inline constexpr int kMaxThreads = 1024;

struct CommandLine {
  std::string parameterFile;                 // empty when none was named
  bool showOnly = false;                     // a second argument that reads as a non-zero integer
  std::optional<int> ions;                   // -n: ions per implant set
  std::optional<std::pair<int, int>> seeds;  // -s S1,S2
  int threads = 1;                           // -j
  bool quiet = false;                        // -q: no per-ion table
  PlotMode plots = PlotMode::Automatic;
  std::string outputDirectory;  // --output: replaces "D<file>" when not empty
};

// What parsing asks of the caller: run, or end at once with `exitCode` after printing `text`
// (help and version to standard output with 0, refusals to standard error with 2).
struct ParsedCommandLine {
  CommandLine options;
  bool run = true;
  int exitCode = 0;
  std::string text;
};

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv);

// The usage text printed by --help and after a refused command line.
std::string UsageText();

// Version, build type, compiler and the optional parts built in.
std::string VersionText();

// The plot mode a run uses: `Automatic` resolved by whether a display is available.
PlotMode ResolvePlotMode(PlotMode asked, bool displayAvailable);
// True when DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool DisplayAvailable();
