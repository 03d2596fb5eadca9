#include <gtest/gtest.h>

#include "results/VarHst.h"

namespace {

VarHst Ramp(float upper) {
  VarHst h;
  for (int i = 0; i < kVarHstBins; ++i) h.bins[i] = static_cast<float>(i + 1);
  h.upper = upper;
  h.width = upper / kVarHstBins;
  return h;
}

TEST(VarHstRebin, DoublingTheRangeAveragesPairs) {
  VarHst h = Ramp(100.0f);
  h.bins[kVarHstBins] = 77.0f;  // beyond the 100th bin: contributes nothing
  ASSERT_EQ(h.Rebin(0.0, 200.0), 1);
  for (int j = 0; j < 50; ++j) EXPECT_FLOAT_EQ(h.bins[j], 2.0f * j + 1.5f) << j;
  for (int j = 50; j < kVarHstBins + 3; ++j) EXPECT_EQ(h.bins[j], 0.0f) << j;
  EXPECT_EQ(h.lower, 0.0f);
  EXPECT_EQ(h.upper, 200.0f);
  EXPECT_EQ(h.width, 2.0f);
}

TEST(VarHstRebin, OverlapWeightedAverage) {
  VarHst h = Ramp(100.0f);
  ASSERT_EQ(h.Rebin(0.0, 150.0), 1);
  // New bin 0 = [0, 1.5): all of old bin 0 (1) and half of old bin 1 (2).
  EXPECT_FLOAT_EQ(h.bins[0], (1.0f + 0.5f * 2.0f) / 1.5f);
  // New bin 1 = [1.5, 3): half of old bin 1 and all of old bin 2 (3).
  EXPECT_FLOAT_EQ(h.bins[1], (0.5f * 2.0f + 3.0f) / 1.5f);
  // New bin 66 = [99, 100.5): only old bin 99 (100) over 1 of 1.5.
  EXPECT_FLOAT_EQ(h.bins[66], 100.0f / 1.5f);
  EXPECT_EQ(h.bins[67], 0.0f);
}

TEST(VarHstRebin, NarrowerEqualOrEmptyRangesChangeNothing) {
  for (double b : {100.0, 50.0, 0.0, -10.0}) {
    VarHst h = Ramp(100.0f);
    EXPECT_EQ(h.Rebin(0.0, b), 0) << b;
    EXPECT_EQ(h.upper, 100.0f);
    EXPECT_EQ(h.bins[99], 100.0f);
  }
}

}  // namespace
