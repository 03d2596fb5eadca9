#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ResultsTestSupport.h"
#include "results/Hist.h"
#include "results/PearsonIV.h"
#include "results/RunSummary.h"
#include "species/Atom.h"

namespace {

// The histograms of the tests, one per atom number.
Hist g_histograms[11];

TEST(RunSummary, Crc32OfKnownTexts) {
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

// A profile with a known shape: weight 1 at the depths 100, 200, ... 1000 Å and weight 9 at
// 300 Å, on a 1000 Å scale.
Hist KnownProfile() {
  Hist h;
  h.Initialize(0, 1e10, 1e14);
  for (int i = 1; i <= 10; ++i) h.Add(100.0 * i, 1.0, 100.0 * i);
  h.Add(300.0, 8.0, 300.0);
  h.Build();
  return h;
}

TEST(RunSummary, ProfilePeakMomentsAndLevels) {
  const Hist h = KnownProfile();
  const ProfileSummary s = SummariseProfile(h);
  const ProfileMoments m = Moments(h);
  EXPECT_DOUBLE_EQ(s.meanRange, m.meanRange * 0.1);
  EXPECT_DOUBLE_EQ(s.straggle, m.straggle * 0.1);
  EXPECT_DOUBLE_EQ(s.skewness, m.skewness);
  EXPECT_DOUBLE_EQ(s.kurtosis, m.kurtosis);

  // Concentration of one bin: dose * 100 / (real ions * 1e-8 cm/Å * M), weight by weight.
  const double M = h.largestDepth;
  const double perWeight = 1e14 * 100 / (h.realIons * 1e-8 * M);
  int peak = 0;
  for (int k = 0; k < 100; ++k) {
    if (h.weightByDepth[k] > h.weightByDepth[peak]) peak = k;
  }
  EXPECT_NEAR(s.peakDepth, peak * M / 100 * 0.1, 1e-9);
  EXPECT_DOUBLE_EQ(h.weightByDepth[peak], 9.0);
  EXPECT_NEAR(s.peakConcentration, 9.0 * perWeight, 1e-6 * s.peakConcentration);
  // Bins 10, 20, ..., 90 hold weight 1 (the deepest record lies in bin 100, which is not
  // shown), the empty bins between them dip below every level: each level is left for good at
  // the end of bin 90, interpolated linearly towards the empty bin 91.
  for (int level = 0; level < 3; ++level) {
    const double c = kSummaryLevels[level];
    ASSERT_GT(perWeight, c);
    ASSERT_TRUE(s.depthBelow[level]) << c;
    const double expected = (90 + (perWeight - c) / perWeight) * M / 1000;
    EXPECT_NEAR(*s.depthBelow[level], expected, 1e-9 * expected) << c;
  }
  // A profile still above a level in its last bin falls to nothing past the deepest ion.
  Hist flat;
  flat.Initialize(0, 1e10, 1e14);
  for (int i = 0; i < 100; ++i) flat.Add(10.0 * i + 5.0, 1.0, 0.0);
  flat.Add(1000.0, 1.0, 0.0);
  flat.Build();
  const ProfileSummary f = SummariseProfile(flat);
  const double each = f.peakConcentration;
  ASSERT_GT(each, 1e18);
  for (int level = 0; level < 3; ++level) {
    ASSERT_TRUE(f.depthBelow[level]);
    // Bins of M / 100 Å, in nm.
    const double expected = (99 + (each - kSummaryLevels[level]) / each) * flat.largestDepth / 1000;
    EXPECT_NEAR(*f.depthBelow[level], expected, 1e-9 * expected);
  }
  // A profile that never reaches a level has no depth for it.
  Hist low = KnownProfile();
  low.dose = 1e8;  // the same shape with a peak far below 1e16 at/cm³
  const ProfileSummary l = SummariseProfile(low);
  ASSERT_LT(l.peakConcentration, 1e16);
  for (int level = 0; level < 3; ++level) EXPECT_FALSE(l.depthBelow[level]);
}

TEST(RunSummary, JsonParsesAndHoldsEverySet) {
  const std::string dir = UseScratchOutput();
  List<Atom> atoms;
  atoms.Add(Atom("B", 11.0, 5, 519.0));
  atoms.Add(Atom("Si", 28.086, 14, 519.0));
  g_histograms[1] = KnownProfile();
  RunSummary summary;
  summary.Start("1.2.3", "run\xff.in", "ENERGY 1000\n", 12, 34);
  summary.AddIon(1, 0.5, true);
  summary.AddIon(1, 0.25, false);
  summary.AddIon(1, 0.125, true);
  summary.EndSet(1, 11, 2.0, {1}, g_histograms, atoms, dir);
  summary.BeginSet();
  summary.EndSet(2, 11, 0.0, {1}, g_histograms, atoms, dir);

  std::ifstream in(dir + "/summary.json");
  const nlohmann::json j = nlohmann::json::parse(in);
  EXPECT_EQ(j["version"], "1.2.3");
  EXPECT_EQ(j["parameter_file_crc32"], "9637a03e") << "CRC-32 of the parameter text";
  EXPECT_EQ(j["seeds"], nlohmann::json({12, 34}));
  ASSERT_EQ(j["implant_sets"].size(), 2u);
  const nlohmann::json& first = j["implant_sets"][0];
  EXPECT_EQ(first["ions"], 11);
  EXPECT_DOUBLE_EQ(first["ions_per_second"].get<double>(), 5.5);
  const nlohmann::json& boron = first["projectiles"][0];
  EXPECT_EQ(boron["element"], "B");
  EXPECT_DOUBLE_EQ(boron["backscattered_weight"].get<double>(), 0.625);
  EXPECT_DOUBLE_EQ(boron["real_ions"].get<double>(), 18.0);
  EXPECT_EQ(boron["virtual_ions"], 11);
  EXPECT_DOUBLE_EQ(boron["mean_range_nm"].get<double>(),
                   SummariseProfile(g_histograms[1]).meanRange);
  // The tallies start again with each set; a set of no measurable time has no rate.
  const nlohmann::json& second = j["implant_sets"][1];
  EXPECT_DOUBLE_EQ(second["projectiles"][0]["backscattered_weight"].get<double>(), 0.0);
  EXPECT_TRUE(second["ions_per_second"].is_null());
}

}  // namespace
