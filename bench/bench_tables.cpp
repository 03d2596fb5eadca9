// Scattering tables: the lookup done once per binary collision, and the generation of one table
// by trajectory integration (2,160 trajectories).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Indexes.h"
#include "config/Parameters.h"
#include "physics/SSF.h"
#include "physics/TBL.h"
#include "species/Atom.h"

namespace {

// Boron, silicon and arsenic in a private table directory.
const std::string& BenchTableDir() {
  static const std::string dir = [] {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / "vantorel-bench-tables";
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    const std::string prefix = path.string() + "/";
    setenv("TABLES3DDIR", prefix.c_str(), 1);
    return prefix;
  }();
  return dir;
}

// B, Si and As: atom numbers 1, 2 and 3.
const RunSetup& Species() {
  static const RunSetup setup = [] {
    RunSetup s;
    s.atoms.Add(Atom("B", 11.0, 5, 1315.0));
    s.atoms.Add(Atom("Si", 28.086, 14, 645.0));
    s.atoms.Add(Atom("As", 74.92, 33, 282.0));
    return s;
  }();
  return setup;
}

// Generation of the table of projectile a on target i (atom numbers), from an empty directory.
void BM_GenerateTable(benchmark::State& state) {
  const std::string& dir = BenchTableDir();
  const int a = static_cast<int>(state.range(0));
  const int i = static_cast<int>(state.range(1));
  const int z1 = Species().AtomByNumber(a).Z, z2 = Species().AtomByNumber(i).Z;
  const std::string name = ScatteringTableName(z1, z2, Species().ScreeningCode(z1, z2));
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(dir + name);
    TBL tables;
    tables.Init(Species());
    state.ResumeTiming();
    tables.Generate(a, i);
    benchmark::DoNotOptimize(tables.Table(a - 1, i - 1));
  }
  state.SetLabel(name);
}
BENCHMARK(BM_GenerateTable)
    ->Args({1, 2})  // B in Si
    ->Args({3, 2})  // As in Si
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// One lookup per binary collision, over spread energies and impact parameters.
void BM_TableLookup(benchmark::State& state) {
  BenchTableDir();
  static TBL tables;
  double out[7];
  tables.Init(Species());
  tables.Lookup(1, 2, 1000.0, 1.0, out);  // generates the table when the run above did not
  std::vector<double> energies, impacts;
  unsigned seed = 12345u;
  for (int k = 0; k < 1024; ++k) {
    seed = seed * 1664525u + 1013904223u;
    energies.push_back(10.0 + (seed >> 8) % 8000000);
    seed = seed * 1664525u + 1013904223u;
    impacts.push_back(((seed >> 8) % 4990) * 0.001);
  }
  size_t k = 0;
  for (auto _ : state) {
    tables.Lookup(1, 2, energies[k], impacts[k], out);
    benchmark::DoNotOptimize(out);
    k = (k + 1) & 1023;
  }
}
BENCHMARK(BM_TableLookup);

}  // namespace

BENCHMARK_MAIN();
