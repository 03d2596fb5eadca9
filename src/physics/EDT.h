// Three-dimensional electron density of one lattice-parameter box, periodic, read with
// trilinear interpolation.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/LargePages.h"
#include "base/Vector.h"
#include "base/WideLanes.h"

// std::trunc without the C library's rounding-mode sequence: below 2^52 in magnitude through a
// 64-bit integer with the sign put back (so that (-1, 0) and -0 give -0, as trunc does); from
// 2^52 on every double is whole, and that, infinities and NaN come back as they are.
inline double TruncateToWhole(double x) {
  if (!(std::fabs(x) < 4503599627370496.0)) return x;
  return std::copysign(static_cast<double>(static_cast<int64_t>(x)), x);
}

class EDT {
 public:
  using Grid = std::vector<double, Uninitialised<double>>;

 private:
  // A binary table file as read: its header and values in place when its length fits the
  // header and a whole number of values, else all its bytes in `whole`.
  struct BinaryFile {
    std::string header;
    Grid values;
    std::string whole;
    bool split = false;
    // The checksum of the file's bytes, when it was taken with them (zero otherwise).
    bool summed = false;
    uint64_t checksum = 0;
    size_t Size() const {
      return split ? header.size() + values.size() * sizeof(double) : whole.size();
    }
  };

 public:
  // Size of the text header that opens a binary table.
  static constexpr int kHeaderSize = 301;
  // Largest number of grid values a table may hold (its byte count must fit in 32 bits).
  static constexpr long long kMaxValues = (1LL << 28) - 1;

  // What a layer expects of its density table.
  struct Expectation {
    std::string buildInputs;   // stamp inputs of the table this layer builds (Crystal::IadsInputs)
    bool programNamed = true;  // the table carries the program's own name for the composition
    double edges[3] = {};      // the lattice cell edges, Å: the box of any table for the layer
  };

  // 0 when a table (binary, else text) was read; 1 when neither file exists. A binary table
  // whose header does not parse, whose length differs from what its header announces, whose
  // stamp does not match its bytes or that holds a non-finite or negative value is not
  // trusted: the text form is read instead, or 1 is returned so that the caller rebuilds it.
  // A text table with such values is refused (exit 2).
  int ReadTable3D(const std::string& name, int writeBinary);
  // The same for a layer. A text table is the user's: the binary form is used only when its
  // stamp shows it was made from that very text, else it is made again from it. Without a text
  // table, a binary table stamped for other inputs or damaged is rebuilt (1), and one without a
  // stamp is rebuilt when it carries the program's name. A table the program cannot rebuild (a
  // text table, a binary one made from a text table or one without stamp under a name the user
  // chose) is refused with exit 2 when it is damaged or its box is not the cell, and never
  // overwritten.
  // An unstamped table under the program's name is set aside as "<table>.unstamped"; once the
  // rebuilt table is saved (with its stamp) the old one is removed when its values are the same
  // and kept, with a warning, when they differ.
  int ReadTable3D(const std::string& name, int writeBinary, const Expectation& expectation);

  // The bytes of a layer's binary table and their checksum, read ahead of its ReadTable3D (on
  // another thread while the layers before it load). Nothing is printed and nothing is judged:
  // ReadTable3D takes the bytes in place of reading the file and checks them as it would the
  // file's, so it says and does the same. Only valid while nothing writes the file in between.
  class ReadAhead {
   public:
    explicit ReadAhead(const std::string& name);
    const std::string& BinaryPath() const { return binaryPath_; }

