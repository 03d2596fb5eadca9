/*
 * Returns the grid points around an index for interpolation. The assert checks the range only in
 * builds without NDEBUG.
 */
#include "base/Indexes.h"

#include <bit>
#include <cassert>
#include <cstdint>

void EnergyBracket(int index, double& lo, double& hi) {
  assert(index >= 0 && index <= N_ENERGY - 1 && "Index>=0&&Index<=N_ENERGY-1");
  lo = EnergyGrid[index];
  hi = index + 1 < N_ENERGY ? EnergyGrid[index + 1] : lo;
}

void ImpactBracket(int index, double& lo, double& hi) {
  assert(index >= 0 && index <= N_S - 1 && "Index>=0&&Index<=N_S-1");
  lo = ImpactGrid[index];
  hi = index + 1 < N_S ? ImpactGrid[index + 1] : lo;
}
