/*
 * Books what each ion left behind and writes the results. For each ion, AfterIon adds the
 * particles that finished to the counters, depth histograms, lateral maps, run summary and console
 * table. Every REInterval ions it rebuilds the histograms and marks the profiles as pending in
 * run.profilesPending, which WritePendingProfiles then writes, either at once or later when
 * deferProfiles is set. Last, it charges the ion's damage to the map. ImplantSetSummary closes an
 * implant set and ShowOnly redraws the profiles of an earlier run; under mpirun only rank 0 writes
 * anything.
 */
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

// Only these statuses count as a finished ion: any other particle in run.sim.finished still raises
// tmax but adds nothing to the counters, histograms or table.
bool IsFinishedIon(int status) {
  return status == BACK_SCATTERED || status == IMPLANTED_ION || status == OUTSIDE_ION ||
         status == ION_NOT_FOLLOWED;
}

// Appends the implant set number to HSTFile with at least two digits: set 3 gives HSTFile followed
// by "03", and set 123 gives "123".
std::string ProfileName(const Parameters& params, int number) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", number);
  return params.HSTFile + buffer;
}

// Records the ion for itself and its periodic images whose entry points lie inside the
// implantation window. End point and entry point are both taken in the target frame, the frame
// of the window.
void AddLateralImages(Histogram3D& map, const Particle& ion, const Matrix3& axes) {
  const Vector lab = axes.Apply(ion.Abs);
  const Vector entry = axes.Apply(ion.Org);
  map.AddIon(lab.x, lab.y, lab.z, entry.y, entry.z, ion.Weight, ion.Path);
}

// One table row: the ion counter, the depth and path scaled by 0.1, the weight to 10 significant
// digits, the largest time among the finished particles seen so far, and the status in red when
// the ion was not implanted.
void PrintTableLine(const Run& run, const Particle& ion, double depth, double tmax) {
  if (run.options.quiet) return;
  std::ostream& out = std::cout;
  out << run.console.Colour("\33[34m") << run.console.Colour("\33[1m") << std::setw(7)
      << run.counters.ion << run.console.Colour("\033[0m") << std::setw(15) << depth * 0.1;
  // The stream's precision is saved and restored so that the 10 and 4 digits set for this row do
  // not carry over into later output.
  const std::streamsize precision = out.precision();
  out << std::setw(15) << std::setprecision(10) << ion.Weight << std::setprecision(4)
      << std::setw(15) << ion.Path * 0.1 << " ";
  out.precision(precision);
  char buffer[40];
  // tmax goes through snprintf so that its format does not depend on the stream's precision.
  std::snprintf(buffer, sizeof buffer, " %15g ", tmax);
  out << buffer;
  if (ion.Status != IMPLANTED_ION) {
    out << run.console.Colour("\033[31m") << StatusText(ion.Status)
        << run.console.Colour("\033[0m");
  }
  out << "\n";
}

}  // namespace

void FollowRunIon(Run& run) {
  FollowIon(run.sim, run.tallies);
}