   private:
    friend class EDT;
    std::string binaryPath_;
    bool opened_ = false;
    BinaryFile file_;
  };
  int ReadTable3D(const std::string& name, int writeBinary, const Expectation& expectation,
                  ReadAhead* ahead);
  void Allocate(double l1, double l2, double l3, int n1, int n2, int n3);
  void Set(int i, int j, int k, double rho) {
    values_[(static_cast<size_t>(i) * n2_ + j) * n3_ + k] = rho;
  }
  double Get(int i, int j, int k) const {
    return values_[(static_cast<size_t>(i) * n2_ + j) * n3_ + k];
  }
  // Writes path + ".lit" (".big" on big-endian hosts) and, when `stampInputs` is given, its
  // stamp. A path too long for the header is refused.
  void SaveBinTable3D(const std::string& path, const std::string& stampInputs = "");
  // Where a position falls in the grid: the lower corner of its cell and the fractions of the
  // way to the upper corner along each axis.
  struct Cell {
    const double* corner = nullptr;  // null when no table is held
    double fx = 0.0, fy = 0.0, fz = 0.0;
  };
  Cell Locate(double x, double y, double z) const {
    Cell cell;
    if (values_.empty()) return cell;
    int i, j, k;
    cell.fx = axes_[0].Fraction(x, i);
    cell.fy = axes_[1].Fraction(y, j);
    cell.fz = axes_[2].Fraction(z, k);
    cell.corner = values_.data() + i * strideX_ + j * strideY_ + k;
    return cell;
  }
  Cell Locate(const Vector& p) const { return Locate(p.x, p.y, p.z); }
  // The cells of the n points (n <= kMaxEach), each exactly what Locate gives: the same
  // operations on two points at a time, axis by axis, the truncation through 32-bit integers (a
  // coordinate beyond 2^31 cell lengths from the box takes Locate itself).
  static constexpr int kMaxEach = 32;
  void LocateEach(const Vector* points, int n, Cell* cells) const;
  // LocateEach four points at a time (AVX2), the same operations in each lane; false, with the
  // cells unset, when a truncation falls outside the 32-bit integers.
  bool LocateEachWide(const Vector* points, int n, Cell* cells) const;
  // LocateEach takes LocateEachWide where the processor has AVX2 (the default), or not (off, or
  // no AVX2): the same cells either way.
  void UseWideLanes(bool on) { wide_ = on && wide_lanes::Available(); }
  bool WideLanes() const { return wide_; }
  // The cells of the n points p, p + step, p + 2·step, ...: what Locate gives at each, with the
  // grid coordinate along each axis carried from one point to the next in fixed point (32
  // fraction bits: one integer addition and a wrap at the period) instead of reduced into the
  // box again. Each carried coordinate stays within n·2^-32 grid steps of Locate's; a point
  // that close to a period face may be read on the other face.
  void LocateAlong(const Vector& p, const Vector& step, int n, Cell* cells) const {
    constexpr double kOne = 4294967296.0;  // 2^32
    const double start[3] = {p.x, p.y, p.z};
    const double delta[3] = {step.x, step.y, step.z};
    int64_t t[3], dt[3], period[3];
    bool carried = !values_.empty();
    for (int a = 0; a < 3 && carried; ++a) {
      const double points = 2.0 * axes_[a].halfPoints;
      const double d = delta[a] * axes_[a].scale;
      // The wrap below takes off at most one period per point.
      carried = std::fabs(d) < points && points < 2147483648.0;
      if (!carried) break;
      period[a] = static_cast<int64_t>(points) << 32;
      dt[a] = static_cast<int64_t>(d * kOne);  // within one unit
      t[a] = static_cast<int64_t>(axes_[a].Coordinate(start[a]) * kOne);
      t[a] = t[a] >= period[a] ? t[a] - period[a] : (t[a] < 0 ? t[a] + period[a] : t[a]);
    }
    if (!carried) {
      Vector q = p;
      for (int k = 0; k < n; ++k, q += step) cells[k] = Locate(q);
      return;
    }
    Carried x{t[0], dt[0], period[0], axes_[0].last};
    Carried y{t[1], dt[1], period[1], axes_[1].last};
    Carried z{t[2], dt[2], period[2], axes_[2].last};
    for (int k = 0; k < n; ++k) {
      const int64_t i = x.Next(cells[k].fx);
      const int64_t j = y.Next(cells[k].fy);
      const int64_t l = z.Next(cells[k].fz);
      cells[k].corner = values_.data() + i * strideX_ + j * strideY_ + l;
    }
  }
  // Locate's cell of p with fewer operations, for the per-ion random streams: the grid
  // coordinate p·n/L + n/2 is split into its whole part, brought into [0, n) by whole periods in
  // integer arithmetic, and its fraction, without reducing p into the box first. The fractions
  // are Locate's up to the rounding of the scaled coordinate (|p|/L · 2^-50 grid steps); a
  // point that close to a cell face may be read in the neighbouring cell, and a point within a
  // few ulps below the lower face of a period in the last cell's extrapolation instead of at the
  // first grid point. Coordinates beyond 2^50 grid steps are left to Locate.
  [[gnu::always_inline]] Cell LocateDirect(const Vector& p) const {
    Cell cell;
    if (values_.empty()) return cell;
    int64_t i, j, k;
    if (!axes_[0].Split(p.x, i, cell.fx) || !axes_[1].Split(p.y, j, cell.fy) ||
        !axes_[2].Split(p.z, k, cell.fz)) {
      return Locate(p);
    }
    cell.corner = values_.data() + i * strideX_ + j * strideY_ + k;
    return cell;
  }
  // Asks for the cache lines of a cell's corners ahead of Interpolate. Always inlined: a function
  // whose only effect is a prefetch counts as having none, and the compiler drops its calls.
  [[gnu::always_inline]] void Prefetch(const Cell& cell) const {
    if (cell.corner == nullptr) return;
    __builtin_prefetch(cell.corner);
    __builtin_prefetch(cell.corner + strideY_);
    __builtin_prefetch(cell.corner + strideX_);
    __builtin_prefetch(cell.corner + strideX_ + strideY_);
  }
  // Trilinear interpolation in a cell. Corners at or below the floor (holes of the table) take
  // the largest corner value; the result is never below 1e-10.
  double Interpolate(const Cell& cell) const {
    if (cell.corner == nullptr) return kDensityFloor;
    return TrilinearLanes(cell.corner, cell);
  }
  // Interpolate of each of the n cells, four cells at a time (AVX2) where the processor has it
  // and the wide lanes are on: the same operations in each lane, the same values.
  void InterpolateEach(const Cell* cells, int n, double* rho) const {
#if VANTOREL_WIDE
    if (wide_) {
      InterpolateEachWide(cells, n, rho);
      return;
    }
#endif
    for (int k = 0; k < n; ++k) rho[k] = Interpolate(cells[k]);
  }
  void InterpolateEachWide(const Cell* cells, int n, double* rho) const;

