#include <cmath>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <string>

#include "base/Console.h"
#include "base/Matrix3.h"
#include "config/Parameters.h"
#include "damage/DamageModel.h"
#include "driver/CommandLine.h"
#include "driver/Run.h"
#include "driver/Stages.h"
#include "engine/Simulation.h"
#include "engine/Trajectory.h"
#include "physics/STP.h"
#include "results/Hist.h"
#include "results/Histogram3D.h"
#include "results/PearsonIV.h"
#include "results/PlotPipe.h"
#include "results/RunSummary.h"
#include "results/ShowFinalState1D.h"
#include "species/Atom.h"

namespace {

bool IsFinishedIon(int status) {
  return status == BACK_SCATTERED || status == IMPLANTED_ION || status == OUTSIDE_ION ||
         status == ION_NOT_FOLLOWED;
}

std::string ProfileName(int number) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", number);
  return Params.HSTFile + buffer;
}

// Records the ion for itself and its periodic images whose entry points lie inside the
// implantation window. End point and entry point are both taken in the target frame, the frame
// of the window.
void AddLateralImages(Histogram3D& map, const Particle& ion) {
  const Vector lab = CrystalAxes.Apply(ion.Abs);
  const Vector entry = CrystalAxes.Apply(ion.Org);
  map.AddIon(lab.x, lab.y, lab.z, entry.y, entry.z, ion.Weight, ion.Path);
}

void PrintTableLine(const Particle& ion, double depth, double tmax) {
  if (RunOptions().quiet) return;
  std::ostream& out = std::cout;
  out << Colour("\33[34m") << Colour("\33[1m") << std::setw(7) << Params.IonCounter
      << Colour("\033[0m") << std::setw(15) << depth * 0.1;
  const std::streamsize precision = out.precision();
  out << std::setw(15) << std::setprecision(10) << ion.Weight << std::setprecision(4)
      << std::setw(15) << ion.Path * 0.1 << " ";
  out.precision(precision);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, " %15g ", tmax);
  out << buffer;
  if (ion.Status != IMPLANTED_ION) {
    out << Colour("\033[31m") << StatusText(ion.Status) << Colour("\033[0m");
  }
  out << "\n";
}

}  // namespace

void FollowRunIon(Run& run) {
  FollowIon(run.sim, run.tallies);
}

unsigned AfterIon(Run& run) {
  Tallies& tallies = run.tallies;
  if (!run.sim.finished.Empty()) {
    double tmax = 0.0;
    for (const Particle& p : run.sim.finished) {
      if (p.Time > tmax) tmax = p.Time;
      if (!IsFinishedIon(p.Status)) continue;
      Params.CollisionCount += p.Collisions;
      Params.DistanceSum += p.Path;
      const double depth = CrystalAxes.RowDot(0, p.Abs);
      const double third = Params.REType != 0 ? p.Path : depth;
      Params.CurrentAtom = p.site.species;
      tallies.histograms[p.site.species].Add(depth, p.Weight, third);
      AddLateralImages(tallies.maps[p.site.species], p);
      tallies.summary.AddIon(p.site.species, p.Weight, p.Status == BACK_SCATTERED);
      PrintTableLine(p, depth, tmax);
    }
  }
  const unsigned counter = Params.IonCounter;
  if (Params.REInterval > 0 && counter % static_cast<unsigned>(Params.REInterval) == 0 &&
      counter > static_cast<unsigned>(Params.REThreshold)) {
    int atoms[kMaxAtoms];
    const int distinct = DistinctAtoms(ProjectileList, atoms);
    for (int i = 0; i < distinct; ++i) {
      const int p = atoms[i];
      Params.CurrentAtom = p;
      Hist& h = tallies.histograms[p];
      h.Build();
      if (Params.RareEvent != 0) h.UpdateSplitting();
      if (Params.REShow != 0) h.ShowSplitting(p, static_cast<int>(counter));
      SaveHisto(h, p, Params.ShowHisto1D, Params.HSTFile, Params.GPInit, Params.GPPlot,
                Params.FullDoseOutput, counter, static_cast<unsigned>(Params.NumberOfImplants));
      SaveHistoR(h, p, Params.ShowHisto1D, Params.HSTFile, Params.GPInit, Params.GPPlot);
      if (Params.PearsonIV != 0) PearsonIV(h, p);
    }
    if (Params.ShowHisto1D != 0) {
      ShowFinalState1D(Params.HSTFile, Params.GPInit, Params.GPPlot, static_cast<int>(counter));
    }
  }
  if (!run.sim.finished.Empty()) {
    // The entry point in the target frame, the frame of the damage map and its window.
    const Vector entry = CrystalAxes.Apply(run.sim.finished.Front().Org);
    tallies.damage.EndIon(entry.y, entry.z);
  }
  Params.IonCounter += 1;
  return Params.IonCounter;
}

