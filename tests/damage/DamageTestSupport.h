// Shared helpers of the damage tests: a scratch directory and a model set up with the
// parameter defaults (A 100 Å², KP 0.8, Rf 0.06, Ed 15 eV, Na 4.99e21 /cm³, windows 5.431 Å).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "TestScratch.h"
#include "damage/DamageModel.h"

inline constexpr double kNa = 4.99e21 * 1.0e-24;  // atoms/Å³

// Empty folder for the current test under the CTest scratch area.
inline std::string ScratchDir() {
  return FreshTestFolder("damage").string();
}

inline void InitializeDefaults(DamageModel& m, int level = 2, double winA = 5.431, int setIndex = 0,
                               const std::string& previous = "") {
  m.Initialize(1.0e13, 100.0, level, 0.06, 0.8, kNa, 0.15, 15.0, winA, winA, setIndex, previous);
}