  // A compact copy of the grid for the per-ion random streams (whose results are other samples
  // anyway), read in place of the table through PrefetchCompact and InterpolateCompact. Holes
  // stay holes. When the values above the floor lie within 32 octaves of the power of two at or
  // below the smallest (a crystal's span about 19), every grid point keeps its value as a 16-bit
  // float with an 11-bit mantissa and the table's own exponent range, within 2^-12 + 2^-24
  // (relative) of the table's: a quarter of the table's memory (2.8 MB for a 112³ grid), small
  // enough to stay in the shared cache while other work of the step, and other processes, use
  // it. Otherwise it is a plain single-precision copy, within the float rounding. Off frees it.
  void KeepCompactCopy(bool on);
  bool HasCompactCopy() const {
    return !compact_.empty() || !codes_.empty();
  }
  // Bits per value of the compact copy: 16, 32 (single precision) or 0 (none).
  int CompactBits() const {
    return !codes_.empty() ? 16 : (compact_.empty() ? 0 : 32);
  }
  // The largest relative difference between a value of the 16-bit copy and the table's.
  static constexpr double kEdgeRounding = 1.0 / 4096 + 1.0 / 16777216;
  // The same as Prefetch and Interpolate, read from the compact copy (which must be held).
  [[gnu::always_inline]] void PrefetchCompact(const Cell& cell) const {
    if (cell.corner == nullptr) return;
    const size_t at = static_cast<size_t>(cell.corner - values_.data());
    if (!codes_.empty()) {
      const uint16_t* c = codes_.data() + at;
      __builtin_prefetch(c);
      __builtin_prefetch(c + strideY_);
      __builtin_prefetch(c + strideX_);
      __builtin_prefetch(c + strideX_ + strideY_);
      return;
    }
    const float* v = compact_.data() + at;
    __builtin_prefetch(v);
    __builtin_prefetch(v + strideY_);
    __builtin_prefetch(v + strideX_);
    __builtin_prefetch(v + strideX_ + strideY_);
  }
  [[gnu::always_inline]] double InterpolateCompact(const Cell& cell) const {
    if (cell.corner == nullptr) return kDensityFloor;
    const size_t at = static_cast<size_t>(cell.corner - values_.data());
    if (!codes_.empty()) {
      const uint16_t* p = codes_.data() + at;
#if defined(__SSE2__)
      return CompactLanes(p, cell);
#else
      return CompactCorners(p, cell);
#endif
    }
    return Trilinear(compact_.data() + at, cell);
  }
  // InterpolateCompact of the 16-bit copy without the lanes (which must give the same bits).
  double InterpolateCompactNarrow(const Cell& cell) const {
    if (cell.corner == nullptr || codes_.empty()) return InterpolateCompact(cell);
    return CompactCorners(codes_.data() + (cell.corner - values_.data()), cell);
  }
  // ρ in electrons/Å³ at a position relative to the lattice origin; never below 1e-10.
  double Density(double x, double y, double z) const {
    return Interpolate(Locate(x, y, z));
  }
  double Density(const Vector& p) const {
    return Density(p.x, p.y, p.z);
  }