void ImplantSetSummary(Run& run, int number) {
  Tallies& tallies = run.tallies;
  // A set without any collision has no means: they are shown as 0 rather than as nan.
  const double N = Params.CollisionCount;
  const auto ratio = [](double a, double b) { return b != 0.0 ? a / b : 0.0; };
  const double meanDistance = ratio(static_cast<double>(Params.DistanceSum), N);
  const double meanAtoms = ratio(static_cast<double>(run.sim.target.nSimSum), N);
  constexpr double kPi = 3.141592653589793;
  const double density =
      ratio(meanAtoms, kPi * meanDistance * Params.InteractionRadius * Params.InteractionRadius) *
      1.0e24;
  if (Params.Verbose != 0) {
    // General notation from here on, for the rest of the run (BeginImplantSet keeps it).
    run.generalNotation = true;
    std::cout.unsetf(std::ios::floatfield);
    std::cout.precision(4);
    std::cout << "\n";
    std::cout << "Mean Distance     = " << meanDistance << " (A)\n";
    std::cout << "Effective density = " << density << " at/cm^3 (aprox.)\n";
    std::cout << "NSimMean          = " << meanAtoms << " at/col\n";
    std::cout << "NColMean          = " << ratio(N, Params.NumberOfImplants) << " col/cascade\n";
    std::cout << "RotationMean      = " << ratio(run.sim.rotations, N) << " rot/total_iterations\n";
    std::cout << "\n";
    std::cout << "Simultaneous col. = " << run.sim.target.simultaneousCount << " vs "
              << Params.CollisionCount << " total collisions ("
              << ratio(run.sim.target.simultaneousCount, N) * 100.0 << " %)\n";
  }
  tallies.damage.WriteFile();
  const std::string profile = ProfileName(number);
  int atoms[kMaxAtoms];
  const int distinct = DistinctAtoms(ProjectileList, atoms);
  for (int i = 0; i < distinct; ++i) {
    const int p = atoms[i];
    Params.CurrentAtom = p;
    Hist& h = tallies.histograms[p];
    h.Build();
    if (Params.PearsonIV != 0) PearsonIV(h, p);
    if (Params.REShow != 0) h.ShowSplitting(p, static_cast<int>(Params.IonCounter));
    const unsigned requested = static_cast<unsigned>(Params.NumberOfImplants);
    SaveHisto(h, p, Params.ShowHisto1D, profile, Params.GPInit, Params.GPPlot,
              Params.FullDoseOutput, requested, requested);
    if (Params.Verbose != 0) h.Print(p);
    tallies.maps[p].Write(p, Params.Dose, Params.WinA * Params.WinB, Params.ASCII);
    if (Params.ASCII != 0) tallies.maps[p].WriteCoordinates(p, Params.Dose);
  }
  run.tables->stopping.ReleaseAll();
  if (Params.PAUSE != 0) {
    int value = 0;
    if (std::cin >> value) {
      Params.PAUSE = value;
    } else {
      Params.PAUSE = 0;  // no more input: stop pausing
    }
  }
}

void ShowOnly() {
  int number = 0;
  for (const ImplantSet& set : ImplantSets) {
    ++number;
    CopyImplantSetValues(set);
    if (ProjectileList[0] == 0) ProjectileList[0] = Params.CurrentAtom;
    const std::string profile = ProfileName(number);
    SetPlotImplantSet(number);
    OpenShowOnlyWindow(profile);
    ShowFinalState1D(profile, Params.GPInit, Params.GPPlot, 1);
    std::cout << "Implant " << number << ". Press enter\n";
    std::cout.flush();
    std::cin.get();
  }
}
