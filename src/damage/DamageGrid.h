// Three-dimensional damage grid: 100 depth cells by 21 x 21 lateral cells of float values, whose
// depth range can be widened on demand like the one-dimensional variable-width histogram (each
// lateral column is rebinned along depth).
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "base/Vector.h"

inline constexpr int kDamageNx = 100;                            // depth cells
inline constexpr int kDamageNy = 21;                             // lateral cells along y
inline constexpr int kDamageNz = 21;                             // lateral cells along z
inline constexpr int kDamageColumns = kDamageNy * kDamageNz;     // 441 lateral columns
inline constexpr int kDamageCells = kDamageNx * kDamageColumns;  // 44100

// A cell of a grid; ix is -1 when the point lies in front of the surface (no cell).
struct DamageCell {
  int ix = -1;
  int iy = 0;
  int iz = 0;
};

// Depth range of a grid: [lower, upper] in cells of width dx (Å).
struct DepthRange {
  float lower = 0.0f;
  float upper = 0.0f;
  float dx = 0.0f;
  // The same bits (a range is copied, never computed anew, when two are meant to agree).
  bool operator==(const DepthRange& o) const {
    return std::bit_cast<uint32_t>(lower) == std::bit_cast<uint32_t>(o.lower) &&
           std::bit_cast<uint32_t>(upper) == std::bit_cast<uint32_t>(o.upper) &&
           std::bit_cast<uint32_t>(dx) == std::bit_cast<uint32_t>(o.dx);
  }
};

struct DamageGrid {
  // Cell values, [ix][iy][iz] with iz fastest.
  std::vector<float> cells;
  // Geometry, Å: depth range [lower, upper] in cells of width dx; lateral half-widths and cell
  // widths along y and z. A new grid covers [0, 1000] with dx 10; the lateral sizes are set by
  // the damage model.
  float lower = 0.0f;
  float upper = 1000.0f;
  float dx = 10.0f;
  float halfY = 0.0f;
  float halfZ = 0.0f;
  float dy = 0.0f;
  float dz = 0.0f;
  // Value that the grid holds where nothing has happened (0 for densities, 1 for survival
  // shares). Depth cells that a widening adds beyond the old range receive it.
  float background = 0.0f;

  explicit DamageGrid(float background = 0.0f);

  static constexpr int Index(int ix, int iy, int iz) {
    return ix * kDamageColumns + iy * kDamageNz + iz;
  }
  float& At(int ix, int iy, int iz) { return cells[Index(ix, iy, iz)]; }
  float At(int ix, int iy, int iz) const { return cells[Index(ix, iy, iz)]; }
  float& At(const DamageCell& c) { return cells[Index(c.ix, c.iy, c.iz)]; }
  float At(const DamageCell& c) const { return cells[Index(c.ix, c.iy, c.iz)]; }

  void Fill(float value);
  // Sets the cells of depths first..last of the lateral column m to the background.
  void ClearColumn(int m, int first = 0, int last = kDamageNx - 1);

  DepthRange Range() const { return {lower, upper, dx}; }
  // Takes another depth range without rebinning: for a grid that holds only its background.
  void SetRange(const DepthRange& r) {
    lower = r.lower;
    upper = r.upper;
    dx = r.dx;
  }
  void SetLateral(double halfWidthY, double halfWidthZ, double cellY, double cellZ);

  // Lateral cell of a coordinate: trunc(y / dy + 10) inside the map, wrapped periodically with
  // the map's width of 21 cells outside it.
  int CellY(double y) const { return LateralCell(y, dy, kDamageNy); }
  int CellZ(double z) const { return LateralCell(z, dz, kDamageNz); }

  // Cell of a point (x depth, y and z lateral). A point deeper than the range first widens the
  // grid to [lower, dx * (ix + 1)] and lands in depth cell 99; a point in front of the surface
  // (or a non-finite depth) gives ix = -1 and changes nothing.
  // `live`, when given, lists the lateral columns that may differ from the background (the only
  // ones a widening has to rebin).
  DamageCell Locate(const Vector& p, const std::vector<int>* live = nullptr);
  // The same for a point that `other` has just located as `cell`: when both grids share their
  // lateral cell widths the lateral indices are taken from `cell` instead of being found again.
  DamageCell LocateBeside(const Vector& p, const DamageGrid& other, const DamageCell& cell,
                          const std::vector<int>* live = nullptr);

  // Widens the depth range to [a, b]: every lateral column is rebinned to the new width
  // (b - a)/100 with overlap-weighted averages. Returns 1 when rebinned, 0 when the new width,
  // rounded to a float, is not larger than the present one (nothing changes then).
  int Widen(double a, double b, const std::vector<int>* live = nullptr);

 private:
  // Lateral index floor(u / width + 10), wrapped periodically into 0..n-1: the implanted area is
  // laterally uniform, so the map is one period of it and nothing is piled up at its edges.
  // NaN goes to 0. Inside the map the floor and the wrap leave the truncation.
  static int LateralCell(double u, double width, int n) {
    const double f = u / width + 10.0;
    if (f >= 0.0 && f < n) return static_cast<int>(f);
    return WrapLateral(f, n);
  }
  // The same for f = u / width + 10 outside [0, n).
  static int WrapLateral(double f, int n);
  // Depth cell of x (-1 in front of the surface or for a non-finite depth), widening first when
  // x lies beyond the range.
  int DepthCell(double x, const std::vector<int>* live);
};
