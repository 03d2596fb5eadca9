#include "physics/SSF.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "base/TableDirs.h"
#include "config/Parameters.h"

namespace {

constexpr int kMinRows = 4;
constexpr int kMaxRows = kScreeningPoints;

// Sums of exponentials c_k·e^(−b_k·x).
struct ExponentialSum {
  int n;
  double c[4];
  double b[4];
};

constexpr ExponentialSum kUniversal{
    4, {0.18179, 0.50986, 0.28018, 0.02817}, {3.2, 0.9423, 0.4029, 0.2016}};
constexpr ExponentialSum kMoliere{3, {0.35, 0.55, 0.10, 0.0}, {0.3, 1.2, 6.0, 0.0}};
constexpr ExponentialSum kLenzJensen{
    3, {0.7466, 0.2433, 0.01018, 0.0}, {1.038, 0.3876, 0.206, 0.0}};
constexpr ExponentialSum kBohr{1, {1.0, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0}};

void FillExponentialSum(SSF& s, const ExponentialSum& f) {
  for (int i = 0; i < kScreeningPoints; ++i) {
    const double x = kScreeningStep * i / s.a;
    double phi = 0.0;
    double dphi = 0.0;
    for (int k = 0; k < f.n; ++k) {
      const double e = std::exp(-f.b[k] * x);
      phi += f.c[k] * e;
      dphi -= f.b[k] * f.c[k] * e;
    }
    s.phi[i] = phi;
    s.dphi[i] = dphi / s.a;
  }
}

// Thomas-Fermi in the Sommerfeld approximation, φ = (1 + (x/b)^λ)^(−3/λ) with λ = 0.8034 and
// b = 12^0.6666666. Its derivative, −3·(1 + y)^(−3/λ−1)·(x/b)^(λ−1)/b with y = (x/b)^λ, is
// integrable but infinite at x = 0; the first entry therefore holds the mean slope over the
// first grid interval, so that the forces stay finite at the smallest separations.
void FillThomasFermi(SSF& s) {
  const double lambda = 0.8034;
  const double exponent = -3.7341299477221805;  // −3/λ
  const double b = std::pow(12.0, 0.6666666);
  for (int i = 0; i < kScreeningPoints; ++i) {
    const double xb = kScreeningStep * i / s.a / b;
    const double y = std::pow(xb, lambda);
    s.phi[i] = std::pow(1.0 + y, exponent);
    if (i > 0) {
      s.dphi[i] = -3.0 * std::pow(1.0 + y, exponent - 1.0) * std::pow(xb, lambda - 1.0) / b / s.a;
    }
  }
  s.dphi[0] = (s.phi[1] - s.phi[0]) / kScreeningStep;
}

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  Fail(ExitCode::kBadInput,
       "# Error: SSF::Init, the specific screening function " + path + " " + why + "\n");
}

// Reads rows of `columns` numbers (r in Å first) and checks that they fit the radial grid:
// 4 to 1000 complete rows of finite numbers in strictly increasing r.
std::vector<double> ReadScreeningRows(const std::string& path, const std::string& text,
                                      int columns) {
  std::vector<double> values;
  const char* p = text.c_str();
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    if (*p == '\0') break;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(p, &end);
    const bool separated = *end == '\0' || *end == ' ' || *end == '\t' || *end == '\n' ||
                           *end == '\r' || *end == '\v' || *end == '\f';
    if (end == p || !separated || !std::isfinite(v)) {
      const char* stop = p;
      while (*stop != '\0' && *stop != ' ' && *stop != '\t' && *stop != '\n' && *stop != '\r')
        ++stop;
      Refuse(path, "holds \"" + std::string(p, stop) + "\" where a finite number is expected");
    }
    values.push_back(v);
    if (values.size() > static_cast<size_t>(kMaxRows + 1) * columns) break;
    p = end;
  }
  const size_t rows = values.size() / columns;
  if (rows < static_cast<size_t>(kMinRows) || rows > static_cast<size_t>(kMaxRows)) {
    const std::string count =
        rows > static_cast<size_t>(kMaxRows) ? "more than 1000" : std::to_string(rows);
    Refuse(path, "has " + count + " rows; it needs at least 4 and at most 1000");
  }
  if (values.size() % columns != 0) Refuse(path, "ends with an incomplete row");
  for (size_t k = 1; k < rows; ++k) {
    if (!(values[k * columns] > values[(k - 1) * columns])) {
      Refuse(path, "is not in increasing r at row " + std::to_string(k + 1));
    }
  }
  return values;
}

