#include "damage/DamageModel.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "config/Parameters.h"

namespace {

constexpr int kNumbersPerCell = 5;
// A written map takes a few MB of text; a file may hold several maps (the last one counts).
constexpr std::size_t kMaxPreviousFileBytes = 64u << 20;
constexpr double kMaxDefectDensity = 1.0;  // per Å³
constexpr double kMaxMapExtent = 1.0e9;    // Å, the depth of the deepest layer by default
constexpr double kMinMapExtent = 1.0e-3;   // Å
constexpr long kNumbersPerMap = static_cast<long>(kNumbersPerCell) * kDamageCells;

void AppendLittleEndian(std::vector<unsigned char>& out, std::uint64_t bits, int bytes) {
  for (int b = 0; b < bytes; ++b) out.push_back(static_cast<unsigned char>(bits >> (8 * b)));
}
void AppendInt32(std::vector<unsigned char>& out, std::int32_t v) {
  AppendLittleEndian(out, static_cast<std::uint32_t>(v), 4);
}
void AppendDouble(std::vector<unsigned char>& out, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  AppendLittleEndian(out, bits, 8);
}

std::string NumberText(double x) {
  std::ostringstream os;
  os << x;
  return os.str();
}

bool SameBits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

bool IsBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

void RefuseParameter(const char* what) {
  Fail(ExitCode::kBadInput, std::string("# Error: DamageModel::Initialize, ") + what + "\n");
}

}  // namespace

DamageModel::DamageModel() : G(0.0f), S(1.0f), N(0.0f) {}

void DamageModel::Initialize(double /*dose*/, double A, int level, double Rf, double KP,
                             double NaPerA3, double cutOff, double Ed, double winA, double winB,
                             int setIndex, const std::string& previousDamageFile) {
  // Values that would divide by zero or produce negative damage.
  if (!(A > 0.0) || !std::isfinite(A)) RefuseParameter("ImplantationArea must be positive");
  if (!(Ed > 0.0)) RefuseParameter("DisplacementEnergy must be positive");
  if (!(NaPerA3 > 0.0)) RefuseParameter("AmorphizationDensity must be positive");
  if (!(Rf >= 0.0)) RefuseParameter("RecombinationFactor must not be negative");
  if (!(KP >= 0.0)) RefuseParameter("KinchinPeaseConstant must not be negative");
  if (level == 1 && !(cutOff >= 0.0)) RefuseParameter("CutOffEnergy must not be negative");

  recombinationFactor = Rf;
  kinchinPeaseConstant = KP;
  amorphizationDensity = NaPerA3;
  inverseNa_ = 1.0 / NaPerA3;
  cutOffEnergy = cutOff;
  levelOfSimulation = level;
  displacementEnergy = Ed;
  area = A;

  const double s = std::sqrt(A);
  winY = std::max(s, winA);
  winZ = std::max(s, winB);
  // A map loaded from a file keeps its own lateral cells for the rest of the run.
  for (DamageGrid* grid : {&G, &S, &N}) {
    if (grid == &G && loadedMap_) continue;
    grid->SetLateral(10.0 * s, 10.0 * s, s, s);
  }

  beta = KP / (2.0 * Ed) * Rf / A;
  alpha = beta / NaPerA3;

  if (setIndex == 0) {
    ClearIon();
    // The run starts from the previous map; later sets keep what the earlier ones accumulated.
    if (!previousDamageFile.empty()) {
      const std::string name = previousDamageFile.substr(0, previousDamageFile.size() - 1);
      if (!name.empty()) ReadPreviousFile(name);
    }
  }
}

