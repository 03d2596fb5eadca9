// Radial electron density tables: reading rules, the log-linear lookup with its extrapolations,
// and the refusal of tables the lookup cannot use.

#include "physics/EDT1D.h"

#include <gtest/gtest.h>

#include <cmath>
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
  WriteRows(dir + "N06.den",
            {{0.0, 9.0}, {0.5, 4.0}, {1.0, 2.0}, {1.5, 1.0}, {-2.0, 0.5}, {2.5, 0.2}});
  std::vector<std::pair<double, double>> many;
  for (int i = 0; i < 2100; ++i) many.push_back({0.01 * i, std::exp(-0.01 * i)});
  WriteRows(dir + "N07.den", many);

  const std::pair<const char*, int> cases[] = {{"N05.den", 4}, {"N06.den", 3}, {"N07.den", 1999}};
  for (const auto& [name, last] : cases) {
    auto table = std::make_unique<EDT1D>();
    ::testing::internal::CaptureStderr();
    table->ReadTable(name);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(table->LastIndex(), last) << name;
    EXPECT_EQ(err, "(" + dir + name + ") ND = " + std::to_string(last) + "\n");
  }
}

TEST(EDT1DDeathTest, UnusableTablesAreRefused) {
  const std::string dir = UseScratchDensityDir();
  // The third row has ρ = 0: two rows remain, too few for the interval search.
  WriteRows(dir + "N05.den", {{0.0, 9.0}, {0.5, 4.0}, {1.0, 0.0}, {1.5, 1.0}, {2.0, 0.5}});
  WriteRows(dir + "N06.den", {{0.0, 9.0}, {0.5, 4.0}, {1.0, 2.0}, {1.0, 1.0}, {2.0, 0.5}});
  EXPECT_EXIT(EDT1D().ReadTable("N05.den"), ::testing::ExitedWithCode(2),
              "# Error: EDT1D::ReadTable, .*N05.den holds 2 usable rows; a radial density needs "
              "at least 4");
  EXPECT_EXIT(EDT1D().ReadTable("N06.den"), ::testing::ExitedWithCode(2),
              "# Error: EDT1D::ReadTable, radii do not increase at row 4 of .*N06.den");
  EXPECT_EXIT(EDT1D().ReadTable("N99.den"), ::testing::ExitedWithCode(300 & 0xFF),
              "# Error: EDT1D::ReadTable, File \\(1D\\) not found: .*N99.den");
}

}  // namespace