// Linear interpolation of column `col` at radius r: bisection over rows 1..n (row 0 takes no
// part), extrapolation from the nearest interval outside them.
double Interpolate(const std::vector<double>& v, int columns, int n, double r, int col) {
  int lo = 1;
  int hi = n;
  while (hi - lo != 1) {
    const int mid = (lo + hi) / 2;
    if (r < v[mid * columns]) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  const double r0 = v[(hi - 1) * columns];
  const double r1 = v[hi * columns];
  const double y0 = v[(hi - 1) * columns + col];
  const double y1 = v[hi * columns + col];
  return y0 + (y1 - y0) * (r - r0) / (r1 - r0);
}

void FillTabulated(SSF& s, int z1, int z2, bool withDerivative) {
  char name[64];
  std::snprintf(name, sizeof name, withDerivative ? "ssf%02d%02d.dat" : "ssf%02d%02d.wopd", z1, z2);
  const std::string path = TablesDirectory() + name;
  std::string text;
  if (!ReadWholeFile(path, text)) {
    Fail(ExitCode::kCannotOpen,
         std::string(withDerivative ? "# Error: SSF::Init" : "# Error, SSF::Init") +
             ", I can't read the specific screening function " + path + "\n");
  }
  const int columns = withDerivative ? 3 : 2;
  const std::vector<double> rows = ReadScreeningRows(path, text, columns);
  const int n = static_cast<int>(rows.size()) / columns - 1;  // index of the last row
  for (int i = 0; i < kScreeningPoints; ++i) {
    const double r = kScreeningStep * i;
    s.phi[i] = Interpolate(rows, columns, n, r, 1);
    if (withDerivative) s.dphi[i] = Interpolate(rows, columns, n, r, 2);
  }
  if (withDerivative) return;

  // Derivative by backward differences (φ = 1 before the first point), and the derived table
  // in the layout of a three-column file next to the input.
  std::ostringstream out;
  double prev = 1.0;
  for (int i = 0; i < kScreeningPoints; ++i) {
    s.dphi[i] = (s.phi[i] - prev) / kScreeningStep;
    prev = s.phi[i];
    out << kScreeningStep * i << " " << s.phi[i] << " " << s.dphi[i] << "\n";
  }
  std::snprintf(name, sizeof name, "ssf%02d%02d.w", z1, z2);
  WriteFileAtomic(TablesDirectory() + name, out.str());  // failure is not an error
}

}  // namespace

double ScreeningLength(int z1, int z2) {
  return 0.4683766 /
         (std::pow(static_cast<double>(z1), 0.23) + std::pow(static_cast<double>(z2), 0.23));
}

char ScreeningLetter(int code) {
  switch (code) {
    case 1:
    case 6:
      return 'S';
    case 2:
      return 'T';
    case 3:
      return 'M';
    case 4:
      return 'L';
    case 5:
      return 'B';
    default:
      return 'Z';
  }
}

std::string ScatteringTableName(int z1, int z2, int code) {
  char name[32];
  std::snprintf(name, sizeof name, "%cel%02d%02d.dat", ScreeningLetter(code), z1, z2);
  return name;
}

void SSF::Init(int z1, int z2, int code) {
  a = ScreeningLength(z1, z2);
  switch (code) {
    case 1:
      FillTabulated(*this, z1, z2, true);
      break;
    case 2:
      FillThomasFermi(*this);
      break;
    case 3:
      FillExponentialSum(*this, kMoliere);
      break;
    case 4:
      FillExponentialSum(*this, kLenzJensen);
      break;
    case 5:
      FillExponentialSum(*this, kBohr);
      break;
    case 6:
      FillTabulated(*this, z1, z2, false);
      break;
    default:
      FillExponentialSum(*this, kUniversal);
      break;
  }
}
