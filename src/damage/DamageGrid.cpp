#include "damage/DamageGrid.h"

#include <algorithm>
#include <cmath>

#include "results/VarHst.h"

static_assert(kDamageNx == kVarHstBins, "damage columns are rebinned as 100-bin histograms");

namespace {
// Lateral index trunc(u / width + 10) clamped to 0..20; NaN goes to 0.
int LateralCell(double u, double width, int n) {
  const double f = u / width + 10.0;
  if (!(f >= 0.0)) return 0;
  if (f >= n) return n - 1;
  return static_cast<int>(f);
}
}  // namespace

DamageGrid::DamageGrid(float background_)
    : cells(kDamageCells, background_), background(background_) {}

void DamageGrid::Fill(float value) {
  std::fill(cells.begin(), cells.end(), value);
}

void DamageGrid::SetLateral(double halfWidthY, double halfWidthZ, double cellY, double cellZ) {
  halfY = static_cast<float>(halfWidthY);
  halfZ = static_cast<float>(halfWidthZ);
  dy = static_cast<float>(cellY);
  dz = static_cast<float>(cellZ);
}

int DamageGrid::CellY(double y) const {
  return LateralCell(y, dy, kDamageNy);
}
int DamageGrid::CellZ(double z) const {
  return LateralCell(z, dz, kDamageNz);
}

DamageCell DamageGrid::Locate(const Vector& p) {
  DamageCell c;
  const double q = (p.x - lower) / dx;
  if (!(q >= 0.0) || !std::isfinite(q)) return c;  // in front of the surface, or no depth at all
  if (q >= kDamageNx) {
    Widen(lower, lower + static_cast<double>(dx) * (std::floor(q) + 1.0));
    c.ix = kDamageNx - 1;
  } else {
    c.ix = static_cast<int>(q);
  }
  c.iy = CellY(p.y);
  c.iz = CellZ(p.z);
  return c;
}

int DamageGrid::Widen(double a, double b) {
  const double c = (b - a) / kDamageNx;
  if (!(c > 0.0) || !(c > static_cast<double>(dx))) return 0;
  float column[kDamageNx];
  float rebinned[kDamageNx];
  for (int m = 0; m < kDamageColumns; ++m) {
    // Rebinning the departure from the background lets the cells beyond the old range keep it.
    for (int ix = 0; ix < kDamageNx; ++ix) column[ix] = cells[ix * kDamageColumns + m] - background;
    RebinColumn(column, lower, dx, rebinned, a, c);
    for (int ix = 0; ix < kDamageNx; ++ix)
      cells[ix * kDamageColumns + m] = rebinned[ix] + background;
  }
  lower = static_cast<float>(a);
  upper = static_cast<float>(b);
  dx = static_cast<float>(c);
  return 1;
}
