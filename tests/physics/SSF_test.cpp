/*
 * Tests the screening functions that Init fills as φ and dφ/dr on a radial grid of 0.005 Å steps.
 * It covers the analytic codes, the cutoff of Lookup near 5 Å, the letters and file names of each
 * code, and the tabulated files read with or without a derivative column. Each test first installs
 * an empty table folder through TABLES3DDIR, because Init reads the file for the pair and code
 * from there. Input that Init cannot use ends the process, so those cases run as death tests.
 */
#include "physics/SSF.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestScratch.h"
#include "base/AtomicFile.h"
#include "config/Parameters.h"

namespace {

// A fresh, empty table directory for one test, installed as TABLES3DDIR.
std::string FreshTableDir(const std::string& name) {
  // The path that comes back has file names appended to it directly, so it ends in a separator.
  return UseFreshTableFolder("TABLES3DDIR", "ssf", name);
}

void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the statement, before any Init reads
  // the file.
  std::ofstream(path) << text;
}

TEST(SSFTest, AnalyticFunctionsValuesAndDerivatives) {
  // Reference values at r = 0.2 Å for the pair (5, 14), evaluated independently of the code.
  struct Case {
    int code;
    double atOrigin;
    double at02;
  };
  // Codes 7 and 65535 expect exactly the code-0 values, so codes without a function of their own
  // fall back to the universal one. Only code 4 has φ(0) different from 1.
  const Case cases[] = {{0, 1.0, 0.31863624729563156},    {2, 1.0, 0.3291510133177558},
                        {3, 1.0, 0.33214754505467464},    {4, 1.00008, 0.3231799027843533},
                        {5, 1.0, 0.2461516251525194},     {7, 1.0, 0.31863624729563156},
                        {65535, 1.0, 0.31863624729563156}};
  auto s = std::make_unique<SSF>();
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    s->Init(5, 14, c.code);
    // The screening length depends only on the pair, so every code gives the same value.
    EXPECT_NEAR(s->a, 0.14267293472141948, 1e-15);
    EXPECT_NEAR(s->phi[0], c.atOrigin, 1e-12);
    // Index 40 is r = 40 × 0.005 = 0.2 Å.
    EXPECT_NEAR(s->phi[40], c.at02, 1e-12);
    // The derivative table is dφ/dr in 1/Å: compare with five-point differences of φ.
    for (int i : {20, 40, 200, 600, 990}) {
      // A five-point central difference has an error of order h⁴. The chosen indices keep i ± 2
      // inside the table.
      const double numeric =
          (8 * (s->phi[i + 1] - s->phi[i - 1]) - (s->phi[i + 2] - s->phi[i - 2])) /
          (12 * kScreeningStep);
      // The absolute term keeps the check from failing at large r, where the derivative is close
      // to zero.
      EXPECT_NEAR(s->dphi[i], numeric, 1e-3 * std::fabs(numeric) + 1e-12) << "i = " << i;
    }
    // At r = 0 there are no entries below the point to take a difference from, so only the sign is
    // checked.
    EXPECT_TRUE(std::isfinite(s->dphi[0]));
    EXPECT_LT(s->dphi[0], 0.0);
  }
  // Unknown codes are the universal function, entry for entry.
  auto universal = std::make_unique<SSF>();
  universal->Init(14, 5, 0);
  s->Init(14, 5, 9);
  for (int i = 0; i < kScreeningPoints; ++i) {
    // Exact equality: the fallback must compute the very same numbers, not close ones.
    ASSERT_EQ(s->phi[i], universal->phi[i]);
    ASSERT_EQ(s->dphi[i], universal->dphi[i]);
  }
}

TEST(SSFTest, LookupCutsOffAt499) {
  auto s = std::make_unique<SSF>();
  s->Init(1, 1, 5);  // Bohr, a = 0.234 Å: φ(4.985) is still well above 0
  double phi = -1.0, dphi = -1.0;
  // 4.9875 Å is 997.5 steps, so linear interpolation gives the mean of entries 997 and 998.
  s->Lookup(4.9875, phi, dphi);  // the last interval that is still interpolated
  EXPECT_NEAR(phi, 0.5 * (s->phi[997] + s->phi[998]), 1e-6 * phi);
  EXPECT_GT(phi, 0.0);
  // 4.99 Å is index 998. Both outputs are already zero there even though phi[998] is positive, so
  // the final interval is never used.
  s->Lookup(4.99, phi, dphi);
  EXPECT_EQ(phi, 0.0);
  EXPECT_EQ(dphi, 0.0);
}