// Returns the counter after the increment. The REInterval test uses the value before it: with
// REInterval 100 and REThreshold 500, the histograms are rebuilt at counters 600, 700 and so on,
// but not at 500, because the test is a strict greater-than.
unsigned AfterIon(Run& run) {
  RunSetup& setup = run.setup;
  Parameters& params = setup.params;
  Tallies& tallies = run.tallies;
  // Under mpirun only rank 0 writes the results: the other processes book only what the ions
  // read (the profile the splitting depths come from, and the damage map).
  const bool writes = run.Processes().Main();
  if (!run.sim.finished.Empty()) {
    // tmax is a running maximum, so each printed row shows the largest time up to that particle,
    // not over the whole batch.
    double tmax = 0.0;
    for (const Particle& p : run.sim.finished) {
      if (p.Time > tmax) tmax = p.Time;
      if (!IsFinishedIon(p.Status)) continue;
      run.counters.collisions += p.Collisions;
      run.counters.distance += p.Path;
      // The depth is the first target-frame coordinate of the end point: row 0 of the axes dotted
      // with Abs.
      const double depth = setup.axes.RowDot(0, p.Abs);
      // The histogram's third value is the path length when REType is set, else the depth again.
      const double third = params.REType != 0 ? p.Path : depth;
      params.CurrentAtom = p.site.species;
      tallies.histograms[p.site.species].Add(depth, p.Weight, third);
      if (!writes) continue;
      AddLateralImages(tallies.maps[p.site.species], p, setup.axes);
      tallies.summary.AddIon(p.site.species, p.Weight, p.Status == BACK_SCATTERED);
      PrintTableLine(run, p, depth, tmax);
    }
  }
  const unsigned counter = run.counters.ion;
  if (params.REInterval > 0 && counter % static_cast<unsigned>(params.REInterval) == 0 &&
      counter > static_cast<unsigned>(params.REThreshold)) {
    int atoms[kMaxAtoms];
    const int distinct = DistinctAtoms(setup.projectiles, atoms);
    for (int i = 0; i < distinct; ++i) {
      const int p = atoms[i];
      params.CurrentAtom = p;
      Hist& h = tallies.histograms[p];
      h.Build();
      // Every process rebuilds its histograms; the splitting is updated only when RareEvent is
      // set.
      if (params.RareEvent != 0) h.UpdateSplitting();
    }
    if (writes) {
      // The counter is remembered so that a deferred WritePendingProfiles later writes the
      // profiles under the right ion count.
      run.profilesPending = counter;
      if (!run.deferProfiles) WritePendingProfiles(run);
    }
  }
  // The damage is merged using the entry point of the first finished particle. When nothing
  // finished, EndIon is not called for this ion.
  if (!run.sim.finished.Empty()) {
    // The entry point in the target frame, the frame of the damage map and its window.
    const Vector entry = setup.axes.Apply(run.sim.finished.Front().Org);
    tallies.damage.EndIon(entry.y, entry.z);
  }
  // The counter advances even when no particle finished.
  run.counters.ion += 1;
  return run.counters.ion;
}

// 0 means that nothing is pending. The value is cleared before writing, so a second call writes
// nothing until AfterIon sets it again.
void WritePendingProfiles(Run& run) {
  const unsigned counter = run.profilesPending;
  if (counter == 0) return;
  run.profilesPending = 0;
  RunSetup& setup = run.setup;
  Parameters& params = setup.params;
  int atoms[kMaxAtoms];
  const int distinct = DistinctAtoms(setup.projectiles, atoms);
  for (int i = 0; i < distinct; ++i) {
    const int p = atoms[i];
    params.CurrentAtom = p;
    const Hist& h = run.tallies.histograms[p];
    if (params.REShow != 0)
      h.ShowSplitting(setup.outputDirectory, p, static_cast<int>(counter), run.plots);
    // The pending counter is passed as the number of ions so far, and NumberOfImplants as the
    // total.
    SaveHisto(setup.outputDirectory, h, p, params.ShowHisto1D, params.HSTFile, params.GPInit,
              params.GPPlot, params.FullDoseOutput, counter,
              static_cast<unsigned>(params.NumberOfImplants));
    SaveHistoR(setup.outputDirectory, h, p, params.ShowHisto1D, params.HSTFile, params.GPInit,
               params.GPPlot);
    if (params.PearsonIV != 0) PearsonIV(setup.outputDirectory, h, p);
  }
  if (params.ShowHisto1D != 0) {
    ShowFinalState1D(setup.outputDirectory, setup.projectiles, params.HSTFile, params.GPInit,
                     params.GPPlot, static_cast<int>(counter), run.plots);
  }
}

