// The state of one run, owned by the run sequence and handed to every stage.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/Simulation.h"
#include "engine/Tallies.h"
#include "physics/Tables.h"

struct Run {
  // The stopping tables, shared read-only (filled under their locks) by every thread's copy of
  // the transport state.
  std::unique_ptr<Tables> tables = std::make_unique<Tables>();
  Simulation sim;  // the transport state of the ion being followed
  Tallies tallies;
  // Set by the first Verbose set summary: standard output then stays in general notation (4
  // significant digits) for the rest of the run; until then the sets print in fixed notation.
  bool generalNotation = false;
  // Under mpirun: the first ticket of the shared ion counter that belongs to the next batch.
  int64_t ticketBase = 0;
};
