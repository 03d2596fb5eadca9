// Program entry and run sequence: banner, parameters, then either the normal run (set-up and
// every implant set ion by ion) or the show-only mode; both end with the join of dose-split
// profiles.
#pragma once

#include <string>

#include "base/Console.h"
#include "config/Parameters.h"

// The stages the run sequence calls, in the order they are listed.
struct Run;
class Cluster;
struct FollowAhead;

// What the program entry decides for its process before any run: where escape sequences may go,
// whether the progress line is drawn on standard error, and the processes started by mpirun
// (none: the run is a process on its own).
struct ProcessContext {
  ConsoleStyle console;
  bool showProgress = false;
  Cluster* cluster = nullptr;
  // Tests: how threads follow ahead into the next batch, and the count of what came of it.
  FollowAhead* followAhead = nullptr;
};

struct RunStages {
  void (*setUpRun)(Run& run, char** argv, int buildTables, int openPipes);
  void (*beginImplantSet)(Run& run, const ImplantSet& set, int number);
  void (*followIon)(Run& run);
  unsigned (*afterIon)(Run& run);
  void (*implantSetSummary)(Run& run, int number);
  void (*showOnly)(Run& run);
  void (*joinSplitting)(const RunSetup& setup);
};

// The program's own stages.
const RunStages& ProgramStages();

// The file that marks a result folder while a run writes into it (removed at the normal end).
inline constexpr const char* kRunningMarker = "RUNNING";

// The start-up banner, byte for byte.
extern const char* const kBanner;
// The banner as printed: without its escape sequences when the console has no colours.
std::string BannerText(const ConsoleStyle& console);

// True when a second argument is given and reads as a non-zero decimal integer.
bool ShowOnlyRequested(int argc, char** argv);

// The whole run with the given stages: the command line is parsed first (help, version and
// refused options end here); returns the process exit code. Every call makes a run object of its
// own, in the process described by `process`.
int RunSequence(int argc, char** argv, const RunStages& stages, const ProcessContext& process = {});

// The whole run with the program's stages, with colours and the progress line as the console
// allows.
int RunVantorel(int argc, char** argv);
