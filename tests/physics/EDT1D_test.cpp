// Radial electron density tables: reading rules, the log-linear lookup with its extrapolations,
// and the refusal of tables the lookup cannot use.

#include "physics/EDT1D.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestScratch.h"
#include "base/RandomGenerator.h"

namespace {

// A fresh scratch folder for the running test, set as the density directory.
std::string UseScratchDensityDir() {
  return UseFreshTableFolder("EDTDIR", "edt1d");
}

void WriteRows(const std::string& path, const std::vector<std::pair<double, double>>& rows) {
  std::ofstream out(path);
  out.precision(17);
  for (const auto& [r, rho] : rows) out << r << " " << rho << "\n";
}

// The lookup as the table describes it: bisection from row 1, log-linear between rows hi-1, hi.
double Bisected(const std::vector<double>& r, const std::vector<double>& lnRho, double x) {
  if (x <= 0.0) return 0.0;
  const int n = static_cast<int>(r.size()) - 1;
  int lo = 1;
  int hi = n;
  do {
    const int mid = (lo + hi) / 2;
    if (x < r[mid]) {
      hi = mid;
    } else {
      lo = mid;
    }
  } while (hi - lo != 1);
  const double slope = (lnRho[hi] - lnRho[hi - 1]) / (r[hi] - r[hi - 1]);
  return std::exp(lnRho[hi - 1] + (x - r[hi - 1]) * slope);
}

TEST(EDT1D, LookupIsLogLinearWithExtrapolationOnBothSides) {
  const std::string dir = UseScratchDensityDir();
  // ln ρ: 5 (row 0, never used), then 2, 0, -1, -4 at r = 0.5, 1, 2, 3.
  WriteRows(dir + "N14.den", {{0.1, std::exp(5.0)},
                              {0.5, std::exp(2.0)},
                              {1.0, std::exp(0.0)},
                              {2.0, std::exp(-1.0)},
                              {3.0, std::exp(-4.0)}});
  auto table = std::make_unique<EDT1D>();
  table->ReadTable("N14.den");
  EXPECT_EQ(table->LastIndex(), 4);

  struct Case {
    double r;
    double lnRho;
  };
  const Case cases[] = {
      {0.5, 2.0},  {1.0, 0.0},  {0.75, 1.0},
      {1.5, -0.5}, {2.5, -2.5}, {0.25, 3.0},  // below r_1: rows 1 and 2, not row 0
      {0.05, 3.8},                            // even below row 0
      {4.0, -7.0},                            // beyond the last row: last interval continued
      {3.0, -4.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(table->Density(c.r), std::exp(c.lnRho), 1e-12 * std::exp(c.lnRho)) << c.r;
  }
  EXPECT_EQ(table->Density(0.0), 0.0);
  EXPECT_EQ(table->Density(-1.0), 0.0);
}

TEST(EDT1D, FastLookupMatchesBisectionOnADenseLogMesh) {
  const std::string dir = UseScratchDensityDir();
  std::vector<std::pair<double, double>> rows;
  for (int i = 0; i < 1900; ++i) {
    const double r = 2.5e-4 * std::exp(0.0065 * i);
    rows.push_back({r, 50.0 * std::exp(-3.0 * r) + 1e-3 * std::exp(-0.5 * r)});
  }
  WriteRows(dir + "N14.den", rows);
  auto table = std::make_unique<EDT1D>();
  table->ReadTable("N14.den");
  // The reference works from the values as the reader stores them.
  std::vector<double> r, lnRho;
  std::ifstream in(dir + "N14.den");
  for (double a, b; in >> a >> b;) {
    r.push_back(a);
    lnRho.push_back(std::log(b));
  }
  ASSERT_EQ(static_cast<int>(r.size()) - 1, table->LastIndex());

  RandomGenerator g;
  std::vector<double> probes = {r[1], r[2], r.back(), r[1000], r[1000] * (1 + 1e-16), 1e-6, 40.0};
  for (int i = 0; i < 20000; ++i) probes.push_back(14.0 * g.Uniform() * g.Uniform());
  for (double x : probes) EXPECT_EQ(table->Density(x), Bisected(r, lnRho, x)) << x;
}

TEST(EDT1D, ReadingStopsAtTheFirstUnusableRowOrAfter2000Rows) {
  const std::string dir = UseScratchDensityDir();
  WriteRows(dir + "N05.den",
            {{0.0, 9.0}, {0.5, 4.0}, {1.0, 2.0}, {1.5, 1.0}, {2.0, 0.5}, {2.5, 0.0}, {3.0, 0.1}});
  std::vector<std::pair<double, double>> many;
  for (int i = 0; i < 2100; ++i) many.push_back({0.01 * i, std::exp(-0.01 * i)});
  WriteRows(dir + "N07.den", many);

  const std::pair<const char*, int> cases[] = {{"N05.den", 4}, {"N07.den", 1999}};
  for (const auto& [name, last] : cases) {
    auto table = std::make_unique<EDT1D>();
    ::testing::internal::CaptureStderr();
    table->ReadTable(name);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(table->LastIndex(), last) << name;
    EXPECT_EQ(err, "(" + dir + name + ") ND = " + std::to_string(last) + "\n");
  }
}

// The rows of a shipped radial density file.
std::vector<std::pair<double, double>> ShippedRows(int z) {
  char name[32];
  std::snprintf(name, sizeof name, "/data/density/N%02d.den", z);
  std::ifstream in(std::string(VANTOREL_SOURCE_DIR) + name);
  std::vector<std::pair<double, double>> rows;
  for (double r, rho; in >> r >> rho;) rows.push_back({r, rho});
  return rows;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(EDT1D, ElectronCountOfShippedTablesIsTheirAtomicNumber) {
  const std::string dir = UseScratchDensityDir();
  // Silicon whole, and without the last 71 rows (beyond 8 Å, where the exponential continuation
  // of the last row still accounts for the tail); boron whole.
  const auto silicon = ShippedRows(14);
  ASSERT_GT(silicon.size(), 1600u);
  WriteRows(dir + "N14.den", silicon);
  WriteRows(dir + "N15.den", {silicon.begin(), silicon.begin() + 1600});
  WriteRows(dir + "N05.den", ShippedRows(5));
  const std::pair<const char*, int> cases[] = {{"N14.den", 14}, {"N15.den", 14}, {"N05.den", 5}};
  for (const auto& [name, z] : cases) {
    auto table = std::make_unique<EDT1D>();
    ::testing::internal::CaptureStderr();
    table->ReadTable(name, z);
    ::testing::internal::GetCapturedStderr();
    EXPECT_GT(table->LastIndex(), 1000) << name;
  }
}

TEST(EDT1DDeathTest, UnusableTablesAreRefused) {
  const std::string dir = UseScratchDensityDir();
  const auto silicon = ShippedRows(14);
  ASSERT_GT(silicon.size(), 1000u);
  struct Case {
    const char* name;
    int z;
    std::string text;  // written as the file unless empty
    const char* message;
  };
  std::ostringstream cut;  // the first 800 rows: the density stops inside the atom
  cut.precision(17);
  for (size_t i = 0; i < 800; ++i) cut << silicon[i].first << " " << silicon[i].second << "\n";
  std::ostringstream full;
  full.precision(17);
  for (const auto& [r, rho] : silicon) full << r << " " << rho << "\n";
  const Case cases[] = {
      // The third row has ρ = 0: two rows remain, too few for the interval search.
      {"N05.den", 0, "0 9\n0.5 4\n1 0\n1.5 1\n2 0.5\n",
       "# Error: EDT1D::ReadTable, .*N05.den holds 2 usable rows; a radial density needs at "
       "least 4"},
      {"N06.den", 0, "0 9\n0.5 4\n1 2\n1 1\n2 0.5\n",
       "# Error: EDT1D::ReadTable, radii do not increase at row 4 of .*N06.den"},
      {"N07.den", 0, "0 9\n0.5 4\n1 2\n1.5 1\n-2 0.5\n2.5 0.2\n",
       "N07.den has the negative radius of row 5"},
      {"N08.den", 0, "0 9\n0.5 4\n1 2\n1.5 -1\n2 0.5\n",
       "N08.den has the negative density of row 4"},
      {"N09.den", 0, "0 9\n0.5 nan\n1 2\n1.5 1\n2 0.5\n",
       "N09.den holds \"nan\" in row 2 where a finite number is expected"},
      {"N10.den", 0, "0 9\n0.5 4\n1 1e400\n1.5 1\n2 0.5\n", "holds \"1e400\" in row 3"},
      {"N11.den", 0, "0 9\n0.5 4\n1 2,5\n1.5 1\n2 0.5\n", "holds \"2,5\" in row 3"},
      {"N12.den", 0, "0 9\n0.5 4\n1 2\n1.5 1\n2\n", "N12.den ends with an incomplete row"},
      {"N14.den", 14, cut.str(), "N14.den holds [0-9.]+ electrons .* not the 14 of its atom"},
      {"N13.den", 13, full.str(), "N13.den holds 14.* electrons .* not the 13 of its atom"},
      {"N99.den", 0, "", "# Error: EDT1D::ReadTable, File \\(1D\\) not found: .*N99.den"},
  };
  for (const Case& c : cases) {
    if (!c.text.empty()) WriteText(dir + c.name, c.text);
    const int code = std::string(c.name) == "N99.den" ? 300 & 0xFF : 2;
    EXPECT_EXIT(EDT1D().ReadTable(c.name, c.z), ::testing::ExitedWithCode(code), c.message)
        << c.name;
  }
}

}  // namespace