  bool Empty() const {
    return values_.empty();
  }
  int N1() const {
    return n1_;
  }
  int N2() const {
    return n2_;
  }
  int N3() const {
    return n3_;
  }
  double L1() const {
    return l1_;
  }
  double L2() const {
    return l2_;
  }
  double L3() const {
    return l3_;
  }
  std::vector<double> Values() const {
    return {values_.begin(), values_.end()};
  }

  // ".lit" on little-endian hosts, ".big" on big-endian ones.
  static const char* BinarySuffix();
  // The header text (without its zero byte) of a binary table written at `binaryPath`.
  static std::string HeaderText(const std::string& binaryPath, double l1, int n1, double l2, int n2,
                                double l3, int n3);
  // True when that text, its zero byte and the closing newline fit in the header.
  static bool HeaderFits(const std::string& binaryPath, double l1, int n1, double l2, int n2,
                         double l3, int n3);

 private:
  // False when the file cannot be opened.
  static bool ReadBinaryFile(const std::string& path, BinaryFile& file);
  // Empty text when the binary file (its bytes given) was taken; otherwise why it is not
  // trusted. With a stamp, `inputs` must match it (any inputs when null).
  // Takes the values of `file` when it is trusted.
  std::string ReadBinary(const std::string& binaryPath, BinaryFile& file,
                         const std::string* inputs);
  // Sets the box and grid and sizes the values, left unset.
  void Resize(double l1, double l2, double l3, int n1, int n2, int n3);
  // Reads the text form from its bytes; refuses (exit 2) what cannot be a density table.
  void ReadText(const std::string& textPath, const std::string& text);
  // Removes or keeps the table set aside by ReadTable3D once the new one is at binaryPath.
  void SettleSetAside(const std::string& binaryPath);
  // Empty when every value is finite and not negative; otherwise the first that is not.
  std::string ValueProblem() const;
  // Empty when the box is the cell of `edges`.
  std::string BoxProblem(const double edges[3]) const;

  static constexpr double kDensityFloor = 1e-10;
  template <class T>
  double Trilinear(const T* v, const Cell& cell) const {
    const size_t sy = strideY_, sx = strideX_;
    return Corners(v[0], v[1], v[sy], v[sy + 1], v[sx], v[sx + 1], v[sx + sy], v[sx + sy + 1],
                   cell);
  }
  // Trilinear on the table itself with the two corners of each z edge (adjacent in the table) in
  // two lanes: Blend's operations on each value, in its order.
  double TrilinearLanes(const double* v, const Cell& cell) const;
  // Trilinear on the 16-bit copy from the cell's first code `p`.
  double CompactCorners(const uint16_t* p, const Cell& cell) const {
    // The corners c<dx><dy><dz> in the order of Corners.
    const size_t sy = strideY_, sx = strideX_;
    const uint16_t c[8] = {p[0],  p[1],      p[sy],      p[sy + 1],
                           p[sx], p[sx + 1], p[sx + sy], p[sx + sy + 1]};
    // Without a hole (a zero code) among the eight, no corner needs the largest value in its
    // place: the plain trilinear interpolation gives the same.
    bool hole = false;
    for (const uint16_t code : c) hole |= code == 0;
    if (hole) {
      float f[8];
      for (int m = 0; m < 8; ++m) f[m] = Unpack(c[m]);
      return Corners(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], cell);
    }
    double v[8];
    for (int m = 0; m < 8; ++m) {
      v[m] = std::bit_cast<float>((static_cast<uint32_t>(c[m]) << 12) + codeBase_);
    }
    return Blend(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], cell);
  }
