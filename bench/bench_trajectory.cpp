// Ions per second of the trajectory loop: boron at 10 keV into (100) silicon at 7° tilt, ion
// only and with the full cascade, with the run-wide random stream and with the per-ion ones.
// Tables are generated into (or read from) the folders named by TABLES3DDIR and EDTDIR,
// defaulting to ./bench-tables/ below the working directory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "config/SimulationParameters.h"
#include "driver/Run.h"
#include "driver/Stages.h"
#include "engine/Simulation.h"
#include "engine/Trajectory.h"

namespace {

Run& TheRun() {
  static Run run;
  return run;
}

void SetUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  namespace fs = std::filesystem;
  const fs::path root = fs::current_path() / "bench-tables";
  fs::create_directories(root / "tables");
  fs::create_directories(root / "density");
  for (const char* name : {"N05.den", "N14.den"}) {
    fs::copy_file(fs::path(VANTOREL_SOURCE_DIR) / "data" / "density" / name,
                  root / "density" / name, fs::copy_options::overwrite_existing);
  }
  setenv("TABLES3DDIR", ((root / "tables").string() + "/").c_str(), 0);
  setenv("EDTDIR", ((root / "density").string() + "/").c_str(), 0);
  std::ofstream(root / "bench.in") << "Atom B 5 11.009 1250\nAtom Si 14 28.086 645\n"
                                      "XTal 2 6 0 0 0 15\nXTal 2 6 0.25 0.25 0.25 15\n"
                                      "Projectiles 1 0.0\nENERGY 10000\nTha 7\nPhi 22\nDose 1e13\n"
                                      "NumberOfImplants 1000000\nREThreshold 2000000000\n";
  static std::string file = (root / "bench.in").string();
  static char program[] = "vantorel";
  static char* argv[] = {program, file.data(), nullptr};
  fs::current_path(root);
  SetDefaults();
  ReadSimulationParameters(2, argv);
  // The run's own tables are not part of the measurement; the benchmark report is, so standard
  // output is silenced only while the program writes.
  std::cout.setstate(std::ios::failbit);
  SetUpRun(TheRun(), argv, 1, 0);
  BeginImplantSet(TheRun(), ImplantSets.First(), 1);
  std::cout.clear();
}

void FollowIons(benchmark::State& state, int level, int fast = 0) {
  SetUpOnce();
  Params.LevelOfSimulation = level;
  Params.FastStream = fast;
  for (Crystal& crystal : TheRun().sim.stack.crystals) {
    crystal.DeferRotations(fast != 0);
    crystal.Iads().KeepCompactCopy(fast != 0);
  }
  std::cout.setstate(std::ios::failbit);  // the per-ion table
  for (auto _ : state) {
    FollowRunIon(TheRun());
    AfterIon(TheRun());
  }
  std::cout.clear();
  state.SetItemsProcessed(state.iterations());
}

void BM_FollowIonOnly(benchmark::State& state) {
  FollowIons(state, 1);
}
void BM_FollowFullCascade(benchmark::State& state) {
  FollowIons(state, 2);
}

// The same with the per-ion random streams (FastStream On).
void BM_FollowIonOnlyFast(benchmark::State& state) {
  FollowIons(state, 1, 1);
}
void BM_FollowFullCascadeFast(benchmark::State& state) {
  FollowIons(state, 2, 1);
}

BENCHMARK(BM_FollowIonOnly)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_FollowFullCascade)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_FollowIonOnlyFast)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_FollowFullCascadeFast)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