void DamageModel::AddCollision(const Vector& p, double d, char kind, double w) {
  if (record != nullptr) record->push_back({p, d, w, kind});
  // Only the columns the ion has reached hold anything to rebin when a deep collision widens the
  // per-ion grids.
  const float dxS = S.dx;
  const float dxN = N.dx;
  const DamageCell cs = S.Locate(p, &ionColumns_);
  // N mostly shares S's geometry bit for bit: then, unless S has just widened, it would find the
  // very cell S found.
  const bool sameGeometry = S.dx == dxS && SameBits(N.lower, S.lower) && SameBits(N.dx, S.dx) &&
                            SameBits(N.dy, S.dy) && SameBits(N.dz, S.dz);
  const DamageCell cn = sameGeometry ? cs : N.LocateBeside(p, S, cs, &ionColumns_);
  if (S.dx != dxS || N.dx != dxN) SpanAllDepths();
  if (cs.ix < 0 || cn.ix < 0) return;
  SpanDepth(cs.ix);
  SpanDepth(cn.ix);

  double h = d / S.dx;  // energy deposited per Å of depth
  if (levelOfSimulation == 1) {
    h = std::min(h, area * cutOffEnergy);
  } else if (kind == 'B') {
    h = w * displacementEnergy / S.dx;  // a displaced atom counts as one displacement energy
  }
  // One deposit can at most amorphize the cell: beyond that the survival share would turn
  // negative and the new damage overshoot the amorphization density.
  if (alpha * h > 1.0) h = 1.0 / alpha;

  const double u = 1.0 - alpha * h;
  float& sv = S.At(cs);
  float& nv = N.At(cn);
  sv = static_cast<float>(u * sv);
  nv = static_cast<float>(u * nv + beta * h);

  touchedYMin = std::min(touchedYMin, cs.iy);
  touchedYMax = std::max(touchedYMax, cs.iy);
  touchedZMin = std::min(touchedZMin, cs.iz);
  touchedZMax = std::max(touchedZMax, cs.iz);
  ionYMin_ = std::min(ionYMin_, cs.iy);
  ionYMax_ = std::max(ionYMax_, cs.iy);
  ionZMin_ = std::min(ionZMin_, cs.iz);
  ionZMax_ = std::max(ionZMax_, cs.iz);
  const int ms = cs.iy * kDamageNz + cs.iz;
  const int mn = cn.iy * kDamageNz + cn.iz;
  MarkColumn(ms);
  MarkCell(cs.ix * kDamageColumns + ms);
  if (mn != ms || cn.ix != cs.ix) {
    MarkColumn(mn);
    MarkCell(cn.ix * kDamageColumns + mn);
  }
}

void DamageModel::AddCollisions(const std::vector<DamageEvent>& events) {
  for (const DamageEvent& e : events) AddCollision(e.p, e.d, e.kind, e.w);
}

void DamageModel::MarkColumn(int m) {
  if (columnMarked_[static_cast<size_t>(m)] != 0) return;
  columnMarked_[static_cast<size_t>(m)] = 1;
  ionColumns_.push_back(m);
}

void DamageModel::ClearIonColumns() {
  // Only the columns the ion reached differ from the background: a collision changes the cell it
  // lands in, and a widening rebins only the columns that hold something. Without a widening
  // only the listed cells can differ.
  if (ionCellsComplete_) {
    for (const int c : ionCells_) {
      S.cells[static_cast<size_t>(c)] = S.background;
      N.cells[static_cast<size_t>(c)] = N.background;
    }
  } else if (ionXMin_ <= ionXMax_) {
    for (const int m : ionColumns_) {
      S.ClearColumn(m, ionXMin_, ionXMax_);
      N.ClearColumn(m, ionXMin_, ionXMax_);
    }
  }
  ForgetIonExtent();
}

void DamageModel::ClearIon() {
  S.Fill(1.0f);
  N.Fill(0.0f);
  ForgetIonExtent();
}

void DamageModel::ForgetIonExtent() {
  for (const int m : ionColumns_) columnMarked_[static_cast<size_t>(m)] = 0;
  ionColumns_.clear();
  for (const int c : ionCells_) cellMarked_[static_cast<size_t>(c)] = 0;
  ionCells_.clear();
  ionCellsComplete_ = true;
  ionYMin_ = kDamageNy;
  ionYMax_ = 0;
  ionZMin_ = kDamageNz;
  ionZMax_ = 0;
  ionXMin_ = kDamageNx;
  ionXMax_ = -1;
}

void DamageModel::TakeIon(IonDamage& out, const DepthRange& start) {
  out.start = start;
  out.end = S.Range();
  out.usable = N.Range() == out.end;
  out.yMin = ionYMin_;
  out.yMax = ionYMax_;
  out.zMin = ionZMin_;
  out.zMax = ionZMax_;
  out.cells.clear();
  const auto one = std::bit_cast<uint32_t>(1.0f);
  const auto take = [&](int c) {
    const float s = S.cells[static_cast<size_t>(c)];
    const float n = N.cells[static_cast<size_t>(c)];
    if (std::bit_cast<uint32_t>(s) != one || std::bit_cast<uint32_t>(n) != 0u)
      out.cells.push_back({c, s, n});
  };
  if (ionCellsComplete_) {
    for (const int c : ionCells_) take(c);
  } else {
    for (const int m : ionColumns_) {
      for (int x = ionXMin_; x <= ionXMax_; ++x) take(x * kDamageColumns + m);
    }
  }
  ClearIonColumns();
  S.SetRange(start);
  N.SetRange(start);
}

