#include "physics/TBL.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestScratch.h"
#include "base/AtomicFile.h"
#include "base/Indexes.h"
#include "base/TableStamp.h"
#include "config/Parameters.h"
#include "species/Atom.h"

namespace {

std::string FreshTableDir(const std::string& name) {
  return UseFreshTableFolder("TABLES3DDIR", "tbl", name);
}

// Boron and silicon, atom numbers 1 and 2.
const RunSetup& BoronSilicon() {
  static const RunSetup setup = [] {
    RunSetup s;
    s.atoms.Add(Atom("B", 11.0, 5, 1315.0));
    s.atoms.Add(Atom("Si", 28.086, 14, 645.0));
    return s;
  }();
  return setup;
}

std::string ReadFile(const std::string& path) {
  std::string text;
  EXPECT_TRUE(ReadWholeFile(path, text)) << path;
  return text;
}

std::vector<double> Numbers(const std::string& text) {
  std::vector<double> values;
  std::istringstream in(text);
  for (double v; in >> v;) values.push_back(v);
  return values;
}

// A number right-aligned in its field with exactly six digits after the point.
bool IsFixed6(const std::string& field) {
  size_t k = field.find_first_not_of(' ');
  if (k == std::string::npos) return false;
  if (field[k] == '-') ++k;
  const size_t point = field.find('.', k);
  if (point == std::string::npos || point == k || field.size() - point - 1 != 6) return false;
  for (size_t j = k; j < field.size(); ++j) {
    if (j != point && (field[j] < '0' || field[j] > '9')) return false;
  }
  return true;
}

// A progress text starting at `from` and ending with " seconds", then as many backspaces as it
// has characters. Returns the position after the backspaces, npos when the shape differs.
size_t BackspacedText(const std::string& log, size_t from) {
  const size_t end = log.find(" seconds", from);
  if (end == std::string::npos) return std::string::npos;
  const size_t length = end + 8 - from;
  if (log.compare(end + 8, length, std::string(length, '\b')) != 0) return std::string::npos;
  if (log.size() > end + 8 + length && log[end + 8 + length] == '\b') return std::string::npos;
  return end + 8 + length;
}

// ---------------------------------------------------------------------------------------------
// Grids

TEST(TBLGridTest, EnergyGridKeepsItsIrregularities) {
  EXPECT_EQ(EnergyGrid[0], 10.0);
  EXPECT_EQ(EnergyGrid[1], 12.11527659);
  EXPECT_EQ(EnergyGrid[3], 20.08546611);
  EXPECT_EQ(EnergyGrid[13], 121.1527569);
  EXPECT_EQ(EnergyGrid[N_ENERGY - 1], 8254041.852);
  // Every other point repeats one decade higher; the second point of the first decade does not.
  for (int k = 0; k + 12 < N_ENERGY; ++k) {
    if (k == 1) continue;
    EXPECT_NEAR(EnergyGrid[k + 12], 10.0 * EnergyGrid[k], 1e-12 * EnergyGrid[k + 12]) << k;
  }
  EXPECT_GT(std::fabs(EnergyGrid[13] - 10.0 * EnergyGrid[1]), 1e-6);
  const double impacts[] = {0.0005, 0.001, 0.005, 0.01, 0.03, 0.05, 0.1, 0.15, 0.2, 0.3,
                            0.4,    0.6,   0.8,   1.0,  1.2,  1.4,  1.6, 1.8,  2.0, 2.2,
                            2.4,    2.6,   2.8,   3.0,  3.2,  3.4,  3.6, 3.8,  4.0, 5.0};
  for (int k = 0; k < N_S; ++k) EXPECT_EQ(ImpactGrid[k], impacts[k]);
}

TEST(TBLGridTest, IndexLookupsAndBrackets) {
  for (int k = 0; k < N_ENERGY; ++k) {
    EXPECT_EQ(EnergyIndex(EnergyGrid[k]), k);
    if (k + 1 < N_ENERGY) {
      EXPECT_EQ(EnergyIndex(0.5 * (EnergyGrid[k] + EnergyGrid[k + 1])), k);
      EXPECT_EQ(EnergyIndex(std::nextafter(EnergyGrid[k + 1], 0.0)), k);
    }
  }
  for (int k = 0; k < N_S; ++k) {
    EXPECT_EQ(ImpactIndex(ImpactGrid[k]), k);
    if (k + 1 < N_S) {
      EXPECT_EQ(ImpactIndex(0.5 * (ImpactGrid[k] + ImpactGrid[k + 1])), k);
    }
  }
  // Next to every grid point, and values spread over and beyond both grids (log-uniform): the
  // index is that of the last grid point at or below the value, 0 below the grid, the last index
  // at or above its last point.
  auto expected = [](const double* grid, int n, double x) {
    int i = 0;
    while (i + 1 < n && grid[i + 1] <= x) ++i;
    return i;
  };
  const struct {
    const double* grid;
    int n;
    int (*index)(double);
  } grids[] = {{EnergyGrid, N_ENERGY, EnergyIndex}, {ImpactGrid, N_S, ImpactIndex}};
  for (const auto& g : grids) {
    for (int k = 0; k < g.n; ++k) {
      EXPECT_EQ(g.index(std::nextafter(g.grid[k], 0.0)), std::max(k - 1, 0)) << g.grid[k];
      EXPECT_EQ(g.index(std::nextafter(g.grid[k], 1e300)), k) << g.grid[k];
    }
    uint64_t state = 12345;
    for (int n = 0; n < 200000; ++n) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const double u = static_cast<double>(state >> 11) * 0x1p-53;
      const double x = g.grid[0] * 0.25 * std::pow(8.0 * g.grid[g.n - 1] / g.grid[0], u);
      ASSERT_EQ(g.index(x), expected(g.grid, g.n, x)) << x;
    }
    for (const double x : {-0.0, 4.9e-324, -HUGE_VAL}) EXPECT_EQ(g.index(x), 0) << x;
    EXPECT_EQ(g.index(HUGE_VAL), g.n - 1);
  }
  const std::pair<double, int> energies[] = {{9.99, 0}, {0.0, 0}, {-5.0, 0}, {1e7, 71}, {NAN, 71}};
  for (auto [e, index] : energies) EXPECT_EQ(EnergyIndex(e), index) << e;
  const std::pair<double, int> impacts[] = {{0.0001, 0}, {4.99, 28}, {5.0, 29}, {7.0, 29}};
  for (auto [p, index] : impacts) EXPECT_EQ(ImpactIndex(p), index) << p;

