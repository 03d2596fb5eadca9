// Electronic stopping: the per-step losses on the hot path and the generation of the two kinds of
// stopping tables. Tables are written to a private scratch directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/Parameters.h"
#include "physics/EDT.h"
#include "physics/Inel.h"
#include "physics/NonLocalLoss.h"
#include "physics/STP.h"

namespace {

namespace fs = std::filesystem;

// Silences the table progress lines while a benchmark runs.
class QuietStderr {
 public:
  QuietStderr() : saved_(std::cerr.rdbuf(sink_.rdbuf())) {}
  ~QuietStderr() { std::cerr.rdbuf(saved_); }

 private:
  std::ostringstream sink_;
  std::streambuf* saved_;
};

// A diamond-like density: a smooth background plus a peak on each of the 8 cell corners and the
// cell centre, on a 24³ grid of a 5.431 Å box.
const EDT& Layer() {
  static const EDT edt = [] {
    EDT e;
    const int n = 24;
    const double l = 5.431;
    e.Allocate(l, l, l, n, n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k) {
          const double x = (i - n / 2) * l / n, y = (j - n / 2) * l / n, z = (k - n / 2) * l / n;
          double rho = 0.02;
          for (double cx : {-l / 2, 0.0, l / 2})
            for (double cy : {-l / 2, 0.0, l / 2})
              for (double cz : {-l / 2, 0.0, l / 2}) {
                const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz);
                rho += 2.0 * std::exp(-r2 / 0.3);
              }
          e.Set(i, j, k, rho);
        }
    return e;
  }();
  return edt;
}

// rs0 of the layer the loss benchmarks stand in.
constexpr double kRs0 = 1.85;

void BM_NonLocalInelasticLoss_FlightStep(benchmark::State& state) {
  const EDT& edt = Layer();
  auto stopping = std::make_unique<STP>();
  const Vector d = Unit({1.0, 0.13, 0.07});
  {
    QuietStderr quiet;
    NonLocalInelasticLoss(*stopping, 0, kRs0, edt, 5, 10.8, {0.1, 0.2, 0.3}, d, 2e4, 2e4, 2.7, 0,
                          {});  // load the table
  }
  double x = 0.0;
  for (auto _ : state) {
    x += 0.01;
    benchmark::DoNotOptimize(NonLocalInelasticLoss(*stopping, 0, kRs0, edt, 5, 10.8, {x, 0.2, 0.3},
                                                   d, 2e4, 2e4, 2.7, 0, {}));
  }
}
BENCHMARK(BM_NonLocalInelasticLoss_FlightStep);

void BM_NonLocalInelasticLoss_CollisionStep(benchmark::State& state) {
  const EDT& edt = Layer();
  auto stopping = std::make_unique<STP>();
  const std::vector<Vector> near = {
      {1.0, 0.3, 0.0}, {1.4, -0.9, 0.5}, {2.5, 1.2, -1.1}, {0.2, -1.5, 1.9}};
  const Vector d = Unit({1.0, 0.13, 0.07});
  {
    QuietStderr quiet;
    NonLocalInelasticLoss(*stopping, 0, kRs0, edt, 5, 10.8, {}, d, 2e4, 1.9e4, 1.6, 14, near);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        NonLocalInelasticLoss(*stopping, 0, kRs0, edt, 5, 10.8, {}, d, 2e4, 1.9e4, 1.6, 14, near));
  }
}
BENCHMARK(BM_NonLocalInelasticLoss_CollisionStep);

void BM_LocalInelasticLoss_Collision(benchmark::State& state) {
  auto tables = std::make_unique<Inel>();
  const Vector din = Unit({1.0, 0.1, 0.0});
  const Vector dout = Unit({1.0, -0.3, 0.1});
  const Vector q{0.8, 0.35, 0.0}, qEnd{0.82, 0.4, 0.01}, w{0.1, 0.9, 0.1};
  {
    QuietStderr quiet;
    LocalInelasticLoss(*tables, 5, 10.8, {}, din, 2e4, 1.9e4, 1.6, 14, q, qEnd, w, dout);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        LocalInelasticLoss(*tables, 5, 10.8, {}, din, 2e4, 1.9e4, 1.6, 14, q, qEnd, w, dout));
  }
}
BENCHMARK(BM_LocalInelasticLoss_Collision);

// 300 × 2750 model evaluations plus the 6.6 MB file.
void BM_GenerateNonLocalTable(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto stp = std::make_unique<STP>();
    fs::remove(stp->TablePath(14, kRs0));
    QuietStderr quiet;
    state.ResumeTiming();
    benchmark::DoNotOptimize(stp->Stopping(1.0, 14.0, 2.0, 0, kRs0));
  }
}
BENCHMARK(BM_GenerateNonLocalTable)->Unit(benchmark::kMillisecond);

// 1000 entries of two Firsov integrals each, plus the 8000-byte file.
void BM_GenerateLocalTable(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(Inel::TablePath(14, 5));
    auto inel = std::make_unique<Inel>();
    QuietStderr quiet;
    state.ResumeTiming();
    benchmark::DoNotOptimize(inel->FFF(1.0, 14.0, 5.0));
  }
}
BENCHMARK(BM_GenerateLocalTable)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir =
      fs::temp_directory_path() / ("vantorel_bench_stopping." + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  setenv("TABLES3DDIR", (dir.string() + "/").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(dir);
  return 0;
}