#if defined(__SSE2__)
  // CompactCorners with the eight codes checked for a hole at once and unpacked four at a time
  // (exact integer steps and float-to-double conversions), then blended as TrilinearLanes
  // blends; a cell with a hole is left to CompactCorners.
  double CompactLanes(const uint16_t* p, const Cell& cell) const;
  // Blend of the z-edge pairs (c000, c001), (c010, c011), (c100, c101), (c110, c111).
  [[gnu::always_inline]] static double BlendLanes(__m128d x0y0, __m128d x0y1, __m128d x1y0,
                                                  __m128d x1y1, const Cell& cell);
#endif
  // Trilinear interpolation between the corner values c<dx><dy><dz>.
  [[gnu::always_inline]] static double Corners(double c000, double c001, double c010, double c011,
                                               double c100, double c101, double c110, double c111,
                                               const Cell& cell) {
    // Mostly no corner is a hole, and then none is replaced.
    if (c000 > kDensityFloor && c001 > kDensityFloor && c010 > kDensityFloor &&
        c011 > kDensityFloor && c100 > kDensityFloor && c101 > kDensityFloor &&
        c110 > kDensityFloor && c111 > kDensityFloor) {
      return Blend(c000, c001, c010, c011, c100, c101, c110, c111, cell);
    }
    const double largest = Larger(Larger(Larger(c000, c001), Larger(c010, c011)),
                                  Larger(Larger(c100, c101), Larger(c110, c111)));
    c000 = c000 <= kDensityFloor ? largest : c000;
    c001 = c001 <= kDensityFloor ? largest : c001;
    c010 = c010 <= kDensityFloor ? largest : c010;
    c011 = c011 <= kDensityFloor ? largest : c011;
    c100 = c100 <= kDensityFloor ? largest : c100;
    c101 = c101 <= kDensityFloor ? largest : c101;
    c110 = c110 <= kDensityFloor ? largest : c110;
    c111 = c111 <= kDensityFloor ? largest : c111;
    return Blend(c000, c001, c010, c011, c100, c101, c110, c111, cell);
  }
  // The same for corners above the floor.
  static double Blend(double c000, double c001, double c010, double c011, double c100, double c101,
                      double c110, double c111, const Cell& cell) {
    const double fx = cell.fx, fy = cell.fy, fz = cell.fz;
    // Along x on the four edges, then y, then z.
    const double e00 = c000 * (1.0 - fx) + c100 * fx;
    const double e10 = c010 * (1.0 - fx) + c110 * fx;
    const double e01 = c001 * (1.0 - fx) + c101 * fx;
    const double e11 = c011 * (1.0 - fx) + c111 * fx;
    const double f0 = e00 * (1.0 - fy) + e10 * fy;
    const double f1 = e01 * (1.0 - fy) + e11 * fy;
    const double rho = f0 * (1.0 - fz) + f1 * fz;
    return rho > 0.0 ? rho : kDensityFloor;
  }

  // A 16-bit value of the compact copy: the float whose bits are code·2^12 + codeBase_, the
  // hole (0) for code 0.
  float Unpack(uint16_t code) const {
    const uint32_t keep = code != 0 ? 0xFFFFFFFFu : 0u;  // without a branch: vectorisable
    return std::bit_cast<float>(((static_cast<uint32_t>(code) << 12) + codeBase_) & keep);
  }
  // The 16-bit copy of the table, when its range allows; false (nothing built) otherwise.
  bool BuildCodes();

  // std::max on values, so that it compiles to a max instruction instead of a branch.
  static double Larger(double a, double b) {
    return a < b ? b : a;
  }

  // A grid coordinate of LocateAlong in fixed point (32 fraction bits) in [0, period), and its
  // increment from one point to the next.
  struct Carried {
    int64_t t, dt, period, last;
    // The lower cell index and the fraction of the present point, then on to the next point.
    // Past the highest lower-cell index the last cell is extended, as Locate does.
    [[gnu::always_inline]] int64_t Next(double& fraction) {
      const int64_t i = std::min(t >> 32, last);
      fraction = static_cast<double>(t - (i << 32)) * (1.0 / 4294967296.0);
      int64_t next = t + dt;
      next -= next >= period ? period : 0;
      next += next < 0 ? period : 0;
      t = next;
      return i;
    }
  };

  // One periodic grid axis of edge length L and n points: point i sits at (i - n/2)·L/n.
  struct Axis {
    double length = 0.0, half = 0.0, inverse = 0.0, scale = 0.0, halfPoints = 0.0;
    int last = 0;  // n - 2, the highest lower-cell index
    int64_t points = 0;
    double inversePoints = 0.0;
    void Set(double l, int n) {
      length = l;
      half = 0.5 * l;
      inverse = 1.0 / l;
      scale = n / l;
      halfPoints = 0.5 * n;
      last = n - 2;
      points = n;
      inversePoints = 1.0 / n;
    }
    // LocateDirect along this axis: false when the coordinate is too far out.
    [[gnu::always_inline]] bool Split(double v, int64_t& index, double& fraction) const {
      const double g = v * scale + halfPoints;
      if (!(std::fabs(g) < 1125899906842624.0)) return false;  // 2^50
      int64_t w = static_cast<int64_t>(g);
      w -= static_cast<double>(w) > g ? 1 : 0;  // the floor
      double f = g - static_cast<double>(w);    // exact
      // The period count from a double product is off by at most one either way.
      int64_t r = w - static_cast<int64_t>(static_cast<double>(w) * inversePoints) * points;
      r += r < 0 ? points : 0;
      r -= r >= points ? points : 0;
      // The last grid point starts no cell: its cell is the one before, extended.
      if (r > last) {
        f += 1.0;
        r = last;
      }
      index = r;
      fraction = f;
      return true;
    }
    // Lower cell index of a coordinate (reduced into the box, clamped so that the cell has an
    // upper corner) and the fraction of the way to the upper one.
    double Fraction(double v, int& index) const {
      const double g = Grid(v);
      // Clamped before the conversion, so that no coordinate (or box) can make it undefined.
      const double t = g + halfPoints;
      const int i = t >= last ? last : (t > 0.0 ? static_cast<int>(t) : 0);
      index = i;
      return g - (i - halfPoints);
    }
    // Fraction of the coordinates v[0..n) (v[n] readable when n is odd) two at a time, the
    // same operations with selections in place of the branches; false, with the fractions and
    // indexes unset, when a truncation falls outside the 32-bit integers (or without the lanes).
    bool FractionLanes(const double* v, int n, double* fraction, int* index) const;
    // The same four at a time (AVX2; v[0..n) and up to three readable values after them).
    bool FractionLanesWide(const double* v, int n, double* fraction, int* index) const;
    // The coordinate reduced into the box, in grid steps from its lower face: in [0, n) up to
    // rounding.
    double Coordinate(double v) const { return Grid(v) + halfPoints; }
    // The coordinate reduced into the box, in grid steps from the box's centre.
    double Grid(double v) const {
      double u = v + half;
      u -= length * TruncateToWhole(u * inverse);
      if (u < 0.0) u += length;
      // A point on the lower face of a period can come out of the reduction a few ulps short of
      // L (u · (1/L) rounded down, or the rounding of x itself) and would then be read from the
      // extrapolated strip at the far face. Both faces are the same lattice plane: points within
      // 1e-9 Å of the far face are read on the lower one.
      if (u >= length - 1e-9) u -= length;
      return (u - half) * scale;
    }
  };

  Axis axes_[3];
  double l1_ = 0.0, l2_ = 0.0, l3_ = 0.0;
  int n1_ = 0, n2_ = 0, n3_ = 0;
  Grid values_;
  std::vector<float, Uninitialised<float>> compact_;      // KeepCompactCopy: single precision
  std::vector<uint16_t, Uninitialised<uint16_t>> codes_;  // KeepCompactCopy: the 16-bit values
  uint32_t codeBase_ = 0;                                 // float bits of code 0 of codes_
  std::string setAside_;  // an unstamped table moved aside for the rebuild, until it is settled
  size_t strideX_ = 0;    // N2·N3
  size_t strideY_ = 0;    // N3
  bool wide_ = wide_lanes::Available();
};