  double lo, hi;
  EnergyBracket(5, lo, hi);
  EXPECT_EQ(lo, EnergyGrid[5]);
  EXPECT_EQ(hi, EnergyGrid[6]);
  EnergyBracket(N_ENERGY - 1, lo, hi);  // no point above the last one
  EXPECT_EQ(lo, EnergyGrid[N_ENERGY - 1]);
  EXPECT_EQ(hi, lo);
  ImpactBracket(28, lo, hi);
  EXPECT_EQ(lo, 4.0);
  EXPECT_EQ(hi, 5.0);
}

// ---------------------------------------------------------------------------------------------
// Lookups on a table of known values

// A table whose values are bilinear in (E, p), so that interpolation reproduces them exactly.
double Synthetic(int v, double E, double p) {
  switch (v) {
    case 0:
      return 1.0 - p;  // x1, positive below 1 Å
    case 1:
      return 2.0 + 0.5 * p + 1e-6 * E;
    case 2:
      return 0.3 - 0.1 * p;
    case 3:
      return 1.1 * E - 100.0;  // E1', negative below 91 eV, above E beyond 1000 eV
    case 4:
      return 0.05 * E - 10.0 * p;  // E2', negative at low E and large p
    default:
      return 7.0;  // the reserved values are never passed on
  }
}

std::vector<double> SyntheticTable() {
  std::vector<double> t(kTableValues);
  for (int iE = 0; iE < N_ENERGY; ++iE)
    for (int iS = 0; iS < N_S; ++iS)
      for (int v = 0; v < nV; ++v)
        t[iE * N_S * nV + iS * nV + v] = Synthetic(v, EnergyGrid[iE], ImpactGrid[iS]);
  return t;
}

std::string BinaryFile(const std::vector<double>& t) {
  std::string data(kTableHeaderBytes, '%');
  const char mark[] = "nE=72,n_S=30,nV=7";
  std::memcpy(data.data(), mark, sizeof mark);
  data.back() = '\n';
  data.append(reinterpret_cast<const char*>(t.data()), kTableBytes);
  return data;
}

std::string TextFile(const std::vector<double>& t, int values) {
  std::string text(kTableHeaderBytes, '%');
  const char mark[] = "nE=72,nS=30,nV=7";
  std::memcpy(text.data(), mark, sizeof mark);
  text.back() = '\n';
  char field[32];
  for (int k = 0; k < values; ++k) {
    std::snprintf(field, sizeof field, "%15.6f%c", t[k], k % nV == nV - 1 ? '\n' : ' ');
    text += field;
  }
  return text;
}

// Writes a table file with the stamp the program gives a table of the pair [a][i] (0-based).
void WriteStamped(const std::string& path, const std::string& content, int a, int i) {
  ASSERT_TRUE(WriteFileAtomic(path, content));
  ASSERT_TRUE(WriteStamp(path, TBL::Inputs(BoronSilicon(), a, i), content));
}

class TBLLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTableDir("lookup");
    WriteStamped(dir_ + "Zel0514.lit", BinaryFile(SyntheticTable()), 0, 1);
    tables_ = std::make_unique<TBL>();
    ::testing::internal::CaptureStderr();
    tables_->Init(BoronSilicon());
    log_ = ::testing::internal::GetCapturedStderr();
  }
  std::string dir_, log_;
  std::unique_ptr<TBL> tables_;
};

TEST_F(TBLLookupTest, InterpolatesAndClamps) {
  EXPECT_EQ(log_, "# Found \33[34m" + dir_ + "Zel0514.lit \33[0m(100%) OK. \n");
  EXPECT_EQ(tables_->Table(0, 0), nullptr);  // missing pairs wait for their first lookup
  EXPECT_NE(tables_->Table(0, 1), nullptr);
  EXPECT_EQ(tables_->Table(1, 0), nullptr);

  const std::pair<double, double> points[] = {
      {1000.0, 0.1},          // grid point
      {1500.0, 0.25},         // inside a cell
      {EnergyGrid[70], 4.0},  // last cell corner
      {8.2e6, 4.99},          // last cell, p between 4 and 5 Å
      {5.0, 0.0001},          // below both grids: extrapolated from the first interval
      {50.0, 0.5},            // E1', E2' and x1 clamped to 0
      {2000.0, 2.0},          // E1' clamped to E; x1 negative passes
      {200.0, 1.0},
  };
  for (auto [E, p] : points) {
    double out[7];
    std::fill(out, out + 7, -99.0);
    tables_->Lookup(1, 2, E, p, out);
    const double tol = 1e-9 * std::max(1.0, E);
    SCOPED_TRACE("E = " + std::to_string(E) + ", p = " + std::to_string(p));
    EXPECT_NEAR(out[0], std::min(Synthetic(0, E, p), 0.0), 1e-9);
    EXPECT_NEAR(out[1], Synthetic(1, E, p), 1e-9);
    EXPECT_NEAR(out[2], Synthetic(2, E, p), 1e-9);
    EXPECT_NEAR(out[3], std::min(E, std::max(Synthetic(3, E, p), 0.0)), tol);
    EXPECT_NEAR(out[4], std::max(Synthetic(4, E, p), 0.0), tol);
    EXPECT_EQ(out[5], 0.0);
    EXPECT_EQ(out[6], 0.0);
  }
}

TEST_F(TBLLookupTest, EndsTheRunBeyondTheTables) {
  struct Case {
    double E, p;
    const char* message;
  };
  const Case cases[] = {
      {8254041.852, 1.0, "E= 8.25404e\\+06 eV, p=1 angstroms\n# nE= 71, np=13\n$"},
      {2e7, 0.3, "E= 2e\\+07 eV, p=0.3 angstroms\n# nE= 71, np=9\n$"},
      {100.0, 5.0, "E= 100 eV, p=5 angstroms\n# nE= 12, np=29\n$"},
      {10.0, 6.5, "E= 10 eV, p=6.5 angstroms\n# nE= 0, np=29\n$"},
  };
  for (const Case& c : cases) {
    double out[7];
    EXPECT_EXIT(tables_->Lookup(1, 2, c.E, c.p, out),
                ::testing::ExitedWithCode(ExitCode::kBeyondTables & 0xFF),
                std::string("^# Error: Maximum energy tabulated reached\n# ") + c.message);
  }
}

// ---------------------------------------------------------------------------------------------
// Cached files that cannot be trusted