TEST(SSFTest, TableLettersAndFileNames) {
  // Codes 1 and 6 share 'S', and codes without a letter of their own get 'Z', as code 0 does.
  const std::pair<int, char> letters[] = {{0, 'Z'}, {1, 'S'}, {2, 'T'}, {3, 'M'},  {4, 'L'},
                                          {5, 'B'}, {6, 'S'}, {7, 'Z'}, {99, 'Z'}, {-1, 'Z'}};
  for (auto [code, letter] : letters) EXPECT_EQ(ScreeningLetter(code), letter) << code;

  // The name is the letter, "el", the two atomic numbers in the order given with at least two
  // digits each (101 keeps its three), and ".dat".
  EXPECT_EQ(ScatteringTableName(5, 14, 0), "Zel0514.dat");
  EXPECT_EQ(ScatteringTableName(14, 5, 3), "Mel1405.dat");
  EXPECT_EQ(ScatteringTableName(14, 5, 6), "Sel1405.dat");
  EXPECT_EQ(ScatteringTableName(101, 14, 0), "Zel10114.dat");

  // The pair table of the run is not symmetric; atomic numbers beyond its 100 x 100 entries use
  // the universal function.
  auto setup = std::make_unique<RunSetup>();
  // Only [14][5] is set, so the lookup uses the first atomic number as the row. Arguments outside
  // the table give 0.
  setup->specificPotential[14][5] = 3;
  EXPECT_EQ(setup->ScreeningCode(14, 5), 3);
  EXPECT_EQ(setup->ScreeningCode(5, 14), 0);
  EXPECT_EQ(setup->ScreeningCode(101, 14), 0);
  EXPECT_EQ(setup->ScreeningCode(14, -1), 0);
}

// Rows of (r, φ, dφ/dr): row 0 takes no part, radii below row 1 are extrapolated from rows 1-2,
// radii beyond the last row from the last interval.
const char* const kThreeColumns =
    "0 9 9\n"
    "0.5 0.8 -0.4\n"
    "1 0.6 -0.3\n"
    "2 0.4 -0.1\n"
    "4 0.2 -0.05\n"
    "4.5 0.1 0.0\n";

TEST(SSFTest, TabulatedWithDerivative) {
  const std::string dir = FreshTableDir("dat");
  WriteText(dir + "ssf0514.dat", kThreeColumns);
  auto s = std::make_unique<SSF>();
  s->Init(5, 14, 1);
  EXPECT_NEAR(s->a, 0.14267293472141948, 1e-15);
  struct Point {
    int i;
    double phi, dphi;
  };
  // The expected values can be traced through the table. Index 50 is r = 0.25 Å: φ = 0.8 − 0.4 ×
  // (0.25 − 0.5) = 0.9, and dφ = −0.4 + 0.2 × (−0.25) = −0.45. Index 999 is r = 4.995 Å, past the
  // last row: φ = 0.1 − 0.2 × 0.495 = 0.001, and dφ = 0.1 × 0.495 = 0.0495.
  const Point points[] = {{0, 1.0, -0.5},      {50, 0.9, -0.45},   {150, 0.7, -0.35},
                          {400, 0.4, -0.1},    {600, 0.3, -0.075}, {850, 0.15, -0.025},
                          {999, 0.001, 0.0495}};
  for (const Point& p : points) {
    EXPECT_NEAR(s->phi[p.i], p.phi, 1e-12) << "i = " << p.i;
    EXPECT_NEAR(s->dphi[p.i], p.dphi, 1e-12) << "i = " << p.i;
  }
}

