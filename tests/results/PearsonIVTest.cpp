#include <gtest/gtest.h>

#include <cmath>

#include "ResultsTestSupport.h"
#include "results/PearsonIV.h"

namespace {

Hist Profile(const std::vector<std::pair<int, double>>& bins, double dose = 1e14) {
  Hist h;
  h.dose = dose;
  h.largestDepth = 1000.0;
  for (const auto& [k, w] : bins) {
    h.weightByDepth[k] += w;
    h.realIons += w;
  }
  return h;
}

TEST(PearsonIV, MomentsOfProfilesWithoutACurve) {
  const std::string dir = UseScratchOutput();
  struct Case {
    Hist h;
    const char* moments;  // Rp, σ, γ, β
  };
  const Case cases[] = {
      // Two equal spikes in the bins centred at 105 and 305 Å: the discriminant is σ² > 0.
      {Profile({{10, 1.0}, {30, 1.0}}),
       "205\n# Straggle   m2 = 100\n# Skewness   m3 = 0\n"
       "# Kurtosis   m4 = 1\n"},
      // All weight in one bin: σ = 0, γ and β are the raw moments.
      {Profile({{10, 3.0}}),
       "105\n# Straggle   m2 = 0\n# Skewness   m3 = 0\n# Kurtosis   m4 = 0\n"},
      // All weight in the first bin, centred at 5 Å.
      {Profile({{0, 2.0}}), "5\n# Straggle   m2 = 0\n# Skewness   m3 = 0\n# Kurtosis   m4 = 0\n"},
      // No weight at all.
      {Profile({}), "0\n# Straggle   m2 = 0\n# Skewness   m3 = 0\n# Kurtosis   m4 = 0\n"},
  };
  for (const Case& c : cases) {
    PearsonIV(ResultsFolder(), c.h, 4);
    EXPECT_EQ(ReadText(dir + "/PearsonIV_04.dat"), std::string("#  Pearson IV moments:\n"
                                                               "# Mean range m1 = ") +
                                                       c.moments +
                                                       "# Cannot generate a Pearson IV\n");
  }
}

TEST(PearsonIV, SkewedProfileGivesCurvesNormalisedToTheDose) {
  const std::string dir = UseScratchOutput();
  // Gaussian core at bin 30 with an exponential tail: skewness 0.40, kurtosis 4.95.
  std::vector<std::pair<int, double>> bins;
  for (int k = 0; k < 100; ++k) {
    double w = std::exp(-(k - 30) * (k - 30) / 72.0);
    if (k > 30) w += 0.1 * std::exp(-(k - 30) / 8.0);
    bins.push_back({k, w});
  }
  const double dose = 3e15;
  PearsonIV(ResultsFolder(), Profile(bins, dose), 1);

  const std::vector<std::string> lines = Lines(ReadText(dir + "/PearsonIV_01.dat"));
  ASSERT_EQ(lines.size(), 105u);
  EXPECT_EQ(lines[1], "# Mean range m1 = 309.041");
  EXPECT_EQ(lines[2], "# Straggle   m2 = 63.6848");
  EXPECT_EQ(lines[3], "# Skewness   m3 = 0.396038");
  EXPECT_EQ(lines[4], "# Kurtosis   m4 = 4.95297");
  double sumG = 0.0, sumP = 0.0, peakP = 0.0, depthAtPeakP = -1.0;
  for (int i = 0; i < 100; ++i) {
    const std::vector<double> v = Numbers(lines[5 + i]);
    ASSERT_EQ(v.size(), 3u) << lines[5 + i];
    EXPECT_DOUBLE_EQ(v[0], i * 1.0);  // nm
    ASSERT_TRUE(std::isfinite(v[1]) && std::isfinite(v[2]));
    sumG += v[1] * 10 * 1e-8;  // bins of 10 Å, in cm
    sumP += v[2] * 10 * 1e-8;
    if (v[2] > peakP) {
      peakP = v[2];
      depthAtPeakP = v[0];
    }
  }
  EXPECT_NEAR(sumG / dose, 1.0, 1e-5);
  EXPECT_NEAR(sumP / dose, 1.0, 1e-5);
  // The skewed curve peaks at the core, in front of the mean range.
  EXPECT_GE(depthAtPeakP, 28.0);
  EXPECT_LE(depthAtPeakP, 30.0);
  EXPECT_TRUE(AllFinite(ReadText(dir + "/PearsonIV_01.dat")));
}

// Weight outside the profile (back-scattered ions at negative depth, the deepest record in bin
// 100) counts in the real ions but not in the profile: the moments are those of the profile
// bins, and the curves carry the share of the dose that the profile shows.
TEST(PearsonIV, WeightOutsideTheProfileBinsIsLeftOut) {
  const std::string dir = UseScratchOutput();
  std::vector<std::pair<int, double>> bins;
  for (int k = 0; k < 100; ++k) {
    double w = std::exp(-(k - 30) * (k - 30) / 72.0);
    if (k > 30) w += 0.1 * std::exp(-(k - 30) / 8.0);
    bins.push_back({k, w});
  }
  Hist clean = Profile(bins, 1e15);
  PearsonIV(ResultsFolder(), clean, 1);
  const std::vector<std::string> expected = Lines(ReadText(dir + "/PearsonIV_01.dat"));

  Hist h = Profile(bins, 1e15);
  const double inBins = h.realIons;
  h.weightOutside = 0.3 * inBins;  // back-scattered
  h.weightByDepth[100] = 0.1 * inBins;
  h.realIons = 1.4 * inBins;
  PearsonIV(ResultsFolder(), h, 1);
  const std::vector<std::string> lines = Lines(ReadText(dir + "/PearsonIV_01.dat"));
  ASSERT_EQ(lines.size(), 105u);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(lines[i], expected[i]);
  EXPECT_EQ(lines[1], "# Mean range m1 = 309.041");
  double sum = 0.0;
  for (std::size_t i = 5; i < lines.size(); ++i) sum += Numbers(lines[i]).at(1) * 10 * 1e-8;
  EXPECT_NEAR(sum / 1e15, 1.0 / 1.4, 1e-5);
}

}  // namespace
