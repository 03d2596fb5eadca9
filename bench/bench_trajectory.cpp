// Ions per second of the trajectory loop: boron at 10 keV into (100) silicon at 7° tilt, ion
// only and with the full cascade, with the run-wide random stream and with the per-ion ones.
// Tables are generated into (or read from) the folders named by TABLES3DDIR and EDTDIR,
// defaulting to ./bench-tables/ below the working directory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <vector>

#include "BenchRun.h"
#include "config/SimulationParameters.h"
#include "driver/Run.h"
#include "driver/Stages.h"
#include "engine/Simulation.h"
#include "engine/Trajectory.h"
#include "physics/NonLocalLoss.h"

namespace {

using benchrun::SetUpOnce;
using benchrun::TheRun;

void FollowIons(benchmark::State& state, int level, int fast = 0) {
  SetUpOnce();
  TheRun().setup.params.LevelOfSimulation = level;
  TheRun().setup.params.FastStream = fast;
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

// The electronic loss of one step through the silicon density table alone, over a fixed set of
// steps scattered through the cell: random start, direction, length 0.5-4 Å, energy 0.5-10 keV;
// every other one a collision step with a near atom beside its path. The table is far larger
// than the caches, as in a run. Items are steps. The 30 fixed samples read the table itself (the
// run-wide stream) or its compact copy; the per-ion streams' one sample at a random point reads
// the compact copy.
void StepLosses(benchmark::State& state, bool fast, bool shifted = false) {
  SetUpOnce();
  EDT& edt = TheRun().sim.stack.crystals.front().Iads();
  edt.KeepCompactCopy(fast);
  struct Step {
    Vector p, d;
    double e, l;
    std::vector<Vector> near;
  };
  std::vector<Step> steps(4096);
  std::mt19937_64 random(12345);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (size_t i = 0; i < steps.size(); ++i) {
    Step& s = steps[i];
    s.p = {(unit(random) - 0.5) * edt.L1(), (unit(random) - 0.5) * edt.L2(),
           (unit(random) - 0.5) * edt.L3()};
    const double cosT = 2.0 * unit(random) - 1.0, phi = 6.283185307179586 * unit(random);
    const double sinT = std::sqrt(1.0 - cosT * cosT);
    s.d = {sinT * std::cos(phi), sinT * std::sin(phi), cosT};
    s.l = 0.5 + 3.5 * unit(random);
    s.e = 500.0 + 9500.0 * unit(random);
    if (i % 2 == 1) s.near.push_back(s.p + 0.5 * s.l * s.d + Vector{0.3, -0.2, 0.1});
  }
  std::vector<double> shifts(steps.size());
  for (double& u : shifts) u = unit(random);
  double sum = 0.0;
  size_t i = 0;
  for (auto _ : state) {
    const Step& s = steps[i];
    i = (i + 1) % steps.size();
    const double z2 = s.near.empty() ? 0.0 : 14.0;
    if (shifted) {
      sum += OneSampleNonLocalLoss(TheRun().tables->stopping, 0, 1.85, edt, 5.0, 11.009, s.p, s.d,
                                   s.e, 0.95 * s.e, s.l, z2, s.near, shifts[i]);
    } else {
      sum += NonLocalInelasticLoss(TheRun().tables->stopping, 0, 1.85, edt, 5.0, 11.009, s.p, s.d,
                                   s.e, 0.95 * s.e, s.l, z2, s.near);
    }
  }
  benchmark::DoNotOptimize(sum);
  edt.KeepCompactCopy(false);
  state.SetItemsProcessed(state.iterations());
}
void BM_StepLoss(benchmark::State& state) {
  StepLosses(state, false);
}
void BM_StepLossFast(benchmark::State& state) {
  StepLosses(state, true);
}
void BM_StepLossShifted(benchmark::State& state) {
  StepLosses(state, true, true);
}
BENCHMARK(BM_StepLoss)->MinTime(2.0);
BENCHMARK(BM_StepLossFast)->MinTime(2.0);
BENCHMARK(BM_StepLossShifted)->MinTime(2.0);

BENCHMARK(BM_FollowIonOnly)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_FollowFullCascade)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_FollowIonOnlyFast)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_FollowFullCascadeFast)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
