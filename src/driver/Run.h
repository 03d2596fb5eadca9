// The state of one run, owned by the run sequence and handed to every stage: what it was set up
// from, its shared tables, the transport state, the tallies, the plots and the progress line.
// Nothing of a run lives outside this object, so that two runs in one process do not meet.
#pragma once

#include <cstdint>
#include <memory>

#include "base/Console.h"
#include "config/Parameters.h"
#include "driver/Cluster.h"
#include "driver/CommandLine.h"
#include "driver/Progress.h"
#include "engine/Simulation.h"
#include "engine/Tallies.h"
#include "physics/Tables.h"
#include "results/PlotPipe.h"

struct Run {
  CommandLine options;  // what the command line asked of the run
  RunSetup setup;       // read from the parameter file, completed by the set-up stage
  // The stopping tables, shared read-only (filled under their locks) by every thread's copy of
  // the transport state.
  std::unique_ptr<Tables> tables = std::make_unique<Tables>();
  Simulation sim;  // the transport state of the ion being followed
  Tallies tallies;
  // Counters of the implant set being run: the number of the next ion (1-based), and the
  // collisions and path length of its finished ions.
  struct Counters {
    uint32_t ion = 0;
    uint32_t collisions = 0;
    long double distance = 0.0L;
  } counters;
  Plots plots;
  Progress progress;
  ConsoleStyle console;  // escape sequences on standard output and standard error
  // Set by the first Verbose set summary: standard output then stays in general notation (4
  // significant digits) for the rest of the run; until then the sets print in fixed notation.
  bool generalNotation = false;
  // Set while threads follow the ions and this thread books them: the profiles due where the
  // splitting depths are rebuilt (the end of a batch) are then written once the next batch's
  // threads have started (they follow on their copy of the tallies, and the booking of their
  // ions begins after the writing). `profilesPending` is the ion count they are due for (0:
  // none).
  bool deferProfiles = false;
  unsigned profilesPending = 0;
  // Under mpirun: where the next implant set starts on the counts the processes share.
  SharedCounts shared;
  // The processes the run is spread over, set by the program entry under mpirun; without them
  // the run is a process on its own.
  Cluster* cluster = nullptr;
  Cluster& Processes() { return cluster != nullptr ? *cluster : alone_; }

 private:
  Cluster alone_;
};
