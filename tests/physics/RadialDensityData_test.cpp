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

constexpr double kFourPi = 4.0 * std::numbers::pi;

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

// 4π ∫_a^c r² ρ0 e^{b (r − r0)} dr; c may be +∞ when b < 0.
double ExponentialMoment(double r0, double rho0, double b, double a, double c) {
  if (b == 0.0) return kFourPi * rho0 * (c * c * c - a * a * a) / 3.0;
  const auto primitive = [&](double x) {
    return rho0 * std::exp(b * (x - r0)) * (x * x / b - 2.0 * x / (b * b) + 2.0 / (b * b * b));
  };
  const double upper = std::isinf(c) ? 0.0 : primitive(c);
  return kFourPi * (upper - primitive(a));
}

// Trapezoid rule for 4πr²ρ over the rows, plus the reader's continuations of ln ρ below the
// first row (the line through r[1] and r[2]) and beyond the last (the line through the last
// two rows). Needs at least 3 rows.
double ElectronCount(const RadialRows& t) {
  const auto& r = t.r;
  const auto& rho = t.rho;
  const size_t n = r.size();
  double total = 0.0;
  for (size_t i = 0; i + 1 < n; ++i) {
    total += 0.5 * (r[i + 1] - r[i]) * kFourPi *
             (r[i] * r[i] * rho[i] + r[i + 1] * r[i + 1] * rho[i + 1]);
  }
  const double inner = (std::log(rho[2]) - std::log(rho[1])) / (r[2] - r[1]);
  total += ExponentialMoment(r[1], rho[1], inner, 0.0, r[0]);
  const double outer = (std::log(rho[n - 1]) - std::log(rho[n - 2])) / (r[n - 1] - r[n - 2]);
  if (!(outer < 0.0)) return std::numeric_limits<double>::infinity();
  total += ExponentialMoment(r[n - 1], rho[n - 1], outer, r[n - 1],
                             std::numeric_limits<double>::infinity());
  return total;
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