TEST(TBLCacheTest, IncompleteFilesAreNotUsed) {
  const std::string dir = FreshTableDir("cache");
  const std::vector<double> t = SyntheticTable();
  // B-Si: a truncated binary form next to a complete text form.
  ASSERT_TRUE(WriteFileAtomic(dir + "Zel0514.lit", BinaryFile(t).substr(0, 1000)));
  WriteStamped(dir + "Zel0514.dat", TextFile(t, kTableValues), 0, 1);
  // Si-B: a text form that stops after 100 lines.
  ASSERT_TRUE(WriteFileAtomic(dir + "Zel1405.dat", TextFile(t, 700)));

  TBL tables;
  ::testing::internal::CaptureStderr();
  tables.Init(BoronSilicon());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("# Warning: TBL::LoadBinary, " + dir +
                     "Zel0514.lit is incomplete (1000 of 121160 bytes); rebuilt\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("# Found ... " + dir + "Zel0514.dat\n"), std::string::npos) << log;
  EXPECT_NE(log.find("# Warning: TBL::LoadASCII, " + dir +
                     "Zel1405.dat is incomplete (700 of 15120 values); rebuilt\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("# Found ... " + dir + "Zel1405.dat"), std::string::npos);

  // The text form replaced the short binary form; the incomplete one left the pair to be
  // generated and wrote nothing.
  ASSERT_NE(tables.Table(0, 1), nullptr);
  EXPECT_EQ(tables.Table(1, 0), nullptr);
  EXPECT_EQ(ReadFile(dir + "Zel0514.lit").size(), static_cast<size_t>(kBinaryTableBytes));
  EXPECT_FALSE(std::filesystem::exists(dir + "Zel1405.lit"));
  for (int k = 0; k < kTableValues; ++k) ASSERT_NEAR(tables.Table(0, 1)[k], t[k], 5e-7) << k;
}

// ---------------------------------------------------------------------------------------------
// Generation on first use and the caches of later runs

TEST(TBLLifecycleTest, GeneratedThenCachedAsTextThenBinary) {
  const std::string dir = FreshTableDir("lifecycle");
  const std::string dat = dir + "Zel0514.dat";
  const std::string lit = dir + "Zel0514.lit";

  // First run: nothing in the directory, the first lookup generates the table.
  std::vector<double> generated;
  {
    TBL tables;
    ::testing::internal::CaptureStderr();
    tables.Init(BoronSilicon());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (int a = 0; a < 2; ++a)
      for (int i = 0; i < 2; ++i) EXPECT_EQ(tables.Table(a, i), nullptr);

    ::testing::internal::CaptureStderr();
    double out[7];
    tables.Lookup(1, 2, 1000.0, 0.1, out);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind("# Generating nuclear stopping table Zel0514.dat\n"
                        "# Z1 = 5,Z2 = 14,W1 = 11,W2 = 28.086\n",
                        0),
              0u)
        << log.substr(0, 200);
    // The last energy's progress texts, each followed by as many backspaces as it has characters.
    const size_t last = log.find("( 71:  0) ");
    ASSERT_NE(last, std::string::npos);
    const size_t index = BackspacedText(log, last);
    ASSERT_NE(index, std::string::npos) << log.substr(last);
    EXPECT_EQ(log.compare(index, 30, "# Index  71/ 71 calculated in "), 0) << log.substr(index);
    EXPECT_EQ(log.compare(BackspacedText(log, index), 12, "\n# Found ..."), 0);
    EXPECT_NE(log.find("# Found ... " + dat + "\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(lit));
    ASSERT_NE(tables.Table(0, 1), nullptr);
    EXPECT_EQ(tables.Table(1, 0), nullptr);  // only the pair that collided
    generated.assign(tables.Table(0, 1), tables.Table(0, 1) + kTableValues);
    EXPECT_GT(out[4], 0.0);
    EXPECT_LT(out[3], 1000.0);
  }

  // The text form, byte for byte: header, then one line of seven %15.6f fields per grid point.
  const std::string text = ReadFile(dat);
  ASSERT_EQ(text.size(), 200u + 2160u * (7u * 15u + 6u + 1u));
  EXPECT_EQ(text.substr(0, 17), std::string("nE=72,nS=30,nV=7\0", 17));
  EXPECT_EQ(text.substr(17, 182), std::string(182, '%'));
  EXPECT_EQ(text[199], '\n');
  for (size_t k = 0; k < 2160; ++k) {
    const std::string one = text.substr(200 + k * 112, 112);
    for (int f = 0; f < 7; ++f) {
      ASSERT_TRUE(IsFixed6(one.substr(f * 16, 15))) << "line " << k << ": " << one;
      ASSERT_EQ(one[f * 16 + 15], f == 6 ? '\n' : ' ') << "line " << k << ": " << one;
    }
    EXPECT_EQ(one.substr(5 * 16), "       0.000000        0.000000\n");
  }
  EXPECT_EQ(Numbers(text.substr(200)), generated);  // the table in use is the one read back

  // Second run: the text form is found and the binary form written.
  {
    TBL tables;
    ::testing::internal::CaptureStderr();
    tables.Init(BoronSilicon());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "# Found ... " + dat + "\n");
    const std::string binary = ReadFile(lit);
    ASSERT_EQ(binary.size(), 121160u);
    EXPECT_EQ(binary.substr(0, 18), std::string("nE=72,n_S=30,nV=7\0", 18));
    EXPECT_EQ(binary.substr(18, 181), std::string(181, '%'));
    EXPECT_EQ(binary[199], '\n');
    EXPECT_EQ(std::memcmp(binary.data() + 200, generated.data(), kTableBytes), 0);
    EXPECT_EQ(std::memcmp(tables.Header(), binary.data(), 200), 0);
  }

  // Third run: the binary form, complete.
  {
    TBL tables;
    ::testing::internal::CaptureStderr();
    tables.Init(BoronSilicon());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "# Found \33[34m" + lit + " \33[0m(100%) OK. \n");
    ASSERT_NE(tables.Table(0, 1), nullptr);
    EXPECT_EQ(std::memcmp(tables.Table(0, 1), generated.data(), kTableBytes), 0);
  }
}

}  // namespace
