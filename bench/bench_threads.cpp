// Ions per second of the per-ion stream on several threads: boron at 10 keV into (100) silicon at
// 7° tilt, ion only, followed in batches of 100 ions by 1, 2, ... threads and booked in ion order
// as a run does (with several threads the booking overlaps the following). Real time is measured
// (the threads' CPU time adds up).
#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>
#include <utility>

#include "BenchRun.h"
#include "driver/IonWorkers.h"
#include "driver/Run.h"
#include "driver/Stages.h"

namespace {

void BM_FollowBatches(benchmark::State& state) {
  benchrun::SetUpOnce("FastStream On\n");
  Run& run = benchrun::TheRun();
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