inline void EDT::LocateEach(const Vector* points, int n, Cell* cells) const {
#if VANTOREL_WIDE
  if (wide_ && !values_.empty() && n <= kMaxEach && LocateEachWide(points, n, cells)) {
    return;
  }
#endif
#if defined(__SSE2__)
  if (!values_.empty() && n <= kMaxEach) {
    alignas(16) double v[3][kMaxEach + 2], f[3][kMaxEach + 2];  // rows of 16-byte multiples
    alignas(16) int index[3][kMaxEach + 2];
    for (int k = 0; k < n; ++k) {
      v[0][k] = points[k].x;
      v[1][k] = points[k].y;
      v[2][k] = points[k].z;
    }
    for (int axis = 0; axis < 3; ++axis) v[axis][n] = 0.0;  // the second lane of an odd n
    bool lanes = true;
    for (int axis = 0; axis < 3 && lanes; ++axis) {
      lanes = axes_[axis].FractionLanes(v[axis], n, f[axis], index[axis]);
    }
    if (lanes) {
      for (int k = 0; k < n; ++k) {
        cells[k].fx = f[0][k];
        cells[k].fy = f[1][k];
        cells[k].fz = f[2][k];
        cells[k].corner =
            values_.data() + index[0][k] * strideX_ + index[1][k] * strideY_ + index[2][k];
      }
      return;
    }
  }
#endif
  for (int k = 0; k < n; ++k) cells[k] = Locate(points[k]);
}