void ImplantSetSummary(Run& run, int number) {
  RunSetup& setup = run.setup;
  Parameters& params = setup.params;
  Tallies& tallies = run.tallies;
  // A set without any collision has no means: they are shown as 0 rather than as nan.
  const double N = run.counters.collisions;
  const auto ratio = [](double a, double b) { return b != 0.0 ? a / b : 0.0; };
  const double meanDistance = ratio(static_cast<double>(run.counters.distance), N);
  const double meanAtoms = ratio(static_cast<double>(run.sim.target.nSimSum), N);
  constexpr double kPi = 3.141592653589793;
  const double density =
      ratio(meanAtoms, kPi * meanDistance * params.InteractionRadius * params.InteractionRadius) *
      1.0e24;
  if (params.Verbose != 0) {
    // General notation from here on, for the rest of the run (BeginImplantSet keeps it).
    run.generalNotation = true;
    std::cout.unsetf(std::ios::floatfield);
    std::cout.precision(4);
    std::cout << "\n";
    std::cout << "Mean Distance     = " << meanDistance << " (A)\n";
    std::cout << "Effective density = " << density << " at/cm^3 (aprox.)\n";
    std::cout << "NSimMean          = " << meanAtoms << " at/col\n";
    std::cout << "NColMean          = " << ratio(N, params.NumberOfImplants) << " col/cascade\n";
    std::cout << "RotationMean      = " << ratio(run.sim.rotations, N) << " rot/total_iterations\n";
    std::cout << "\n";
    std::cout << "Simultaneous col. = " << run.sim.target.simultaneousCount << " vs "
              << run.counters.collisions << " total collisions ("
              << ratio(run.sim.target.simultaneousCount, N) * 100.0 << " %)\n";
  }
  // (Under mpirun the other processes have booked only what the ions read: nothing to write.)
  const bool writes = run.Processes().Main();
  // Only the writer saves the damage map; every process still builds its histograms below.
  if (writes) tallies.damage.WriteFile();
  const std::string profile = ProfileName(params, number);
  int atoms[kMaxAtoms];
  const int distinct = DistinctAtoms(setup.projectiles, atoms);
  for (int i = 0; i < distinct; ++i) {
    const int p = atoms[i];
    params.CurrentAtom = p;
    Hist& h = tallies.histograms[p];
    h.Build();
    if (!writes) continue;
    if (params.PearsonIV != 0) PearsonIV(setup.outputDirectory, h, p);
    if (params.REShow != 0)
      h.ShowSplitting(setup.outputDirectory, p, static_cast<int>(run.counters.ion), run.plots);
    // NumberOfImplants is passed both as the ion count and as the total, marking the set's final
    // profile.
    const unsigned requested = static_cast<unsigned>(params.NumberOfImplants);
    SaveHisto(setup.outputDirectory, h, p, params.ShowHisto1D, profile, params.GPInit,
              params.GPPlot, params.FullDoseOutput, requested, requested);
    if (params.Verbose != 0) h.Print(p);
    // The window area WinA·WinB and the dose go with each lateral map into its file.
    tallies.maps[p].Write(setup.outputDirectory, p, params.Dose, params.WinA * params.WinB,
                          params.ASCII);
    if (params.ASCII != 0) tallies.maps[p].WriteCoordinates(setup.outputDirectory, p, params.Dose);
  }
  // The stopping tables are released at the end of every implant set.
  run.tables->stopping.ReleaseAll();
  if (params.PAUSE != 0) {
    int value = 0;
    // When PAUSE is set, the next integer read from standard input decides whether to pause after
    // the next set. A failed read (end of input or no number) turns pausing off.
    if (std::cin >> value) {
      params.PAUSE = value;
    } else {
      params.PAUSE = 0;  // no more input: stop pausing
    }
  }
}

// Goes through the implant sets in order and redraws each set's saved profile. When the first
// projectile is 0, it falls back to params.CurrentAtom. After each set it waits for a key from
// standard input.
void ShowOnly(Run& run) {
  RunSetup& setup = run.setup;
  Parameters& params = setup.params;
  int number = 0;
  for (const ImplantSet& set : setup.implantSets) {
    ++number;
    CopyImplantSetValues(setup, set);
    if (setup.projectiles[0] == 0) setup.projectiles[0] = params.CurrentAtom;
    const std::string profile = ProfileName(params, number);
    run.plots.implantSet = number;
    run.plots.OpenShowOnlyWindow(profile);
    ShowFinalState1D(setup.outputDirectory, setup.projectiles, profile, params.GPInit,
                     params.GPPlot, 1, run.plots);
    std::cout << "Implant " << number << ". Press enter\n";
    std::cout.flush();
    std::cin.get();
  }
}