bool DamageModel::CanLoadIon(const IonDamage& ion) const {
  return ion.usable && ionColumns_.empty() && S.Range() == ion.start && N.Range() == ion.start;
}

bool DamageModel::LoadIon(const IonDamage& ion) {
  if (!CanLoadIon(ion)) return false;
  S.SetRange(ion.end);
  N.SetRange(ion.end);
  for (const IonDamage::Cell& c : ion.cells) {
    if (c.index < 0 || c.index >= kDamageCells) {
      Fail(ExitCode::kBadInput, "# Error: DamageModel::LoadIon, a cell beyond the grid\n");
    }
    S.cells[static_cast<size_t>(c.index)] = c.survival;
    N.cells[static_cast<size_t>(c.index)] = c.created;
    MarkColumn(c.index % kDamageColumns);
    MarkCell(c.index);
    SpanDepth(c.index / kDamageColumns);
  }
  if (ion.yMin <= ion.yMax && ion.zMin <= ion.zMax) {
    touchedYMin = std::min(touchedYMin, ion.yMin);
    touchedYMax = std::max(touchedYMax, ion.yMax);
    touchedZMin = std::min(touchedZMin, ion.zMin);
    touchedZMax = std::max(touchedZMax, ion.zMax);
    ionYMin_ = ion.yMin;
    ionYMax_ = ion.yMax;
    ionZMin_ = ion.zMin;
    ionZMax_ = ion.zMax;
  }
  return true;
}

namespace {
// The map is one lateral period of the target: a shift carries the ion's cell m to the map cell
// m + i taken modulo the 21 cells, so damage shifted past one edge enters at the other.
int Wrap(int m, int n) {
  return ((m % n) + n) % n;
}

bool HoldsNegativeZero(const DamageGrid& g) {
  return std::any_of(g.cells.begin(), g.cells.end(), [](float v) {
    return std::bit_cast<uint32_t>(v) == std::bit_cast<uint32_t>(-0.0f);
  });
}
}  // namespace

void DamageModel::MergeWholeRange(const int* shiftsY, int countY, const int* shiftsZ, int countZ) {
  float* g = G.cells.data();
  const float* sv = S.cells.data();
  const float* nv = N.cells.data();
  int toZ[kDamageNz];
  for (int a = 0; a < countY; ++a) {
    const int i = shiftsY[a];
    for (int b = 0; b < countZ; ++b) {
      const int j = shiftsZ[b];
      for (int m = touchedZMin; m <= touchedZMax; ++m) toZ[m] = Wrap(m + j, kDamageNz);
      for (int x = 0; x < kDamageNx; ++x) {
        for (int m = touchedYMin; m <= touchedYMax; ++m) {
          const int to = DamageGrid::Index(x, Wrap(m + i, kDamageNy), 0);
          const int from = DamageGrid::Index(x, m, 0);
          for (int l = touchedZMin; l <= touchedZMax; ++l) {
            float& cell = g[to + toZ[l]];
            cell = cell * sv[from + l] + nv[from + l];
          }
        }
      }
    }
  }
}

