// Ions per second of the per-ion stream on several threads: boron at 10 keV into (100) silicon at
// 7° tilt, ion only, followed in batches of 100 ions by 1, 2, ... threads and booked in ion order
// as a run does (with several threads the booking overlaps the following, and threads that run
// out of ions follow the next batch's ahead). Real time is measured (the threads' CPU time adds
// up).
#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>
#include <utility>
#include <vector>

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
  constexpr int kBatches = 5;
  const std::vector<int> sizes(kBatches, kBatch);
  const auto book = [&run] { AfterIon(run); };
  std::cout.setstate(std::ios::failbit);  // the per-ion table
  for (auto _ : state) {
    if (workers.Threads() > 1) {
      FollowAndBookAhead(run, workers, sizes, book, nullptr);
    } else {
      for (int b = 0; b < kBatches; ++b) FollowAndBook(run, workers, kBatch, book);
    }
  }
  std::cout.clear();
  state.SetItemsProcessed(state.iterations() * kBatch * kBatches);
}

BENCHMARK(BM_FollowBatches)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