inline double EDT::TrilinearLanes(const double* v, const Cell& cell) const {
#if defined(__SSE2__)
  const size_t sy = strideY_, sx = strideX_;
  const __m128d x0y0 = _mm_loadu_pd(v), x0y1 = _mm_loadu_pd(v + sy);
  const __m128d x1y0 = _mm_loadu_pd(v + sx), x1y1 = _mm_loadu_pd(v + sx + sy);
  const __m128d floor = _mm_set1_pd(kDensityFloor);
  const __m128d above =
      _mm_and_pd(_mm_and_pd(_mm_cmpgt_pd(x0y0, floor), _mm_cmpgt_pd(x0y1, floor)),
                 _mm_and_pd(_mm_cmpgt_pd(x1y0, floor), _mm_cmpgt_pd(x1y1, floor)));
  if (_mm_movemask_pd(above) != 3) return Trilinear(v, cell);  // a hole among the corners
  return BlendLanes(x0y0, x0y1, x1y0, x1y1, cell);
#else
  return Trilinear(v, cell);
#endif
}

#if defined(__SSE2__)
inline double EDT::BlendLanes(__m128d x0y0, __m128d x0y1, __m128d x1y0, __m128d x1y1,
                              const Cell& cell) {
  const double fx = cell.fx, fy = cell.fy, fz = cell.fz;
  const __m128d ax = _mm_set1_pd(1.0 - fx), bx = _mm_set1_pd(fx);
  const __m128d y0 = _mm_add_pd(_mm_mul_pd(x0y0, ax), _mm_mul_pd(x1y0, bx));  // e00, e01
  const __m128d y1 = _mm_add_pd(_mm_mul_pd(x0y1, ax), _mm_mul_pd(x1y1, bx));  // e10, e11
  const __m128d f =
      _mm_add_pd(_mm_mul_pd(y0, _mm_set1_pd(1.0 - fy)), _mm_mul_pd(y1, _mm_set1_pd(fy)));  // f0, f1
  const double rho = _mm_cvtsd_f64(f) * (1.0 - fz) + _mm_cvtsd_f64(_mm_unpackhi_pd(f, f)) * fz;
  return rho > 0.0 ? rho : kDensityFloor;
}

