#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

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

template <typename Row>
int SelectModel(std::string& name, const Row* rows, int count, const char* what, bool fromHelpRow,
                int exitCode, const char* verb) {
  TrimReaderBlank(name);
  for (int i = 0; i < count; ++i) {
    if (name == rows[i].name) {
      if (Params.Verbose != 0) {
        std::cout << " Using " << rows[i].name << verb << rows[i].description
                  << CorrectMark(ConsoleColours()) << "\n";
      }
      return i;
    }
  }
  std::cerr << "# The " << what << " you can select are:\n";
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
void CheckFixedEntryPoint() {
  if (Params.Randomize != 0) return;
  const Vector entry = CrystalAxes.Apply(Params.POS);
  const double side = std::sqrt(Params.ImplantationArea);
  Histogram3D probe;
  probe.Clear({Params.WinA, Params.WinB, std::min(side, Params.WinA), std::min(side, Params.WinB)});
  probe.AddIon(0.0, entry.y, entry.z, entry.y, entry.z, 1.0, 0.0);
  if (probe.RecordCount() > 0) return;
  std::ostringstream message;
  message << "# Error: POS " << Params.POS << " enters at y = " << entry.y << ", z = " << entry.z
          << " A, outside the implantation window of WinA x WinB = " << Params.WinA << " x "
          << Params.WinB << " A centred on 0: no ion would count\n";
  Fail(ExitCode::kBadInput, message.str());
}

}  // namespace

