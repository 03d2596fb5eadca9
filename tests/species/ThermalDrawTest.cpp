// The thermal displacement of a site, draw by draw, from a known state of both streams.
#include <gtest/gtest.h>

#include "base/RandomGenerator.h"
#include "base/SignRandom.h"
#include "species/Atom.h"
#include "species/Particle.h"
#include "species/Thermal.h"

namespace {

// The uniform stream after Seed(1802, 9373) and 20000 discarded draws gives the published
// values 6533892, 14220222, 7275067, 6172232, 8354498, 10633180 (x 2^-24). A draw u picks the
// quantile trunc(u * 2048) = trunc(value / 8192): 797, 1735, 888, 753, 1019, 1297 (the last one
// from 1297.99, so rounding instead of truncating would pick 1298).
// The sign stream is the C library's rand() after srand(1): 1804289383, 846930886, 1681692777,
// 1714636915, 1957747793, 424238335; a value at or below 1073741822 makes the component
// negative: +, -, +, +, +, -.
TEST(ThermalDrawTest, FixedStreamsGiveTheHandDerivedDisplacements) {
  double thermal[kThermalTableEntries] = {};
  List<Atom> atoms;
  atoms.Add(Atom("Si", 28.086, 14, 645.0));
  ThermalSetUp(thermal, atoms, 300.0);
  const double a = atoms.Front().TAmp;
  ASSERT_GT(a, 0.0);
  const double* g = thermal;

  struct Case {
    Vector start;
    Vector expected;
  };
  const Case cases[] = {
      {{0.0, 0.0, 0.0}, {a * g[797], -a * g[1735], a * g[888]}},
      {{1.0, -2.0, 0.5}, {1.0 + a * g[753], -2.0 + a * g[1019], 0.5 - a * g[1297]}},
  };

  RandomGenerator generator;
  generator.Seed(1802, 9373);
  for (int i = 0; i < 20000; ++i) generator.Uniform();
  generator.signs.Seed(1);
  for (const Case& c : cases) {
    Particle p;
    p.site.position = c.start;
    p.Abs = {7.0, 8.0, 9.0};
    ThermalDisplacement(thermal, p, 1, generator);
    EXPECT_DOUBLE_EQ(p.site.position.x, c.expected.x);
    EXPECT_DOUBLE_EQ(p.site.position.y, c.expected.y);
    EXPECT_DOUBLE_EQ(p.site.position.z, c.expected.z);
    EXPECT_EQ(p.Abs, (Vector{7.0, 8.0, 9.0}));
  }
}

}  // namespace
