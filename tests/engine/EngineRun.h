// Helpers for the engine tests: a run set up in the test process on diamond silicon, so that the
// collision engine and the trajectory can be driven step by step. The scenarios share one run
// object of the test program: every scenario runs in a child process (EXPECT_EXIT) and reports
// through its exit code.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "config/SimulationParameters.h"
#include "driver/Run.h"
#include "driver/RunFixture.h"
#include "driver/Stages.h"
#include "engine/Simulation.h"

namespace enginerun {

// The run of the scenario (each scenario has a process of its own).
inline Run& TheRun() {
  static Run run;
  return run;
}

// Reads `parameters`, sets the run up and starts implant set 1.
inline void StartRun(const std::string& name, const std::string& parameters) {
  // The per-ion table lines are of no interest here.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::exit(2);
  runfixture::UseSharedTables({5, 14});
  runfixture::EnterWorkFolder(name);
  runfixture::WriteText("run.in", parameters);
  static char program[] = "vantorel";
  static char file[] = "run.in";
  static char* argv[] = {program, file, nullptr};
  ReadSimulationParameters(TheRun().setup, 2, argv);
  SetUpRun(TheRun(), argv, 1, 0);
  BeginImplantSet(TheRun(), TheRun().setup.implantSets.First(), 1);
}

// Ends the child process: exit 0 when `ok`, else 1 with `why` on standard error.
[[noreturn]] inline void Finish(bool ok, const std::string& why) {
  std::cout.flush();
  if (!ok) std::cerr << "CHECK FAILED: " << why << "\n";
  std::exit(ok ? 0 : 1);
}

// Boron into silicon with the given extra keywords.
inline std::string BoronRun(double energy, const std::string& extra) {
  return runfixture::SiliconTarget() + "Projectiles 1 0.0\nENERGY " + std::to_string(energy) +
         "\nTha 7\nPhi 22\nDose 1e13\n" + extra;
}

inline double DepthOf(const Particle& p) {
  return TheRun().setup.axes.RowDot(0, p.Abs);
}

}  // namespace enginerun
