// Depth histogram of the end points of one projectile species, with the splitting depths of the
// rare-event scheme and the depth and distance profile files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Plots;

inline constexpr int kHistBins = 101;  // bins 0..99 are shown, bin 100 holds the deepest record
inline constexpr int kMaxSplittingLevels = 20;

// One finished ion: its depth (Å), statistical weight and third value (the path length in Å
// when REType is set, else the depth again).
struct HistRecord {
  double depth;
  double weight;
  double third;
};

struct Hist {
  double dose = 0.0;          // at/cm², of the current implant set
  double realIons = 0.0;      // sum of the weights of the records
  double largestThird = 0.0;  // largest third value
  std::vector<HistRecord> records;
  int32_t RareEvent = 0;  // orders of magnitude to be gained (0 = no splitting)
  int32_t levels = 0;     // number of splitting depths
  double splittingDepths[kMaxSplittingLevels] = {};  // Å
  double weightByDepth[kHistBins] = {};
  double weightByThird[kHistBins] = {};
  double errorByDepth[kHistBins] = {};  // records per depth bin, then the error estimate
  double largestDepth = 1.0;            // Å
  double smallestDepth = 0.0;           // Å
  double weightOutside = 0.0;           // records at negative depth

  // Start of an implant set: stores the dose, spreads the splitting depths evenly up to
  // maxDepth (Å) and forgets the records. Exit 402 for a negative rareEvent or more than 20
  // levels.
  void Initialize(int rareEvent, double maxDepth, double dose);
  void Add(double depth, double weight, double third) { records.push_back({depth, weight, third}); }
  // Recomputes the histograms, the error estimates and the extremes from the records.
  void Build();
  // Moves the splitting depths to the depths where the shares 1 - 2^-(i+1) of the real ions are
  // passed.
  void UpdateSplitting();
  // Appends the splitting depths to "RE_Depths.<species>" and plots that file.
  void ShowSplitting(const std::string& folder, int species, int ionCount, Plots& plots) const;
  // Summary line on standard output.
  void Print(int species) const;

  // Takes from `other` what the trajectory reads (the splitting depths and the depth range),
  // without its records.
  void CopySplittingFrom(const Hist& other) {
    RareEvent = other.RareEvent;
    levels = other.levels;
    for (int i = 0; i < kMaxSplittingLevels; ++i) splittingDepths[i] = other.splittingDepths[i];
    largestDepth = other.largestDepth;
    smallestDepth = other.smallestDepth;
  }

  int VirtualIons() const { return static_cast<int>(records.size()); }
  // Read by the trajectory for the rare-event splitting.
  int Levels() const { return levels; }
  double SplitDepth(int i) const { return splittingDepths[i]; }
  double LargestDepth() const { return largestDepth; }
  double SmallestDepth() const { return smallestDepth; }
};

// Turns the weight of a bin of width `extent`/100 Å into a concentration in at/cm³. A histogram
// without weight has no concentration at all.
double ConcentrationScale(double dose, double realIons, double extent);

// Writes the depth profile "<folder>/.<name>_<species>". With fullDose 0 the
// concentrations are those of the share ionsDone/ionsRequested of the dose. The show flag and
// the plot texts are accepted for the caller's convenience; the plot is drawn by
// ShowFinalState1D. Exit 301 when the file cannot be written.
void SaveHisto(const std::string& folder, const Hist& h, int species, int show,
               const std::string& name, const std::string& gpInit, const std::string& gpPlot,
               int fullDose, unsigned ionsDone, unsigned ionsRequested);
// Writes the distance profile "<folder>/.D_<name>_<species>" (always the full dose).
void SaveHistoR(const std::string& folder, const Hist& h, int species, int show,
                const std::string& name, const std::string& gpInit, const std::string& gpPlot);
