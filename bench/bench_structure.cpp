// Target structure: the crystal partner search on diamond silicon (once per flight step of every
// particle), in both random streams, and the IADS density sum of one diamond silicon layer (once
// per layer).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Matrix3.h"
#include "base/RandomGenerator.h"
#include "config/Parameters.h"
#include "physics/EDT1D.h"
#include "species/Atom.h"
#include "species/Thermal.h"
#include "structure/Crystal.h"

namespace {

constexpr double kGhiLimit = 0.1 + kLengthTolerance;

// Silicon with thermal vibrations at 300 K, read by the benchmarks' crystals.
const RunSetup& Silicon() {
  static const RunSetup setup = [] {
    RunSetup s;
    s.atoms.Add(Atom("Si", 28.086, 14, 645.0));
    ThermalSetUp(s.thermal, s.atoms, 300.0);
    return s;
  }();
  return setup;
}

Crystal DiamondSi() {
  Crystal c(1.5, 2.7155, NullVector, kGhiLimit, 0.5);
  c.UseSetup(Silicon());
  c.MakeIt1({0.0, 0.0, 0.0}, FACE_CENTERED, 1, 1, 1.0);
  c.MakeIt1({0.25, 0.25, 0.25}, FACE_CENTERED, 1, 1, 1.0);
  c.MakeCell(5.431, 5.431, 5.431, 90.0, 90.0, 90.0);
  c.MakeNeighbors({0.0, 0.0, 0.0});
  c.MakeNeighbors({0.25, 0.25, 0.25});
  c.Finish(1.5, 2.7155, {5.431, 5.431, 5.431}, kGhiLimit, 0.5);
  return c;
}

// Ions anywhere in the central cell, moving in random directions.
std::vector<Particle> RandomIons(RandomGenerator& g) {
  std::vector<Particle> ions(1024);
  for (Particle& ion : ions) {
    ion.site.position = {(g.Uniform() - 0.5) * 5.431, (g.Uniform() - 0.5) * 5.431,
                         (g.Uniform() - 0.5) * 5.431};
    ion.Abs = ion.site.position + Vector{500.0, 0.0, 0.0};
    Vector d{g.Uniform() - 0.5, g.Uniform() - 0.5, g.Uniform() - 0.5};
    ion.Dir = Unit(d);
    ion.Ghi = kGhiLimit;
  }
  return ions;
}

// One partner search per benchmark iteration, from the ions in turn, and the near atoms of a
// step to the first partner (the per-ion stream draws them only then); the partners found.
long SearchFromEach(benchmark::State& state, Crystal& si, RandomGenerator& g,
                    const std::vector<Particle>& ions) {
  std::vector<Particle> partners;
  partners.reserve(64);
  double b2 = 0.0;
  size_t n = 0;
  long found = 0;
  const double reach = si.NearReach(0);
  for (auto _ : state) {
    Particle ion = ions[n++ & 1023];
    partners.clear();
    const int count = si.FindPartners(partners, ion, b2, g, 0.0, 1e9);
    found += count;
    if (count > 0) {
      const double along = Dot(partners[0].site.position - ion.site.position, ion.Dir);
      benchmark::DoNotOptimize(si.NearAtomsAlong(along, reach, g).data());
    }
    benchmark::DoNotOptimize(b2);
  }
  return found;
}

void BM_FindPartnersDiamondSi(benchmark::State& state) {
  Crystal si = DiamondSi();
  RandomGenerator g;
  const std::vector<Particle> ions = RandomIons(g);
  const long found = SearchFromEach(state, si, g, ions);
  state.counters["sites"] = si.NumberOfSites();
  state.counters["partners/search"] =
      static_cast<double>(found) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindPartnersDiamondSi);

// The same searches with the per-ion random stream (FastStream On): only the sites that can
// matter are drawn. Argument 1: the environment turned at random, as in an amorphous layer
// (the rotation deferred, the particle turned into the reference frame instead).
void BM_FindPartnersDiamondSiPerIon(benchmark::State& state) {
  Crystal si = DiamondSi();
  si.DeferRotations(true);
  RandomGenerator g;
  if (state.range(0) != 0) {
    Matrix3 m;
    g.RandomRotation(m);
    si.Rotate(m);
  }
  const std::vector<Particle> ions = RandomIons(g);
  g.SeedIon(1234, 5678, 0);
  const long found = SearchFromEach(state, si, g, ions);
  state.counters["partners/search"] =
      static_cast<double>(found) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindPartnersDiamondSiPerIon)->Arg(0)->Arg(1);

// 112³ grid points over the 87-site environment, with the committed silicon radial density.
void BM_CreateIADSDiamondSi(benchmark::State& state) {
  Crystal si = DiamondSi();
  setenv("EDTDIR", VANTOREL_SOURCE_DIR "/data/density/", 1);
  std::vector<EDT1D> radial(kMaxAtoms + 1);
  radial[1].ReadTable("N14.den");
  char folder[] = "/tmp/vantorel_bench_XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no scratch folder");
    return;
  }
  setenv("EDTDIR", (std::string(folder) + "/").c_str(), 1);
  for (auto _ : state) {
    si.CreateIADS("EDT_Si", radial.data(), static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(si.Iads().Values().data());
  }
  state.counters["sites"] = si.NumberOfSites();
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(0) * state.range(0) *
                          si.NumberOfSites());
  std::remove((std::string(folder) + "/EDT_Si.lit").c_str());
  rmdir(folder);
}
BENCHMARK(BM_CreateIADSDiamondSi)->Arg(kIadsPoints)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
