/*
 * Turns the finished ions of one species into depth and distance histograms and writes them as
 * concentration profiles. Add only collects records. Build must run before UpdateSplitting,
 * SaveHisto or SaveHistoR, because those read the bin weights, error estimates and extremes that
 * it recomputes. Initialize starts an implant set with evenly spaced splitting depths.
 * UpdateSplitting later moves them to weight quantiles of the third-value histogram, and
 * ShowSplitting logs and plots them.
 */
#include "results/Hist.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "config/Parameters.h"
#include "results/PlotPipe.h"

// A bin is extent/100 Å = extent·1e-8/100 cm wide, so the weight share of the dose divided by that
// width gives at/cm³. For example, dose 1e15, realIons 1000 and extent 1000 Å scale a bin weight
// of 1 to 1e19. The negated tests also return 0 for a NaN count or extent.
double ConcentrationScale(double dose, double realIons, double extent) {
  if (!(realIons > 0.0) || !(extent > 0.0)) return 0.0;
  return dose * 100 / realIons / 1e-8 / extent;
}

namespace {

constexpr int kShownBins = kHistBins - 1;  // bins 0..99 reach the files
constexpr double kEmptyBinError = 1e10;

// Species 3 with prefix "." and name "B" gives "<folder>/.B_03", since the species always takes at
// least two digits.
std::string SpeciesFileName(const std::string& folder, const char* prefix, const std::string& name,
                            int species) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "_%02d", species);
  return folder + "/" + prefix + name + suffix;
}

// Bin of `value` on the scale [0, extent): -1 below 0 (or not a number), at most bin 100.
int BinOf(double value, double extent) {
  // A value of 250 Å on an extent of 1000 Å gives q = 25, which is bin 25. A value equal to the
  // extent gives q = 100, so it lands in bin 100, which never reaches the files.
  const double q = value / extent * 100;
  if (!(q >= 0.0)) return -1;
  return q >= kShownBins ? kShownBins : static_cast<int>(q);
}

}  // namespace

void Hist::Initialize(int rareEvent, double maxDepth, double doseOfSet) {
  dose = doseOfSet;
  RareEvent = rareEvent;
  if (rareEvent < 0) Fail(ExitCode::kRareEventSetUp, "# Error: Hist::Initialize, RareEvent < 0\n");
  // 2^n is about 10^RareEvent.
  const int n = static_cast<int>(rareEvent * 3.321928095);
  // RareEvent 3 gives n = 9 (2^9 = 512), while rareEvent 7 gives 23, which is above the limit.
  // With rareEvent 0, n is 0 and the loop below never divides by it.
  if (n > kMaxSplittingLevels) {
    Fail(ExitCode::kRareEventSetUp,
         "# Error: Hist::Initialize, Max number of orders of magnitude reached\n");
  }
  levels = n;
  largestDepth = 1.0;
  smallestDepth = 0.0;
  // With n = 4 and maxDepth 1000 Å the depths are 250, 500, 750 and 1000 Å, so the last one always
  // equals maxDepth.
  for (int i = 0; i < n; ++i) splittingDepths[i] = maxDepth * (i + 1) / n;
  std::fill(weightByDepth, weightByDepth + kHistBins, 0.0);
  std::fill(weightByThird, weightByThird + kHistBins, 0.0);
  std::fill(errorByDepth, errorByDepth + kHistBins, 0.0);
  records.clear();
  realIons = 0.0;
  largestThird = 0.0;
  weightOutside = 0.0;
}

void Hist::Build() {
  std::fill(weightByDepth, weightByDepth + kHistBins, 0.0);
  std::fill(weightByThird, weightByThird + kHistBins, 0.0);
  std::fill(errorByDepth, errorByDepth + kHistBins, 0.0);
  weightOutside = 0.0;
  largestDepth = 0.0;
  smallestDepth = 1e10;
  largestThird = 0.0;

  for (const HistRecord& r : records) {
    largestDepth = std::max(largestDepth, r.depth);
    smallestDepth = std::min(smallestDepth, r.depth);
    largestThird = std::max(largestThird, r.third);
  }
  // Without any record at positive depth (or path) the scale has no extent: the histogram then
  // keeps the unit scale it starts with, records at depth 0 fall into bin 0 and those below
  // count as outside.
  if (records.empty()) smallestDepth = 0.0;
  if (!(largestDepth > 0.0)) largestDepth = 1.0;
  if (!(largestThird > 0.0)) largestThird = 1.0;

  realIons = 0.0;
  for (const HistRecord& r : records) {
    // A record exactly at largestDepth falls into bin 100. A negative third value still goes to
    // bin 0, so weightByThird holds the same total as bins 0..100 of weightByDepth, while realIons
    // also counts the outside weight.
    const int k = BinOf(r.depth, largestDepth);
    if (k < 0) {
      weightOutside += r.weight;
    } else {
      weightByDepth[k] += r.weight;
      weightByThird[std::max(0, BinOf(r.third, largestThird))] += r.weight;
      errorByDepth[k] += 1.0;
    }
    realIons += r.weight;
  }
  // Bin 100 is skipped, so errorByDepth[100] keeps its record count. A bin of 4 records weighing 2
  // each gets 8/√4 = 4.
  for (int k = 0; k < kShownBins; ++k) {
    errorByDepth[k] =
        errorByDepth[k] != 0.0 ? weightByDepth[k] / std::sqrt(errorByDepth[k]) : kEmptyBinError;
  }
}