void DamageModel::MergeIonColumns(const int* shiftsY, int countY, const int* shiftsZ, int countZ) {
  // A cell the ion left at the background (S = 1, N = +0) would give x·1 + 0 = x for every map
  // value but -0: skipping it changes nothing while the map holds no negative zero. Within one
  // shift every map cell receives at most one ion cell, and the shifts come in the order of the
  // merge over the whole range, so every map cell sees the same operations in the same order.
  float* g = G.cells.data();
  const float* sv = S.cells.data();
  const float* nv = N.cells.data();
  const auto one = std::bit_cast<uint32_t>(1.0f);
  const auto negativeZero = std::bit_cast<uint32_t>(-0.0f);
  // Without a widening the listed cells hold everything the ion left; they are visited in the
  // order they were charged (the order does not matter within one shift, as above).
  int toY[kDamageNy];
  int toZ[kDamageNz];
  for (int a = 0; a < countY; ++a) {
    const int i = shiftsY[a];
    if (ionCellsComplete_) {
      for (int m = 0; m < kDamageNy; ++m) toY[m] = Wrap(m + i, kDamageNy) * kDamageNz;
    }
    for (int b = 0; b < countZ; ++b) {
      const int j = shiftsZ[b];
      if (ionCellsComplete_) {
        for (int m = 0; m < kDamageNz; ++m) toZ[m] = Wrap(m + j, kDamageNz);
        for (const int c : ionCells_) {
          const float s = sv[c];
          const float n = nv[c];
          if (std::bit_cast<uint32_t>(s) == one && std::bit_cast<uint32_t>(n) == 0u) continue;
          const int from = c % kDamageColumns;
          float& cell = g[c - from + toY[from / kDamageNz] + toZ[from % kDamageNz]];
          cell = cell * s + n;
          if (std::bit_cast<uint32_t>(cell) == negativeZero) negativeZeroInMap_ = true;
        }
        continue;
      }
      for (const int from : ionColumns_) {
        const int to = Wrap(from / kDamageNz + i, kDamageNy) * kDamageNz +
                       Wrap(from % kDamageNz + j, kDamageNz);
        for (int x = ionXMin_; x <= ionXMax_; ++x) {
          const int c = x * kDamageColumns;
          const float s = sv[c + from];
          const float n = nv[c + from];
          if (std::bit_cast<uint32_t>(s) == one && std::bit_cast<uint32_t>(n) == 0u) continue;
          float& cell = g[c + to];
          cell = cell * s + n;
          if (std::bit_cast<uint32_t>(cell) == negativeZero) negativeZeroInMap_ = true;
        }
      }
    }
  }
}

void DamageModel::EndIon(double y0, double z0) {
  G.Widen(0.0, S.upper);
  // A map loaded from a file may reach deeper than the per-ion grids: bring those to the same
  // depth cells, so that cell x means the same depth in all three grids.
  if (G.dx > S.dx) {
    if (S.Widen(0.0, G.upper, &ionColumns_) + N.Widen(0.0, G.upper, &ionColumns_) > 0)
      SpanAllDepths();
  }

  // Lateral shifts by whole cells that keep the ion's entry point inside the window. Shift i
  // moves the ion's damage by r = i cells: the entry point y0 becomes y0 + r.
  int shiftsY[kDamageNy];
  int shiftsZ[kDamageNz];
  int countY = 0;
  int countZ = 0;
  for (int i = -10; i <= 9; ++i) {
    const double r = -static_cast<double>(S.halfY) + (i + 10) * static_cast<double>(S.dy);
    if (-winY / 2 - y0 <= r && r <= winY / 2 - y0) shiftsY[countY++] = i;
  }
  for (int j = -10; j <= 9; ++j) {
    const double t = -static_cast<double>(S.halfZ) + (j + 10) * static_cast<double>(S.dz);
    if (-winZ / 2 - z0 <= t && t <= winZ / 2 - z0) shiftsZ[countZ++] = j;
  }

  if (touchedYMin <= touchedYMax && touchedZMin <= touchedZMax) {
    if (negativeZeroInMap_) {
      MergeWholeRange(shiftsY, countY, shiftsZ, countZ);
      negativeZeroInMap_ = HoldsNegativeZero(G);
    } else {
      MergeIonColumns(shiftsY, countY, shiftsZ, countZ);
    }
  }

  ClearIonColumns();
  if (writesFile && ionCounter % 100 == 0 && ionCounter != 0) WriteFile();
  ++ionCounter;
}

double DamageModel::Fraction(const Vector& p) const {
  const double q = (p.x - G.lower) / G.dx;
  if (!(q >= 0.0)) return -1.0;
  if (q >= kDamageNx) return 0.0;  // no ion has left damage this deep yet
  return G.At(static_cast<int>(q), G.CellY(p.y), G.CellZ(p.z)) * inverseNa_;
}

void DamageModel::WriteFile() const {
  const std::string name = folder + "/Target.damage3D.bin";
  std::vector<unsigned char> out;
  out.reserve(3 * 4 + 6 * 8 + static_cast<std::size_t>(kDamageCells) * 8);
  AppendInt32(out, kDamageNx);
  AppendInt32(out, kDamageNy);
  AppendInt32(out, kDamageNz);
  AppendDouble(out, 0.0);
  AppendDouble(out, 100.0 * G.dx);
  AppendDouble(out, -10.0 * G.dy);
  AppendDouble(out, 10.0 * G.dy);
  AppendDouble(out, -10.0 * G.dz);
  AppendDouble(out, 10.0 * G.dz);
  for (float v : G.cells) AppendDouble(out, 100.0 * v * inverseNa_);
  if (!WriteFileAtomic(name, out.data(), out.size()))
    Fail(ExitCode::kCannotCreate, "# I can't write in " + name + "\n");
}

