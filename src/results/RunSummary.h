// The machine-readable summary of a run, "summary.json" in the result folder: what was run
// (version, parameter file and its checksum, seeds) and, per implant set and projectile, the
// ions, the back-scattered weight, the moments of the depth profile, its peak, the depths where
// it falls below 1e18, 1e17 and 1e16 at/cm³, and the time the set took. The file is rewritten
// whole, atomically, at the end of every implant set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/List.h"
#include "results/Hist.h"
#include "species/Atom.h"

// CRC-32 (the polynomial of zlib and PNG) of `bytes`.
uint32_t Crc32(std::string_view bytes);

// What the depth profile of one projectile says, depths in nm and concentrations in at/cm³.
struct ProfileSummary {
  double meanRange = 0.0;
  double straggle = 0.0;
  double skewness = 0.0;
  double kurtosis = 0.0;
  double peakDepth = 0.0;
  double peakConcentration = 0.0;
  // Where the profile falls below 1e18, 1e17, 1e16 for the last time (the end of the deepest
  // bin at or above the level, interpolated linearly to the next bin, which past the deepest
  // ion is 0); empty when the profile never reaches the level.
  std::optional<double> depthBelow[3];
};
inline constexpr double kSummaryLevels[3] = {1e18, 1e17, 1e16};

// The summary of a built histogram at the end of its implant set.
ProfileSummary SummariseProfile(const Hist& h);

class RunSummary {
 public:
  // Start of the run.
  void Start(const std::string& version, const std::string& parameterFile,
             const std::string& parameterText, int seed1, int seed2);
  // Start of an implant set: the back-scattered tallies go back to 0.
  void BeginSet();
  // One finished ion of `species` (1..10) with its weight; `backScattered` when it left the
  // target through the surface.
  void AddIon(int species, double weight, bool backScattered);
  // End of implant set `number` after `ions` ions that took `seconds`: summarises the built
  // histograms of the projectiles (`histograms` indexed by atom number, their elements named by
  // `atoms`) and writes "<folder>/summary.json" (exit 301 when it cannot).
  void EndSet(int number, unsigned ions, double seconds, const std::vector<int>& projectiles,
              const Hist* histograms, const List<Atom>& atoms, const std::string& folder);
  // The summary as JSON text.
  std::string Json() const;

 private:
  struct Projectile {
    int atom = 0;
    std::string element;
    double realIons = 0.0;
    int virtualIons = 0;
    double backScatteredWeight = 0.0;
    ProfileSummary profile;
  };
  struct Set {
    int number = 0;
    unsigned ions = 0;
    double seconds = 0.0;
    std::vector<Projectile> projectiles;
  };
  std::string version_;
  std::string parameterFile_;
  uint32_t checksum_ = 0;
  int seeds_[2] = {0, 0};
  double backScattered_[11] = {};
  std::vector<Set> sets_;
};
