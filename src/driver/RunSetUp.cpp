/*
 * Prepares a run once and each implant set before its ions. SetUpRun turns the stopping and
 * ionization model names into table indices, opens the plot windows, adjusts a few parameters,
 * seeds the generator, builds the axes, the kinematics tables and the layer stack, and points the
 * simulation and target at the run's setup, tables and damage tallies. BeginImplantSet copies the
 * set's beam and dose values into the parameters, derives the beam direction, projectile count and
 * lateral periods, clears the per-projectile histograms and maps, resets the counters and
 * initialises the damage model for the set.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Console.h"
#include "base/Error.h"
#include "base/Matrix3.h"
#include "config/Parameters.h"
#include "damage/DamageModel.h"
#include "driver/CommandLine.h"
#include "driver/Run.h"
#include "driver/Stages.h"
#include "engine/Simulation.h"
#include "physics/STP.h"
#include "results/Hist.h"
#include "results/Histogram3D.h"
#include "results/PlotPipe.h"
#include "species/Atom.h"
#include "species/Thermal.h"

namespace {

// Drops the blank that the bracket-text reader leaves after the last word.
void TrimReaderBlank(std::string& text) {
  if (!text.empty()) text.pop_back();
}

// Returns the index of the row whose name equals the trimmed `name`, echoing the choice when
// Verbose is set. Without a match it lists rows on standard error and hands exitCode to Fail; no
// value is returned on that path.
template <typename Row>
int SelectModel(std::string& name, const Row* rows, int count, const char* what, bool fromHelpRow,
                int exitCode, const char* verb, int verbose, bool colours) {
  TrimReaderBlank(name);
  for (int i = 0; i < count; ++i) {
    if (name == rows[i].name) {
      if (verbose != 0) {
        std::cout << " Using " << rows[i].name << verb << rows[i].description
                  << CorrectMark(colours) << "\n";
      }
      return i;
    }
  }
  std::cerr << "# The " << what << " you can select are:\n";
  // The listing runs backwards from the last row. With fromHelpRow it starts at the last row named
  // "?" instead: with 4 rows and "?" at index 2, rows 2, 1 and 0 are listed and row 3 is not.
  int start = count - 1;
  if (fromHelpRow) {
    for (int i = 0; i < count; ++i) {
      if (std::string(rows[i].name) == "?") start = i;
    }
  }
  for (int i = start; i >= 0; --i) {
    std::cerr << "# " << rows[i].name << "\n";
    std::cerr << "#  " << rows[i].description << "\n";
  }
  Fail(exitCode, "");
}

// With Randomize 0 every ion enters at POS: unless one of its lateral images lies inside the
// implantation window, no ion would count in the results.
void CheckFixedEntryPoint(const RunSetup& setup) {
  const Parameters& params = setup.params;
  if (params.Randomize != 0) return;
  const Vector entry = setup.axes.Apply(params.POS);
  const double side = std::sqrt(params.ImplantationArea);
  // A throwaway histogram with the run's window and the same periods BeginImplantSet derives
  // records one test ion at depth 0. A record count of zero means the entry point never lands in
  // the window.
  Histogram3D probe;
  probe.Clear({params.WinA, params.WinB, std::min(side, params.WinA), std::min(side, params.WinB)});
  probe.AddIon(0.0, entry.y, entry.z, entry.y, entry.z, 1.0, 0.0);
  if (probe.RecordCount() > 0) return;
  std::ostringstream message;
  message << "# Error: POS " << params.POS << " enters at y = " << entry.y << ", z = " << entry.z
          << " A, outside the implantation window of WinA x WinB = " << params.WinA << " x "
          << params.WinB << " A centred on 0: no ion would count\n";
  Fail(ExitCode::kBadInput, message.str());
}

// The compact copies of the layers' density tables (a pass over several megabytes each) do not
// depend on one another: with several threads for the run, they are made side by side. Nothing
// is printed on the way; a failure (no memory) ends the run from whichever thread meets it.
void KeepCompactCopies(std::vector<Crystal>& crystals, bool on, int threads) {
  // The threads are capped by the number of crystals and raised to at least 1. For example, 3
  // crystals with 8 threads give 2 helpers plus the caller, so helper 0 makes crystal 0, helper 1
  // makes crystal 1 and the caller makes crystal 2. With no crystals there are no helpers and make
  // does nothing.
  const size_t width = std::min(crystals.size(), static_cast<size_t>(std::max(threads, 1)));
  const size_t helpers = width > 0 ? width - 1 : 0;
  std::vector<std::thread> running;
  running.reserve(helpers);
  // Crystal c is made by thread c mod (helpers + 1), the calling thread being the last.
  auto make = [&crystals, on, helpers](size_t first) {
    for (size_t c = first; c < crystals.size(); c += helpers + 1) {
      crystals[c].Iads().KeepCompactCopy(on);
    }
  };
  // The helpers are counted in before any starts and counted out in the same amount only after all
  // have joined.
  CountThreadsBeside(static_cast<int>(helpers));
  for (size_t t = 0; t < helpers; ++t) running.emplace_back(make, t);
  make(helpers);
  for (std::thread& t : running) t.join();
  CountThreadsBeside(-static_cast<int>(helpers));
}

}  // namespace

// The table prefixes are used as plain prefixes; one that names an existing folder without the
// trailing separator puts the tables beside that folder, which is rarely what was meant.
void WarnAboutTablePrefixes() {
  // Unset or empty variables are skipped, as are prefixes that end in '/' or are not an existing
  // folder. The error_code overload reports a failed lookup as "not a folder" instead of throwing.
  for (const char* name : {"TABLES3DDIR", "EDTDIR"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    const std::string prefix = value;
    std::error_code error;
    if (prefix.back() == '/' || !std::filesystem::is_directory(prefix, error)) continue;
    std::cerr << "# Warning: " << name << "=" << prefix
              << " names a folder but does not end with '/': the tables are read and written "
                 "beside it as "
              << prefix << "<table name>\n";
  }
}

void CopyImplantSetValues(RunSetup& setup, const ImplantSet& set) {
  Parameters& params = setup.params;
  // All 10 projectile slots are copied; BeginImplantSet treats the first 0 as the end of the list.
  for (int i = 0; i < 10; ++i) setup.projectiles[i] = set.Projectiles[i];
  params.CurrentAtom = set.DefaultAtom;
  params.ENERGY = set.ENERGY;
  params.Miller = set.Miller;
  params.DIR = set.DIR;
  params.Tha = set.Tha;
  params.Phi = set.Phi;
  params.Divergence = set.Divergence;
  params.NumberOfImplants = set.NumberOfImplants;
  params.Dose = set.Dose;
  params.Temperature = set.Temperature;
  params.RareEvent = set.RareEvent;
}

void SetUpRun(Run& run, char** argv, int buildTables, int openPipes) {
  RunSetup& setup = run.setup;
  Parameters& params = setup.params;
  // The stopping listing may start at its "?" row; the ionization listing always starts from its
  // last row.
  setup.stoppingIndex =
      SelectModel(params.Stopping, StoppingModels, 4, "stopping", true, ExitCode::kStoppingModel,
                  " for stopping. ", params.Verbose, run.console.colours);
  setup.ionizationIndex = SelectModel(params.Ionization, IonizationModels, 4, "ionization", false,
                                      ExitCode::kIonizationModel, " as ionization. ",
                                      params.Verbose, run.console.colours);
  run.tables->stopping.Select(setup.stoppingIndex, setup.ionizationIndex);
  run.tables->stopping.errorColours = run.console.errorColours;
  run.tables->local.errorColours = run.console.errorColours;
  run.sim.kinematics.Tables().errorColours = run.console.errorColours;
  CheckStoppingInputs(setup.atoms, setup.layers.NumberOfElements());
  if (openPipes != 0) {
    // The window titles read argv[1], which must exist whenever openPipes is non-zero.
    if (params.ShowHisto1D != 0) run.plots.OpenHistogramWindow(argv[1]);
    if (params.REShow != 0) run.plots.OpenSplittingWindow(argv[1]);
  }
  // GhiLimit is widened in place and LatticeExtent is overwritten, so a second SetUpRun on the
  // same parameters widens GhiLimit a second time.
  params.GhiLimit += 1.0862e-5;
  params.LatticeExtent = 1.5;
  if (params.SimultaneousDistance < 0.0) params.SimultaneousDistance = 0.0;
  if (params.SD2 < 0.0) params.SD2 = 0.0;
  run.sim.random.Seed(params.Seed1, params.Seed2);
  BuildAxes(setup.axes, params.ABC, params.FLAT, params.Cut_Tha, params.Cut_Phi, params.Verbose);
  // Must follow BuildAxes, because POS is mapped through the axes just built.
  CheckFixedEntryPoint(setup);
  WarnAboutTablePrefixes();
  // Without buildTables, Init is not called, so the kinematics keeps its zero masses and atomic
  // numbers.
  if (buildTables != 0) run.sim.kinematics.Init(setup);
  LayerStack& stack = run.sim.stack;
  // These values are copied after the adjustments above, so the stack sees the widened GhiLimit
  // and the clamped distance.
  stack.m = params.LatticeExtent;
  stack.interactionRadius = params.InteractionRadius;
  stack.ghiLimit = params.GhiLimit;
  stack.simultaneousDistance = params.SimultaneousDistance;
  stack.Build(setup.layers, setup, buildTables, params.Verbose, run.options.threads);
  for (Crystal& crystal : stack.crystals) crystal.DeferRotations(params.FastStream != 0);
  KeepCompactCopies(stack.crystals, params.FastStream != 0, run.options.threads);
  // The pointers go to the Run's own setup and tables, which live as long as the Run.
  run.sim.ionsStarted = 0;
  run.sim.setup = &setup;
  run.sim.target.setup = &setup;
  run.sim.target.tables = run.tables.get();
  // Layer 0 must be made current first: target.SetUp reads the lattice parameters of the crystal
  // it selects.
  MakeLayerCurrent(run.sim, 0);
  run.sim.target.SetUp(run.sim.crystal->LatticeParameters(), params.InteractionRadius,
                       params.GhiLimit, params.ThresholdEnergy, params.SD2, params.Temperature);
  run.sim.target.damage = &run.tallies.damage;
  run.tallies.damage.folder = setup.outputDirectory;
}

void BeginImplantSet(Run& run, const ImplantSet& set, int number) {
  RunSetup& setup = run.setup;
  Parameters& params = setup.params;
  Tallies& tallies = run.tallies;
  CopyImplantSetValues(setup, set);
  // Until the next layer change the stopping keeps the current layer with the front rs0.
  run.sim.target.rs0 = set.RS0[0];
  for (int i = 0; i < kMaxDoseSteps; ++i) params.DoseDistribution[i] = set.DoseDistribution[i];
  params.DoseSplitting = set.DoseSplitting;
  for (int i = 0; i < kMaxLayers; ++i) setup.layerRs0[i] = set.RS0[i];

  // With Miller 0, DIR comes from the angles over the axis rows. Tha 0 gives row 0; Tha 90 with
  // Phi 0 gives row 2, and with Phi 90 gives row 1. Otherwise the DIR copied from the set stands.
  if (params.Miller == 0) {
    constexpr double kPi = 3.141592653589793;
    const double t = params.Tha * kPi / 180.0;
    const double p = params.Phi * kPi / 180.0;
    params.DIR = std::cos(t) * setup.axes.row[0] + std::sin(t) * std::sin(p) * setup.axes.row[1] +
                 std::sin(t) * std::cos(p) * setup.axes.row[2];
  }
  run.sim.target.SetBeamAxis(params.DIR);
  // With Therm 0, the temperature passed is -1.0 instead of the set's.
  ThermalSetUp(setup.thermal, setup.atoms, params.Therm != 0 ? params.Temperature : -1.0);
  // An empty list falls back to the current atom. The count stops at the first 0, so {5, 0, 7}
  // counts 1.
  if (setup.projectiles[0] == 0) setup.projectiles[0] = params.CurrentAtom;
  int count = 0;
  while (count < 10 && setup.projectiles[count] != 0) ++count;
  params.ProjectileCount = count;
  // An area of 400 Å² gives a side of 20; with WinA 50 and WinB 10, the periods are 20 and 10.
  const double side = std::sqrt(params.ImplantationArea);
  params.PeriodA = std::min(side, params.WinA);
  params.PeriodB = std::min(side, params.WinB);
  const LateralWindow window{params.WinA, params.WinB, params.PeriodA, params.PeriodB};
  for (int i = 0; i < count; ++i) {
    const int p = setup.projectiles[i];
    // Each projectile number indexes the 11-entry tallies directly, so it must lie in 1..10.
    tallies.histograms[p].Initialize(params.RareEvent, params.MaxDepth, params.Dose);
    tallies.maps[p].Clear(window);
  }
  if (tallies.histograms[params.CurrentAtom].Levels() == 0) params.pE = 0.0;
  run.counters.collisions = 0;
  run.sim.rotations = 0;
  run.counters.distance = 0.0L;
  run.sim.target.nSimSum = 0.0L;
  run.sim.target.simultaneousCount = 0;
  run.sim.partnersFound = 0;
  run.sim.rotated = 0;
  run.counters.ion = 1;
  // Statistical weight of one ion: a dose of 1e15 over 1e4 Å² with N = 1000 gives 1e19 / 1e19 = 1.
  params.WEffective = params.Dose * params.ImplantationArea /
                      (static_cast<unsigned>(params.NumberOfImplants) * 1.0e16);
  tallies.damage.Initialize(
      params.Dose, params.ImplantationArea, params.LevelOfSimulation, params.RecombinationFactor,
      params.KinchinPeaseConstant, params.AmorphizationDensity * 1.0e-24, params.CutOffEnergy,
      params.DisplacementEnergy, params.WinA, params.WinB, number - 1, params.PreviousDamageFile);
  if (params.Verbose != 0) {
    std::cout << "\tDose             = " << params.Dose << "\n";
    std::cout << "\tN                = " << params.NumberOfImplants << "\n";
    std::cout << "\tImplantationArea = " << params.ImplantationArea << "\n";
    std::cout << "\tWEffective       = " << params.WEffective << "\n";
    std::cout << "\tNEffective       = " << params.NumberOfImplants * params.WEffective << "\n";
  }
  if (!run.options.quiet) {
    std::cout << "\n"
              << run.console.Colour("\033[34m")
              << "    Ion      Depth (nm)    Stat weigth      Path (nm)    Cascade time (sec.)\n"
              << " -----------------------------------------------------------------------------\n"
              << run.console.Colour("\033[0m");
  }
  // Once a Verbose summary has switched to general notation, later sets leave the stream's format
  // alone.
  if (!run.generalNotation) {
    std::cout.setf(std::ios::fixed, std::ios::floatfield);
    std::cout.precision(4);
  }
}
