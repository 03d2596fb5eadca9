// The committed radial electron densities data/density/N01.den ... N92.den: shape of every table
// and its electron count, 4π∫r²ρ dr = Z within 1e-3, counted the way tools/make_densities.py
// counts it (trapezoid over the rows plus the reader's exponential extrapolations outside them).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "physics/EDT1D.h"

namespace {

struct RadialRows {
  std::vector<double> r;    // Å
  std::vector<double> rho;  // electrons/Å³
};

std::string DensityFolder() {
  return std::string(VANTOREL_SOURCE_DIR) + "/data/density/";
}

std::string TableName(int z) {
  char name[16];
  std::snprintf(name, sizeof name, "N%02d.den", z);
  return name;
}

// Every whitespace-separated pair of the file; nullopt when a token is not a number or one is
// left over.
std::optional<RadialRows> ReadRows(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  RadialRows rows;
  double r = 0.0;
  double rho = 0.0;
  while (in >> r >> rho) {
    rows.r.push_back(r);
    rows.rho.push_back(rho);
  }
  if (!in.eof()) return std::nullopt;
  return rows;
}

// The program's count (trapezoid plus the reader's continuations of ln ρ) over a table's rows.
double ElectronCount(const RadialRows& t) {
  return RadialElectronCount(t.r.data(), t.rho.data(), static_cast<int>(t.r.size()));
}

class RadialDensityData : public ::testing::TestWithParam<int> {};

TEST_P(RadialDensityData, TableIsWellFormedAndHoldsZElectrons) {
  const int z = GetParam();
  const std::string path = DensityFolder() + TableName(z);
  const std::optional<RadialRows> rows = ReadRows(path);
  ASSERT_TRUE(rows.has_value()) << path << " is missing or holds a non-numeric token";

  const size_t n = rows->r.size();
  ASSERT_GE(n, 4u) << path;
  ASSERT_LE(n, static_cast<size_t>(kRadialRows)) << path;
  ASSERT_GT(rows->r[0], 0.0) << path;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(std::isfinite(rows->rho[i]) && rows->rho[i] > 0.0) << path << " row " << i + 1;
    if (i > 0) {
      ASSERT_GT(rows->r[i], rows->r[i - 1]) << path << " row " << i + 1;
    }
  }

  EXPECT_NEAR(ElectronCount(*rows), z, 1e-3) << path;

  // The program's reader takes every row.
  const char* saved = std::getenv("EDTDIR");
  const std::string previous = saved ? saved : "";
  setenv("EDTDIR", DensityFolder().c_str(), 1);
  auto table = std::make_unique<EDT1D>();
  table->ReadTable(TableName(z));
  if (saved) {
    setenv("EDTDIR", previous.c_str(), 1);
  } else {
    unsetenv("EDTDIR");
  }
  EXPECT_EQ(table->LastIndex() + 1, static_cast<int>(n)) << path;
}

INSTANTIATE_TEST_SUITE_P(Elements, RadialDensityData, ::testing::Range(1, 93),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Z" + std::to_string(info.param);
                         });

// The counting rule itself, on a hydrogen-like density ρ = e^{−2r}/π (exactly one electron)
// sampled on a logarithmic mesh from 0.3 to 4 Å: about 2% of the electron lies inside the first
// row and 1.4% beyond the last, which only the extrapolations recover; the trapezoid bias of
// the mesh is dx²/6 ≈ 7e-6.
TEST(RadialDensityCount, ExtrapolationsRecoverHydrogenLikeElectron) {
  const double dx = 0.0065;
  RadialRows t;
  for (double x = std::log(0.3); x <= std::log(4.0); x += dx) {
    const double r = std::exp(x);
    t.r.push_back(r);
    t.rho.push_back(std::exp(-2.0 * r) / std::numbers::pi);
  }
  EXPECT_NEAR(ElectronCount(t), 1.0, 1e-5);
}

}  // namespace