TEST(SSFTest, TabulatedWithoutDerivativeWritesDerivedTable) {
  const std::string dir = FreshTableDir("wopd");
  std::istringstream rows(kThreeColumns);
  std::ostringstream twoColumns;
  double r, phi, dphi;
  while (rows >> r >> phi >> dphi) twoColumns << r << " " << phi << "\n";
  WriteText(dir + "ssf1405.wopd", twoColumns.str());

  auto s = std::make_unique<SSF>();
  s->Init(14, 5, 6);
  EXPECT_NEAR(s->phi[150], 0.7, 1e-12);
  // Entry 0 is a backward difference that takes φ = 1 one step before the origin.
  EXPECT_NEAR(s->dphi[0], (s->phi[0] - 1.0) / 0.005, 1e-9);
  // Entry 150 is r = 0.75 Å. The difference (φ[150] − φ[149]) / 0.005 equals the slope (0.6 − 0.8)
  // / 0.5.
  EXPECT_NEAR(s->dphi[150], -0.4, 1e-9);  // backward difference on the 0.5-1 Å segment
  // r = 3.5 Å lies on the 2–4 Å segment, whose slope is (0.2 − 0.4) / 2.
  EXPECT_NEAR(s->dphi[700], -0.1, 1e-9);

  std::string text;
  // The derived table is saved with one line per grid point, each holding r, φ and dφ in default
  // stream formatting.
  ASSERT_TRUE(ReadWholeFile(dir + "ssf1405.w", text));
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0], "0 1 0");
  EXPECT_EQ(lines[150], "0.75 0.7 -0.4");
  // The last line's slope is that of the extrapolated 4–4.5 Å segment, (0.1 − 0.2) / 0.5.
  EXPECT_EQ(lines[999], "4.995 0.001 -0.2");
}

TEST(SSFDeathTest, MissingTabulatedFiles) {
  const std::string dir = FreshTableDir("missing");
  SSF* s = new SSF;
  // A process status keeps only the low eight bits of 300. The two messages differ in punctuation
  // ("Error:" and "Error,"), and the anchored patterns hold each to its exact form.
  EXPECT_EXIT(s->Init(5, 14, 1), ::testing::ExitedWithCode(300 & 0xFF),
              "^# Error: SSF::Init, I can't read the specific screening function " + dir +
                  "ssf0514\\.dat\n$");
  EXPECT_EXIT(s->Init(5, 14, 6), ::testing::ExitedWithCode(300 & 0xFF),
              "^# Error, SSF::Init, I can't read the specific screening function " + dir +
                  "ssf0514\\.wopd\n$");
  delete s;
}

TEST(SSFDeathTest, RefusesScreeningFilesOutsideTheGrid) {
  std::string many;
  // k runs from 0 to 1000, giving 1001 rows, one more than the limit.
  for (int k = 0; k <= 1000; ++k) many += std::to_string(0.001 * k) + " 1 0\n";
  struct Case {
    const char* file;
    std::string text;
    const char* why;
  };
  // Rows are counted from 1. Row 3 fails because its r equals that of row 2. The incomplete row
  // has two of its three columns.
  const Case cases[] = {
      {"ssf0514.dat", "0 1 0\n1 0.5 0\n2 0.2 0\n",
       "has 3 rows; it needs at least 4 and at most 1000"},
      {"ssf0514.dat", many, "has more than 1000 rows"},
      {"ssf0514.dat", "0 1 0\n1 0.5 0\n1 0.4 0\n2 0.2 0\n", "is not in increasing r at row 3"},
      {"ssf0514.dat", "0 1 0\n1 0.5 0\n2 0.2 x\n3 0.1 0\n", "holds \"x\" where a finite number"},
      {"ssf0514.dat", "0 1 0\n1 0.5 0\n2 0.2 0\n3 0.1 0\n4 0.1\n", "ends with an incomplete row"},
      {"ssf0514.wopd", "0 1\n1 0.5\n2 0.2\n", "has 3 rows"},
  };
  for (const Case& c : cases) {
    // Each case gets its own empty folder, so one case's file cannot answer for another.
    const std::string dir = FreshTableDir("refuse");
    WriteText(dir + c.file, c.text);
    // The extension picks the code: .dat is read with three columns by code 1, .wopd with two by
    // code 6.
    const int code = std::string(c.file).ends_with(".dat") ? 1 : 6;
    SSF* s = new SSF;
    // The refusals exit with status 2, unlike the missing-file case. The pattern is anchored only
    // at its start.
    EXPECT_EXIT(
        s->Init(5, 14, code), ::testing::ExitedWithCode(2),
        "^# Error: SSF::Init, the specific screening function " + dir + c.file + " " + c.why)
        << c.text;
    delete s;
  }
}

}  // namespace