// The table prefixes are used as plain prefixes; one that names an existing folder without the
// trailing separator puts the tables beside that folder, which is rarely what was meant.
void WarnAboutTablePrefixes() {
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

void CopyImplantSetValues(const ImplantSet& set) {
  for (int i = 0; i < 10; ++i) ProjectileList[i] = set.Projectiles[i];
  Params.CurrentAtom = set.DefaultAtom;
  Params.ENERGY = set.ENERGY;
  Params.Miller = set.Miller;
  Params.DIR = set.DIR;
  Params.Tha = set.Tha;
  Params.Phi = set.Phi;
  Params.Divergence = set.Divergence;
  Params.NumberOfImplants = set.NumberOfImplants;
  Params.Dose = set.Dose;
  Params.Temperature = set.Temperature;
  Params.RareEvent = set.RareEvent;
}

void SetUpRun(Run& run, char** argv, int buildTables, int openPipes) {
  StoppingIndex = SelectModel(Params.Stopping, StoppingModels, 4, "stopping", true,
                              ExitCode::kStoppingModel, " for stopping. ");
  IonizationIndex = SelectModel(Params.Ionization, IonizationModels, 4, "ionization", false,
                                ExitCode::kIonizationModel, " as ionization. ");
  run.tables->stopping.Select(StoppingIndex, IonizationIndex);
  CheckStoppingInputs(Atoms, Layers.NumberOfElements());
  if (openPipes != 0) {
    if (Params.ShowHisto1D != 0) OpenHistogramWindow(argv[1]);
    if (Params.REShow != 0) OpenSplittingWindow(argv[1]);
  }
  Params.GhiLimit += 1.0862e-5;
  Params.LatticeExtent = 1.5;
  if (Params.SimultaneousDistance < 0.0) Params.SimultaneousDistance = 0.0;
  if (Params.SD2 < 0.0) Params.SD2 = 0.0;
  run.sim.random.Seed(Params.Seed1, Params.Seed2);
  BuildAxes(CrystalAxes, Params.ABC, Params.FLAT, Params.Cut_Tha, Params.Cut_Phi, Params.Verbose);
  CheckFixedEntryPoint();
  WarnAboutTablePrefixes();
  if (buildTables != 0) run.sim.kinematics.Init();
  LayerStack& stack = run.sim.stack;
  stack.m = Params.LatticeExtent;
  stack.interactionRadius = Params.InteractionRadius;
  stack.ghiLimit = Params.GhiLimit;
  stack.simultaneousDistance = Params.SimultaneousDistance;
  stack.Build(Layers, buildTables, Params.Verbose);
  for (Crystal& crystal : stack.crystals) {
    crystal.DeferRotations(Params.FastStream != 0);
    crystal.Iads().KeepCompactCopy(Params.FastStream != 0);
  }
  run.sim.ionsStarted = 0;
  run.sim.target.tables = run.tables.get();
  MakeLayerCurrent(run.sim, 0);
  run.sim.target.SetUp(run.sim.crystal->LatticeParameters(), Params.InteractionRadius,
                       Params.GhiLimit, Params.ThresholdEnergy, Params.SD2, Params.Temperature);
  run.sim.target.damage = &run.tallies.damage;
}

void BeginImplantSet(Run& run, const ImplantSet& set, int number) {
  Tallies& tallies = run.tallies;
  CopyImplantSetValues(set);
  // Until the next layer change the stopping keeps the current layer with the front rs0.
  run.sim.target.rs0 = set.RS0[0];
  for (int i = 0; i < kMaxDoseSteps; ++i) Params.DoseDistribution[i] = set.DoseDistribution[i];
  Params.DoseSplitting = set.DoseSplitting;
  for (int i = 0; i < kMaxLayers; ++i) LayerRs0[i] = set.RS0[i];

  if (Params.Miller == 0) {
    constexpr double kPi = 3.141592653589793;
    const double t = Params.Tha * kPi / 180.0;
    const double p = Params.Phi * kPi / 180.0;
    Params.DIR = std::cos(t) * CrystalAxes.row[0] + std::sin(t) * std::sin(p) * CrystalAxes.row[1] +
                 std::sin(t) * std::cos(p) * CrystalAxes.row[2];
  }
  run.sim.target.SetBeamAxis(Params.DIR);
  ThermalSetUp(ThermalTable, Atoms, Params.Therm != 0 ? Params.Temperature : -1.0);
  if (ProjectileList[0] == 0) ProjectileList[0] = Params.CurrentAtom;
  int count = 0;
  while (count < 10 && ProjectileList[count] != 0) ++count;
  Params.ProjectileCount = count;
  const double side = std::sqrt(Params.ImplantationArea);
  Params.PeriodA = std::min(side, Params.WinA);
  Params.PeriodB = std::min(side, Params.WinB);
  const LateralWindow window{Params.WinA, Params.WinB, Params.PeriodA, Params.PeriodB};
  for (int i = 0; i < count; ++i) {
    const int p = ProjectileList[i];
    tallies.histograms[p].Initialize(Params.RareEvent, Params.MaxDepth, Params.Dose);
    tallies.maps[p].Clear(window);
  }
  if (tallies.histograms[Params.CurrentAtom].Levels() == 0) Params.pE = 0.0;
  Params.CollisionCount = 0;
  run.sim.rotations = 0;
  Params.DistanceSum = 0.0L;
  run.sim.target.nSimSum = 0.0L;
  run.sim.target.simultaneousCount = 0;
  run.sim.partnersFound = 0;
  run.sim.rotated = 0;
  Params.IonCounter = 1;
  Params.WEffective = Params.Dose * Params.ImplantationArea /
                      (static_cast<unsigned>(Params.NumberOfImplants) * 1.0e16);
  tallies.damage.Initialize(
      Params.Dose, Params.ImplantationArea, Params.LevelOfSimulation, Params.RecombinationFactor,
      Params.KinchinPeaseConstant, Params.AmorphizationDensity * 1.0e-24, Params.CutOffEnergy,
      Params.DisplacementEnergy, Params.WinA, Params.WinB, number - 1, Params.PreviousDamageFile);
  if (Params.Verbose != 0) {
    std::cout << "\tDose             = " << Params.Dose << "\n";
    std::cout << "\tN                = " << Params.NumberOfImplants << "\n";
    std::cout << "\tImplantationArea = " << Params.ImplantationArea << "\n";
    std::cout << "\tWEffective       = " << Params.WEffective << "\n";
    std::cout << "\tNEffective       = " << Params.NumberOfImplants * Params.WEffective << "\n";
  }
  if (!RunOptions().quiet) {
    std::cout << "\n"
              << Colour("\033[34m")
              << "    Ion      Depth (nm)    Stat weigth      Path (nm)    Cascade time (sec.)\n"
              << " -----------------------------------------------------------------------------\n"
              << Colour("\033[0m");
  }
  if (!run.generalNotation) {
    std::cout.setf(std::ios::fixed, std::ios::floatfield);
    std::cout.precision(4);
  }
}