void DamageModel::ReadPreviousFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  struct stat info;
  if (!in.is_open() || (::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    Fail(ExitCode::kCannotOpen, "# I can't open (" + name + ")\n");
  }
  std::cout << "# Reading (" << name << ")\n";

  const std::string where = "# Error: DamageModel::ReadPreviousFile, (" + name + ") ";
  // Read in pieces up to the bound: a device such as /dev/zero never ends.
  std::string text;
  std::vector<char> piece(1 << 20);
  while (text.size() <= kMaxPreviousFileBytes &&
         in.read(piece.data(), static_cast<std::streamsize>(piece.size())).gcount() > 0) {
    text.append(piece.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (text.size() > kMaxPreviousFileBytes) {
    Fail(ExitCode::kBadInput, where + "is longer than " + std::to_string(kMaxPreviousFileBytes) +
                                  " bytes: not a damage map\n");
  }
  std::vector<double> numbers;
  const char* c = text.c_str();
  const char* const end = c + text.size();
  while (c < end) {
    if (IsBlank(*c)) {
      ++c;
      continue;
    }
    const char* tokenEnd = c;
    while (tokenEnd < end && !IsBlank(*tokenEnd)) ++tokenEnd;
    char* parsed = nullptr;
    const double v = std::strtod(c, &parsed);
    if (parsed != tokenEnd || !std::isfinite(v)) {
      Fail(ExitCode::kBadInput, where + "holds text that is not a finite number: \"" +
                                    std::string(c, tokenEnd) + "\"\n");
    }
    numbers.push_back(v);
    c = tokenEnd;
  }

  const long count = static_cast<long>(numbers.size());
  if (count < kNumbersPerMap) {
    Fail(ExitCode::kBadInput, where + "holds " + std::to_string(count) +
                                  " numbers, fewer than 44100 cells of 5 numbers\n");
  }
  if (count % kNumbersPerMap != 0) {
    Fail(ExitCode::kBadInput, where + "holds " + std::to_string(count) +
                                  " numbers, not whole maps of 44100 cells of 5 numbers\n");
  }

  // Every map of the file overwrites the previous one: the last one is loaded.
  const double* map = numbers.data() + (count - kNumbersPerMap);
  const double* last = map + kNumbersPerMap - kNumbersPerCell;
  const double x = last[0];
  const double y = last[1];
  const double z = last[2];
  if (!(x > 0.0) || !(y > 0.0) || !(z > 0.0)) {
    Fail(ExitCode::kBadInput, where + "last cell has x, y or z <= 0, no grid geometry\n");
  }
  // The cell widths are floats: a geometry of nearly nothing would give cells of no width.
  if (!(x >= kMinMapExtent) || !(y >= kMinMapExtent) || !(z >= kMinMapExtent)) {
    Fail(ExitCode::kBadInput, where + "last cell has x, y or z below " + NumberText(kMinMapExtent) +
                                  " A, no grid geometry\n");
  }
  if (!(x <= kMaxMapExtent) || !(y <= kMaxMapExtent) || !(z <= kMaxMapExtent)) {
    Fail(ExitCode::kBadInput, where + "last cell has x, y or z beyond " +
                                  NumberText(kMaxMapExtent) + " A, no grid geometry\n");
  }
  // A defect density is at most the atomic density of a solid (below 0.2 per A^3).
  for (int cell = 0; cell < kDamageCells; ++cell) {
    const double density = map[cell * kNumbersPerCell + 3];
    if (!(density >= 0.0 && density <= kMaxDefectDensity)) {
      Fail(ExitCode::kBadInput, where + "holds the defect density " + NumberText(density) +
                                    " per A^3 in cell " + std::to_string(cell + 1) +
                                    ", outside 0 to " + NumberText(kMaxDefectDensity) + "\n");
    }
  }

  for (int cell = 0; cell < kDamageCells; ++cell)
    G.cells[cell] = static_cast<float>(map[cell * kNumbersPerCell + 3]);
  G.lower = 0.0f;
  G.upper = static_cast<float>(x);
  G.dx = static_cast<float>(x / kDamageNx);
  G.SetLateral(y, z, 2.0 * y / kDamageNy, 2.0 * z / kDamageNz);
  loadedMap_ = true;
  negativeZeroInMap_ = HoldsNegativeZero(G);
}