void Hist::UpdateSplitting() {
  // The levels are quantiles of the third value (the depth, or the path with REType set): they
  // are placed on its own scale, the largest third value.
  const double M = largestThird;
  for (int i = 0; i < levels; ++i) {
    // Level 0 takes half the real ions, level 1 three quarters, level 2 seven eighths, and so on.
    const double target = (1.0 - std::pow(0.5, i + 1)) * realIons;
    double sum = 0.0;
    // If bins 0..99 never exceed the target, for instance because weight lies outside or in bin
    // 100, j stays 100 and the level becomes 99·M/100.
    int j = kShownBins;
    for (int b = 0; b < kShownBins; ++b) {
      sum += weightByThird[b];
      if (sum > target) {
        j = b;
        break;
      }
    }
    // The level sits one bin below the lower edge of the bin where the share is passed. With M =
    // 1000 Å and j = 30 it is 290 Å.
    splittingDepths[i] = (j - 1) * M / 100;
  }
}

void Hist::ShowSplitting(const std::string& folder, int species, int ionCount, Plots& plots) const {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%02d", species);
  const std::string file = folder + "/RE_Depths." + suffix;

  std::string line;
  char item[64];
  std::snprintf(item, sizeof item, "%d\t", ionCount);
  line += item;
  for (int i = 0; i < levels; ++i) {
    std::snprintf(item, sizeof item, "%g\t", splittingDepths[i] * 0.1);
    line += item;
  }
  line += "\n";

  // A log that grows by one line per call: appended in one write rather than rewritten whole.
  std::FILE* f = std::fopen(file.c_str(), "a");
  bool written = f != nullptr && std::fwrite(line.data(), 1, line.size(), f) == line.size();
  // A failed open, a short write or a failed close all end the run through Fail.
  if (f != nullptr && std::fclose(f) != 0) written = false;
  if (!written) Fail(ExitCode::kCannotCreate, "# ERROR, I can not write in " + file + "\n");

  PlotPipe& pipe = plots.splitting;
  if (!pipe.IsOpen()) return;
  char text[64];
  std::snprintf(text, sizeof text, "set title \"Split. zones = %d\"\n", levels + 1);
  char picture[40];
  std::snprintf(picture, sizeof picture, "SplittingDepths_%02d_%02d", plots.implantSet, species);
  std::string group = pipe.PictureStart(picture) + text;
  group += "set xlabel \"Times\"\n";
  group += "set ylabel \"Depth (nm)\"\n";
  group += "unset log y\n";
  group += "set style data lines\n";
  group += "plot " + GnuplotFile(file) + " notitle";
  // Gnuplot plots column 2 by default, and this loop adds columns 3 to levels + 1, giving one
  // curve per level.
  for (int i = 1; i <= levels - 1; ++i) {
    group += "," + GnuplotFile(file) + " u 1:" + std::to_string(i + 2) + " notitle";
  }
  group += "\n" + pipe.PictureEnd();
  pipe.Send(group);
  pipe.Flush();
}

void Hist::Print(int species) const {
  std::cout << "\n"
            << "Projectile " << species << ",\tReal ions = " << realIons
            << ",\tVirtual ions = " << VirtualIons() << "\n";
}

void SaveHisto(const std::string& folder, const Hist& h, int species, int /*show*/,
               const std::string& name, const std::string& /*gpInit*/,
               const std::string& /*gpPlot*/, int fullDose, unsigned ionsDone,
               unsigned ionsRequested) {
  const double M = h.largestDepth;
  double K = ConcentrationScale(h.dose, h.realIons, M);
  // With 250 of 1000 requested ions done, every concentration is scaled by 0.25.
  if (fullDose == 0 && ionsRequested != 0) {
    K *= static_cast<double>(ionsDone) / static_cast<double>(ionsRequested);
  }

  std::ostringstream out;
  out << "# " << ionsDone << " " << h.realIons << " " << h.VirtualIons() << " "
      << K * h.weightOutside << "\n";
  for (int k = 0; k < kShownBins; ++k) {
    const double w = h.weightByDepth[k];
    const double e = h.errorByDepth[k];
    // Each line holds the lower edge of bin k in nm, then the concentration and the concentration
    // minus and plus its error. An empty bin gets bounds of ∓1e10·K around zero.
    out << k * M / 100 * 0.1 << " " << K * w << " " << K * (w - e) << " " << K * (w + e) << "\n";
  }
  const std::string file = SpeciesFileName(folder, ".", name, species);
  if (!WriteFileAtomic(file, out.str())) {
    Fail(ExitCode::kCannotCreate, "# Error: SaveHisto, Can't create " + file + "\n");
  }
}

void SaveHistoR(const std::string& folder, const Hist& h, int species, int /*show*/,
                const std::string& name, const std::string& /*gpInit*/,
                const std::string& /*gpPlot*/) {
  const double T = h.largestThird;
  // The distance profile is scaled on its own extent, largestThird, and ignores how many ions are
  // done.
  const double Kd = ConcentrationScale(h.dose, h.realIons, T);

  std::ostringstream out;
  out << "#  Real ions = NumberOfImplants*EffectiveWeigth, Virtual ions\n";
  out << "# " << h.realIons << " " << h.VirtualIons() << "\n";
  out << "#  Distance_travelled(nm), Conc. (at/cm^3\n";
  for (int k = 0; k < kShownBins; ++k) {
    out << k * T / 100 * 0.1 << " " << Kd * h.weightByThird[k] << "\n";
  }
  const std::string file = SpeciesFileName(folder, ".D_", name, species);
  if (!WriteFileAtomic(file, out.str())) {
    Fail(ExitCode::kCannotCreate, "# Error: SaveHistoR, Can't create " + file + "\n");
  }
}
