// Ions per second of the per-ion stream on several threads: boron at 10 keV into (100) silicon at
// 7° tilt, ion only, followed in batches of 100 ions by 1, 2, ... threads and booked in ion order
// as a run does (with several threads the booking overlaps the following). Real time is measured
// (the threads' CPU time adds up). Tables are generated into (or read from) ./bench-tables/ below
// the working directory, or TABLES3DDIR and EDTDIR.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <utility>

#include "config/SimulationParameters.h"
#include "driver/IonWorkers.h"
#include "driver/Run.h"
#include "driver/Stages.h"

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
  std::ofstream(root / "threads.in") << "Atom B 5 11.009 1250\nAtom Si 14 28.086 645\n"
                                        "XTal 2 6 0 0 0 15\nXTal 2 6 0.25 0.25 0.25 15\n"
                                        "Projectiles 1 0.0\nENERGY 10000\nTha 7\nPhi 22\n"
                                        "Dose 1e13\nNumberOfImplants 1000000\n"
                                        "REThreshold 2000000000\nFastStream On\n";
  static std::string file = (root / "threads.in").string();
  static char program[] = "vantorel";
  static char* argv[] = {program, file.data(), nullptr};
  fs::current_path(root);
  SetDefaults();
  ReadSimulationParameters(2, argv);
  std::cout.setstate(std::ios::failbit);
  SetUpRun(TheRun(), argv, 1, 0);
  BeginImplantSet(TheRun(), ImplantSets.First(), 1);
  std::cout.clear();
}

void BM_FollowBatches(benchmark::State& state) {
  SetUpOnce();
  Run& run = TheRun();
  IonWorkers workers;
  workers.Begin(run.sim, static_cast<int>(state.range(0)));
  constexpr int kBatch = 100;
  const auto atStart = std::make_unique<Tallies>();
  std::cout.setstate(std::ios::failbit);  // the per-ion table
  for (auto _ : state) FollowAndBook(run, workers, *atStart, kBatch, [&run] { AfterIon(run); });
  std::cout.clear();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_FollowBatches)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
