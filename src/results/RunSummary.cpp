/*
 * Builds the run's JSON summary. Start records the version, the parameter file name, the CRC-32 of
 * the parameter text and the seeds. AddIon adds back-scattered weight per species during a set.
 * EndSet condenses each projectile's histogram through SummariseProfile and rewrites summary.json
 * from every set so far. EndSet leaves the back-scattered tallies as they are, so BeginSet must
 * clear them before the next set.
 */
#include "results/RunSummary.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "results/PearsonIV.h"
#include "species/Atom.h"

namespace {

// Only bins 0..99 are searched for the peak and for the level crossings.
constexpr int kShownBins = 100;

// Atom numbers are 1-based: the walk counts entries and returns the symbol of entry number `atom`,
// one or two characters depending on whether the second is a terminator. A number beyond the list
// gives an empty text.
std::string ElementOf(const List<Atom>& atoms, int atom) {
  int n = 0;
  for (const Atom& a : atoms) {
    if (++n == atom) return a.Symbol[1] != 0 ? std::string(a.Symbol, 2) : std::string(a.Symbol, 1);
  }
  return "";
}

// null for a value JSON cannot hold (a set without weight has no moments).
nlohmann::json Number(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json();
}

}  // namespace

uint32_t Crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char c : bytes) {
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

ProfileSummary SummariseProfile(const Hist& h) {
  ProfileSummary s;
  const ProfileMoments m = Moments(h);
  // Depths are scaled by 0.1 to nm; skewness and kurtosis have no unit.
  s.meanRange = m.meanRange * 0.1;
  s.straggle = m.straggle * 0.1;
  s.skewness = m.skewness;
  s.kurtosis = m.kurtosis;

  // The concentrations of the profile file: bin k starts at k * M / 100.
  const double M = h.largestDepth;
  const double K = ConcentrationScale(h.dose, h.realIons, M);
  // Worked: a largest depth of 2000 gives a step of 2 nm, so a peak in bin 30 lies at 60 nm.
  const double step = M / 100 * 0.1;
  int peak = 0;
  // The strict comparison keeps the shallowest bin on a tie.
  for (int k = 1; k < kShownBins; ++k) {
    if (h.weightByDepth[k] > h.weightByDepth[peak]) peak = k;
  }
  s.peakDepth = peak * step;
  s.peakConcentration = K * h.weightByDepth[peak];
  // A level is passed for good where the deepest bin at or above it ends: a noisy tail may dip
  // below a level and rise again, and the depth users compare with is the last crossing.
  for (int level = 0; level < 3; ++level) {
    const double c = kSummaryLevels[level];
    // Written negated so that a NaN peak also skips the level, leaving depthBelow empty.
    if (!(s.peakConcentration >= c)) continue;
    int last = peak;
    for (int k = kShownBins - 1; k > peak; --k) {
      if (K * h.weightByDepth[k] >= c) {
        last = k;
        break;
      }
    }
    // The scale ends at the deepest ion: past the last bin there is nothing.
    const double here = K * h.weightByDepth[last];
    const double next = last + 1 < kShownBins ? K * h.weightByDepth[last + 1] : 0.0;
    // Here >= c > next always holds, because every bin deeper than `last` is below c, so the
    // fraction lies in [0, 1). With a step of 2 nm, last 40, here 3e17, next 5e16 and c 1e17, the
    // depth is (40 + 0.8) * 2 = 81.6 nm.
    s.depthBelow[level] = (last + (here - c) / (here - next)) * step;
  }
  return s;
}

void RunSummary::Start(const std::string& version, const std::string& parameterFile,
                       const std::string& parameterText, int seed1, int seed2) {
  version_ = version;
  parameterFile_ = parameterFile;
  checksum_ = Crc32(parameterText);
  seeds_[0] = seed1;
  seeds_[1] = seed2;
  sets_.clear();
  // Start also clears the tallies, so the first set needs no separate BeginSet.
  BeginSet();
}

void RunSummary::BeginSet() {
  for (double& w : backScattered_) w = 0.0;
}

void RunSummary::AddIon(int species, double weight, bool backScattered) {
  // Species outside 0..10 are ignored, which keeps the index inside the 11 tallies.
  if (backScattered && species >= 0 && species <= 10) backScattered_[species] += weight;
}

void RunSummary::EndSet(int number, unsigned ions, double seconds,
                        const std::vector<int>& projectiles, const Hist* histograms,
                        const List<Atom>& atoms, const std::string& folder) {
  Set set;
  set.number = number;
  set.ions = ions;
  set.seconds = seconds;
  for (const int p : projectiles) {
    // Entries outside 1..10 are skipped, since `histograms` is indexed directly by atom number.
    if (p < 1 || p > 10) continue;
    Projectile r;
    r.atom = p;
    r.element = ElementOf(atoms, p);
    r.realIons = histograms[p].realIons;
    r.virtualIons = histograms[p].VirtualIons();
    r.backScatteredWeight = backScattered_[p];
    r.profile = SummariseProfile(histograms[p]);
    set.projectiles.push_back(r);
  }
  sets_.push_back(set);
  const std::string file = folder + "/summary.json";
  // Every set so far is written again, so the file is complete after each set.
  if (!WriteFileAtomic(file, Json())) {
    Fail(ExitCode::kCannotCreate, "# Error: RunSummary, Can't create " + file + "\n");
  }
}

std::string RunSummary::Json() const {
  using nlohmann::json;
  char checksum[16];
  // Eight lower-case hex digits with leading zeros.
  std::snprintf(checksum, sizeof checksum, "%08x", checksum_);
  json sets = json::array();
  for (const Set& s : sets_) {
    json projectiles = json::array();
    for (const Projectile& p : s.projectiles) {
      json below = json::object();
      const char* names[3] = {"1e18", "1e17", "1e16"};
      for (int i = 0; i < 3; ++i) {
        below[names[i]] = p.profile.depthBelow[i] ? json(*p.profile.depthBelow[i]) : json();
      }
      projectiles.push_back({{"atom", p.atom},
                             {"element", p.element},
                             {"real_ions", Number(p.realIons)},
                             {"virtual_ions", p.virtualIons},
                             {"backscattered_weight", Number(p.backScatteredWeight)},
                             {"mean_range_nm", Number(p.profile.meanRange)},
                             {"straggle_nm", Number(p.profile.straggle)},
                             {"skewness", Number(p.profile.skewness)},
                             {"kurtosis", Number(p.profile.kurtosis)},
                             {"peak_depth_nm", Number(p.profile.peakDepth)},
                             {"peak_concentration_cm3", Number(p.profile.peakConcentration)},
                             {"depth_below_cm3_nm", below}});
    }
    // ions_per_second is null when no time was measured, which avoids a division by zero.
    sets.push_back({{"number", s.number},
                    {"ions", s.ions},
                    {"wall_time_s", Number(s.seconds)},
                    {"ions_per_second", s.seconds > 0.0 ? Number(s.ions / s.seconds) : json()},
                    {"projectiles", projectiles}});
  }
  const json summary = {{"program", "Vantorel"},
                        {"version", version_},
                        {"parameter_file", parameterFile_},
                        {"parameter_file_crc32", checksum},
                        {"seeds", {seeds_[0], seeds_[1]}},
                        {"implant_sets", sets}};
  // A name that is not valid UTF-8 is written with replacement characters rather than refused.
  return summary.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}