inline double EDT::CompactLanes(const uint16_t* p, const Cell& cell) const {
  const size_t sy = strideY_, sx = strideX_;
  // The two codes of each z edge are adjacent: one 32-bit word per edge.
  uint32_t w[4];
  std::memcpy(&w[0], p, 4);
  std::memcpy(&w[1], p + sy, 4);
  std::memcpy(&w[2], p + sx, 4);
  std::memcpy(&w[3], p + sx + sy, 4);
  const __m128i codes = _mm_setr_epi32(static_cast<int>(w[0]), static_cast<int>(w[1]),
                                       static_cast<int>(w[2]), static_cast<int>(w[3]));
  const __m128i zero = _mm_setzero_si128();
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(codes, zero)) != 0) return CompactCorners(p, cell);
  const __m128i base = _mm_set1_epi32(static_cast<int>(codeBase_));
  // Floats of c000 c001 c010 c011 and of c100 c101 c110 c111.
  const __m128 x0 =
      _mm_castsi128_ps(_mm_add_epi32(_mm_slli_epi32(_mm_unpacklo_epi16(codes, zero), 12), base));
  const __m128 x1 =
      _mm_castsi128_ps(_mm_add_epi32(_mm_slli_epi32(_mm_unpackhi_epi16(codes, zero), 12), base));
  return BlendLanes(_mm_cvtps_pd(x0), _mm_cvtps_pd(_mm_movehl_ps(x0, x0)), _mm_cvtps_pd(x1),
                    _mm_cvtps_pd(_mm_movehl_ps(x1, x1)), cell);
}
#endif

inline bool EDT::Axis::FractionLanes(const double* v, int n, double* fraction, int* index) const {
#if defined(__SSE2__)
  const __m128d sign = _mm_set1_pd(-0.0), zero = _mm_setzero_pd();
  const __m128d len = _mm_set1_pd(length), halfLength = _mm_set1_pd(half);
  const __m128d inv = _mm_set1_pd(inverse), limit = _mm_set1_pd(2147483648.0);
  const __m128d face = _mm_set1_pd(length - 1e-9), steps = _mm_set1_pd(scale);
  const __m128d middle = _mm_set1_pd(halfPoints);
  const __m128d top = _mm_set1_pd(static_cast<double>(last));
  auto select = [](__m128d mask, __m128d yes, __m128d no) {
    return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
  };
  for (int k = 0; k < n; k += 2) {
    // Grid: u = v + L/2 less L·trunc(u/L), the sign of u/L put back as TruncateToWhole
    // does, ...
    __m128d u = _mm_add_pd(_mm_load_pd(v + k), halfLength);
    const __m128d w = _mm_mul_pd(u, inv);
    if (_mm_movemask_pd(_mm_cmplt_pd(_mm_andnot_pd(sign, w), limit)) != 3) return false;
    const __m128d whole = _mm_or_pd(_mm_cvtepi32_pd(_mm_cvttpd_epi32(w)), _mm_and_pd(w, sign));
    u = _mm_sub_pd(u, _mm_mul_pd(len, whole));
    u = select(_mm_cmplt_pd(u, zero), _mm_add_pd(u, len), u);
    u = select(_mm_cmpge_pd(u, face), _mm_sub_pd(u, len), u);
    const __m128d g = _mm_mul_pd(_mm_sub_pd(u, halfLength), steps);
    // ... then the clamped lower index (whole in t's lanes) and the fraction from it.
    const __m128d t = _mm_add_pd(g, middle);
    const __m128d below = select(_mm_cmpgt_pd(t, zero), _mm_cvtepi32_pd(_mm_cvttpd_epi32(t)), zero);
    const __m128d i = select(_mm_cmpge_pd(t, top), top, below);
    _mm_store_pd(fraction + k, _mm_sub_pd(g, _mm_sub_pd(i, middle)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(index + k), _mm_cvttpd_epi32(i));
  }
  return true;
#else
  return false;
#endif
}
