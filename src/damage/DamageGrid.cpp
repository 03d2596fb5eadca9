#include "damage/DamageGrid.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

#include "results/VarHst.h"

static_assert(kDamageNx == kVarHstBins, "damage columns are rebinned as 100-bin histograms");

int DamageGrid::WrapLateral(double f, int n) {
  if (std::fabs(f) < 1e9) {
    // The floor in 32-bit integers, then the wrap: the same as below, without the library call.
    int i = static_cast<int>(f);
    i -= i > f ? 1 : 0;
    i %= n;
    return i < 0 ? i + n : i;
  }
  if (!(std::fabs(f) < 1e15)) {
    if (!std::isfinite(f)) return 0;
    f = std::fmod(f, n);
  }
  long i = static_cast<long>(std::floor(f)) % n;
  if (i < 0) i += n;
  return static_cast<int>(i);
}

DamageGrid::DamageGrid(float background_)
    : cells(kDamageCells, background_), background(background_) {}

void DamageGrid::Fill(float value) {
  std::fill(cells.begin(), cells.end(), value);
}

void DamageGrid::ClearColumn(int m, int first, int last) {
  for (int ix = first; ix <= last; ++ix) cells[ix * kDamageColumns + m] = background;
}

void DamageGrid::SetLateral(double halfWidthY, double halfWidthZ, double cellY, double cellZ) {
  halfY = static_cast<float>(halfWidthY);
  halfZ = static_cast<float>(halfWidthZ);
  dy = static_cast<float>(cellY);
  dz = static_cast<float>(cellZ);
}

int DamageGrid::DepthCell(double x, const std::vector<int>* live) {
  const double q = (x - lower) / dx;
  if (!(q >= 0.0) || !std::isfinite(q)) return -1;  // in front of the surface, or no depth at all
  if (q >= kDamageNx) {
    Widen(lower, lower + static_cast<double>(dx) * (std::floor(q) + 1.0), live);
    return kDamageNx - 1;
  }
  return static_cast<int>(q);
}

DamageCell DamageGrid::Locate(const Vector& p, const std::vector<int>* live) {
  DamageCell c;
  c.ix = DepthCell(p.x, live);
  if (c.ix < 0) return c;
  c.iy = CellY(p.y);
  c.iz = CellZ(p.z);
  return c;
}

DamageCell DamageGrid::LocateBeside(const Vector& p, const DamageGrid& other,
                                    const DamageCell& cell, const std::vector<int>* live) {
  if (cell.ix < 0 || std::bit_cast<uint32_t>(dy) != std::bit_cast<uint32_t>(other.dy) ||
      std::bit_cast<uint32_t>(dz) != std::bit_cast<uint32_t>(other.dz)) {
    return Locate(p, live);
  }
  DamageCell c;
  c.ix = DepthCell(p.x, live);
  if (c.ix < 0) return c;
  c.iy = cell.iy;
  c.iz = cell.iz;
  return c;
}

int DamageGrid::Widen(double a, double b, const std::vector<int>* live) {
  const double c = (b - a) / kDamageNx;
  // The width is kept as a float: a range whose width rounds to the present one is no wider.
  // (The end of every ion asks the accumulated map for the ion grids' range, whose upper / 100
  // usually lies a little above the float width both already share; rebinning to it would cost a
  // whole-map rebin per ion and creep the content deeper each time.)
  if (!(c > 0.0) || !(static_cast<float>(c) > dx)) return 0;
  float column[kDamageNx];
  float rebinned[kDamageNx];
  // Every column is rebinned between the same two ranges: their overlaps are worked out once,
  // at the first column that holds anything.
  std::optional<RebinPlan> plan;
  const auto rebin = [&](int m) {
    // Rebinning the departure from the background lets the cells beyond the old range keep it.
    bool flat = true;
    for (int ix = 0; ix < kDamageNx; ++ix) {
      column[ix] = cells[ix * kDamageColumns + m] - background;
      flat = flat && std::bit_cast<uint32_t>(column[ix]) == 0u;  // +0 exactly
    }
    // A column that holds only the background rebins to itself: most columns of a grid are
    // untouched by the ion.
    if (flat) return;
    if (!plan) plan.emplace(lower, dx, a, c);
    plan->Apply(column, rebinned);
    for (int ix = 0; ix < kDamageNx; ++ix)
      cells[ix * kDamageColumns + m] = rebinned[ix] + background;
  };
  if (live != nullptr) {
    for (const int m : *live) rebin(m);
  } else {
    for (int m = 0; m < kDamageColumns; ++m) rebin(m);
  }
  lower = static_cast<float>(a);
  upper = static_cast<float>(b);
  dx = static_cast<float>(c);
  return 1;
}
