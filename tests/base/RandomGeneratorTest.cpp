#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "base/RandomGenerator.h"
#include "base/WideLanes.h"

namespace {

// Feeds a fixed sequence of draws and counts how many were taken.
class FixedDraws {
 public:
  explicit FixedDraws(std::vector<double> values) : values_(std::move(values)) {}
  double operator()() {
    EXPECT_LT(taken_, values_.size()) << "more draws than supplied";
    return taken_ < values_.size() ? values_[taken_++] : 0.5;
  }
  std::size_t taken() const { return taken_; }

 private:
  std::vector<double> values_;
  std::size_t taken_ = 0;
};

void ExpectNear(const Vector& actual, const Vector& expected, double tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

double Determinant(const Matrix3& m) {
  return Dot(m.row[0], Cross(m.row[1], m.row[2]));
}

TEST(RandomGeneratorTest, PublishedCheckValues) {
  RandomGenerator generator;
  generator.Seed(1802, 9373);
  for (int i = 0; i < 20000; ++i) generator.Uniform();
  for (double expected : {6533892.0, 14220222.0, 7275067.0, 6172232.0, 8354498.0, 10633180.0}) {
    EXPECT_EQ(generator.Uniform() * 16777216.0, expected);
  }
  // The constructor seeds with the same pair.
  RandomGenerator fresh;
  RandomGenerator seeded;
  seeded.Seed(1802, 9373);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(fresh.Uniform(), seeded.Uniform());
}

// RANMAR one value at a time from its table of 97 (the textbook form): the reference for the
// generator's batches.
class PlainRanmar {
 public:
  PlainRanmar(int32_t seed1, int32_t seed2) {
    uint32_t i = (seed1 / 177) % 177 + 2, j = seed1 % 177 + 2;
    uint32_t k = (seed2 / 169) % 178 + 1, l = seed2 % 169;
    for (int32_t& value : u_) {
      value = 0;
      int32_t t = 1 << 24;
      for (int b = 0; b < 24; ++b) {
        const uint32_t m = ((i * j % 179) * k) % 179;
        i = j;
        j = k;
        k = m;
        l = (53 * l + 1) % 169;
        t /= 2;
        if ((l * m) % 64 >= 32) value += t;
      }
    }
  }
  double Next() {
    int32_t r = u_[i97_] - u_[j97_];
    if (r < 0) r += 1 << 24;
    u_[i97_] = r;
    i97_ = i97_ == 0 ? 96 : i97_ - 1;
    j97_ = j97_ == 0 ? 96 : j97_ - 1;
    c_ -= 7654321;
    if (c_ < 0) c_ += 16777213;
    r -= c_;
    if (r < 0) r += 1 << 24;
    return r / 16777216.0;
  }

 private:
  int32_t u_[97];
  int i97_ = 96, j97_ = 32;
  int32_t c_ = 362436;
};

// The batched stream gives the textbook values in the textbook order, whether they are taken
// one by one or in runs of any length (across the batches' edges), in a copy, and from the start
// again after reseeding part-way through a batch; with the batches made in four lanes and, where
// the processor has AVX2, in eight.
TEST(RandomGeneratorTest, BatchesGiveThePlainSequence) {
  for (const auto& [seed1, seed2, wide] :
       {std::tuple{1802, 9373, false}, std::tuple{1234, 5678, false}, std::tuple{0, 0, false},
        std::tuple{31328, 30081, false}, std::tuple{1802, 9373, true}, std::tuple{1234, 5678, true},
        std::tuple{0, 0, true}, std::tuple{31328, 30081, true}}) {
    RandomGenerator g;
    g.UseWideLanes(wide);
    SCOPED_TRACE(testing::Message()
                 << seed1 << " " << seed2 << (g.WideLanes() ? " eight" : " four") << " lanes");
    g.Seed(seed1, seed2);
    PlainRanmar plain(seed1, seed2);
    long drawn = 0;
    auto expectRun = [&](int n) {
      const int32_t* values = g.WholeUniforms(n);
      for (int i = 0; i < n; ++i, ++drawn) {
        ASSERT_EQ(values[i] * (1.0 / 16777216.0), plain.Next()) << "draw " << drawn;
      }
    };
    for (int i = 0; i < 300000; ++i, ++drawn) ASSERT_EQ(g.Uniform(), plain.Next()) << drawn;
    for (int n : {1, 383, 384, 127, 128, 129, 384, 2, 97, 33, 384, 384, 5, 348, 348, 348}) {
      expectRun(n);
      for (int i = 0; i < n % 7; ++i, ++drawn) ASSERT_EQ(g.Uniform(), plain.Next()) << drawn;
    }
    // A copy goes on with the same values as the original.
    RandomGenerator copy = g;
    PlainRanmar plainCopy = plain;
    for (int i = 0; i < 1000; ++i) expectRun(1 + i % 384);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(copy.Uniform(), plainCopy.Next()) << "copy " << i;

    g.WholeUniforms(200);
    g.Seed(seed1, seed2);
    PlainRanmar again(seed1, seed2);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(g.Uniform(), again.Next()) << "after reseeding " << i;
  }
}

// A per-ion stream depends on the two seeds and the ion's index only, differs between ions and
// seeds, is uniform on [0, 1), and Seed goes back to the run-wide stream.
TEST(RandomGeneratorTest, PerIonStreams) {
  auto first = [](int32_t s1, int32_t s2, uint64_t ion) {
    RandomGenerator g;
    g.SeedIon(s1, s2, ion);
    std::vector<double> values;
    for (int i = 0; i < 8; ++i) values.push_back(g.Uniform());
    return values;
  };
  EXPECT_EQ(first(1, 2, 3), first(1, 2, 3));
  const std::vector<double> reference = first(1, 2, 3);
  for (const auto& [s1, s2, ion] : {std::tuple{1, 2, 4ull}, std::tuple{2, 2, 3ull},
                                    std::tuple{1, 3, 3ull}, std::tuple{2, 1, 3ull}}) {
    const std::vector<double> other = first(s1, s2, ion);
    for (size_t i = 0; i < reference.size(); ++i) EXPECT_NE(reference[i], other[i]);
  }

  RandomGenerator g;
  g.SeedIon(1234, 5678, 0);
  ASSERT_TRUE(g.PerIon());
  const int kDraws = 100000;
  int bins[10] = {};
  for (int i = 0; i < kDraws; ++i) {
    const double u = g.Uniform();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    ++bins[static_cast<int>(u * 10)];
  }
  // Every tenth holds 10 % of the draws within 5 standard deviations.
  for (int count : bins) EXPECT_NEAR(count, kDraws / 10, 5.0 * std::sqrt(kDraws * 0.09));

  g.Seed(1802, 9373);
  EXPECT_FALSE(g.PerIon());
  RandomGenerator fresh;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(g.Uniform(), fresh.Uniform());
}

TEST(RandomGeneratorTest, SeedRangeMessage) {
  const char* const kMessage =
      "\nThe first SEED must have a value beetwen 0 and 31328"
      "\nThe second SEED beetwen 0 and 30081\n";
  struct Case {
    int seed1, seed2;
    bool warns;
  };
  const Case cases[] = {{0, 0, false},    {31328, 30081, false}, {31329, 0, true},
                        {0, 30082, true}, {0, -1, true},         {-1, 0, true}};
  for (const Case& c : cases) {
    RandomGenerator generator;
    testing::internal::CaptureStderr();
    generator.Seed(c.seed1, c.seed2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warns ? kMessage : "")
        << c.seed1 << " " << c.seed2;
    // The generator still works after the message.
    double sum = 0.0;
    for (int i = 0; i < 1000; ++i) {
      const double u = generator.Uniform();
      ASSERT_GE(u, 0.0);
      ASSERT_LT(u, 1.0);
      sum += u;
    }
    EXPECT_NEAR(sum / 1000.0, 0.5, 0.05);
  }
}

TEST(RandomGeneratorTest, RandomRotationFromDraws) {
  FixedDraws draws({0.3, 0.4, 0.7, 0.6, 0.2, 0.5, 0.1, 0.8});
  Matrix3 m;
  RandomRotationFrom(draws, m);
  EXPECT_EQ(draws.taken(), 8u);
  ExpectNear(m.row[0], {-0.524308, 0.821538, -0.224}, 1e-6);
  ExpectNear(m.row[1], {-0.424, -0.48, -0.768}, 1e-6);
  ExpectNear(m.row[2], {-0.738462, -0.307692, 0.6}, 1e-6);

  // Rejected azimuth pairs are drawn again.
  FixedDraws rejected({0.9, 0.9, 0.3, 0.4, 0.7, 0.6, 0.2, 0.5, 0.1, 0.8});
  Matrix3 again;
  RandomRotationFrom(rejected, again);
  EXPECT_EQ(rejected.taken(), 10u);
  for (int k = 0; k < 3; ++k) ExpectNear(again.row[k], m.row[k], 0.0);

  // The generator's own rotations are proper and orthonormal.
  RandomGenerator generator;
  for (int i = 0; i < 100; ++i) {
    generator.RandomRotation(m);
    EXPECT_NEAR(Determinant(m), 1.0, 1e-12);
    EXPECT_NEAR(Dot(m.row[0], m.row[1]), 0.0, 1e-12);
    EXPECT_NEAR(Norm(m.row[2]), 1.0, 1e-12);
  }
}

TEST(RandomGeneratorTest, QuaternionRotationFromWords) {
  // A first point outside the unit disc and a second one at its centre are drawn again; then
  // (w, x) = (0, 1/2) and (y, z) = (1/2, 0)·√3: the half turn about (1/2, √3/2, 0).
  const uint64_t words[] = {0x7fffffff7fffffffull, 0x0000000040000000ull, 0ull,
                            0x4000000000000000ull};
  size_t taken = 0;
  Matrix3 m;
  QuaternionRotationFrom([&] { return words[taken++]; }, m);
  EXPECT_EQ(taken, 4u);
  const double h = std::sqrt(3.0) / 2.0;
  ExpectNear(m.row[0], {-0.5, h, 0.0}, 1e-15);
  ExpectNear(m.row[1], {h, 0.5, 0.0}, 1e-15);
  ExpectNear(m.row[2], {0.0, 0.0, -1.0}, 1e-15);
  // Negative halves: (w, x) = (-1/2, 0), (y, z) = (0, -1/2)·√3, the turn by 120° about z.
  const uint64_t negative[] = {0xc000000000000000ull, 0x00000000c0000000ull};
  taken = 0;
  QuaternionRotationFrom([&] { return negative[taken++]; }, m);
  ExpectNear(m.row[0], {-0.5, -h, 0.0}, 1e-15);
  ExpectNear(m.row[1], {h, -0.5, 0.0}, 1e-15);
  ExpectNear(m.row[2], {0.0, 0.0, 1.0}, 1e-15);
}

// How far the rotations of a sampler stray from the uniform distribution over orientations, in
// standard errors: that distribution gives every entry the mean 0 and the mean square 1/3, the
// trace (1 + 2 cos of the turning angle) the mean 0 and the mean square 1 (variance of its square
// 2), and the turning angle θ the distribution (θ - sin θ)/π, whose Kolmogorov-Smirnov distance
// is given in units of its 0.001 critical value 1.95/√n.
template <typename Sampler>
double HaarDeviation(Sampler&& sample, int n) {
  std::vector<double> angles;
  double entry[9] = {}, entry2[9] = {}, trace = 0.0, trace2 = 0.0;
  Matrix3 m;
  for (int i = 0; i < n; ++i) {
    sample(m);
    const double rows[9] = {m.row[0].x, m.row[0].y, m.row[0].z, m.row[1].x, m.row[1].y,
                            m.row[1].z, m.row[2].x, m.row[2].y, m.row[2].z};
    for (int k = 0; k < 9; ++k) {
      entry[k] += rows[k];
      entry2[k] += rows[k] * rows[k];
    }
    const double t = m.row[0].x + m.row[1].y + m.row[2].z;
    trace += t;
    trace2 += t * t;
    angles.push_back(std::acos(std::clamp(0.5 * (t - 1.0), -1.0, 1.0)));
  }
  double worst = 0.0;
  for (int k = 0; k < 9; ++k) {
    worst = std::max(worst, std::fabs(entry[k] / n) / std::sqrt(1.0 / 3.0 / n));
    worst = std::max(worst, std::fabs(entry2[k] / n - 1.0 / 3.0) / std::sqrt(4.0 / 45.0 / n));
  }
  worst = std::max(worst, std::fabs(trace / n) / std::sqrt(1.0 / n));
  worst = std::max(worst, std::fabs(trace2 / n - 1.0) / std::sqrt(2.0 / n));
  std::sort(angles.begin(), angles.end());
  double ks = 0.0;
  for (int i = 0; i < n; ++i) {
    const double F = (angles[i] - std::sin(angles[i])) / 3.141592653589793;
    ks = std::max({ks, std::fabs(F - static_cast<double>(i) / n),
                   std::fabs(F - static_cast<double>(i + 1) / n)});
  }
  // The angle's distance counts as 5 standard errors at its critical value.
  return std::max(worst, 5.0 * ks / (1.95 / std::sqrt(static_cast<double>(n))));
}

TEST(RandomGeneratorTest, RotationsAreUniformOverOrientations) {
  constexpr int kRotations = 100000;
  RandomGenerator shared;
  shared.Seed(1234, 5678);
  RandomGenerator perIon;
  perIon.SeedIon(1234, 5678, 7);
  ASSERT_TRUE(perIon.PerIon());
  // Every statistic within 5 standard errors (the angle's distance below its 0.001 critical
  // value), and every rotation proper and orthonormal.
  for (RandomGenerator* g : {&shared, &perIon}) {
    SCOPED_TRACE(g->PerIon() ? "per-ion stream" : "shared stream");
    double worstOrthogonality = 0.0;
    const double deviation = HaarDeviation(
        [&](Matrix3& m) {
          g->RandomRotation(m);
          for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
              const double expected = a == b ? 1.0 : 0.0;
              worstOrthogonality =
                  std::max(worstOrthogonality, std::fabs(Dot(m.row[a], m.row[b]) - expected));
            }
          }
          worstOrthogonality = std::max(worstOrthogonality, std::fabs(Determinant(m) - 1.0));
        },
        kRotations);
    EXPECT_LT(deviation, 5.0);
    EXPECT_LT(worstOrthogonality, 1e-14);
  }

  // Two samplers that look random and are not uniform over orientations fail the same checks:
  // a uniform axis turned by a uniform angle, and Euler angles with θ uniform instead of cos θ.
  std::mt19937_64 random(99);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  constexpr double kPi = 3.141592653589793;
  auto axisAngle = [&](Matrix3& m) {
    const double c = 2.0 * unit(random) - 1.0, phi = 2.0 * kPi * unit(random);
    const Vector n{std::sqrt(1.0 - c * c) * std::cos(phi), std::sqrt(1.0 - c * c) * std::sin(phi),
                   c};
    const double a = kPi * unit(random), ca = std::cos(a), sa = std::sin(a);
    m.row[0] = {ca + n.x * n.x * (1 - ca), n.x * n.y * (1 - ca) - n.z * sa,
                n.x * n.z * (1 - ca) + n.y * sa};
    m.row[1] = {n.y * n.x * (1 - ca) + n.z * sa, ca + n.y * n.y * (1 - ca),
                n.y * n.z * (1 - ca) - n.x * sa};
    m.row[2] = {n.z * n.x * (1 - ca) - n.y * sa, n.z * n.y * (1 - ca) + n.x * sa,
                ca + n.z * n.z * (1 - ca)};
  };
  auto eulerUniformTheta = [&](Matrix3& m) {
    const double phi = 2.0 * kPi * unit(random), theta = kPi * unit(random),
                 psi = 2.0 * kPi * unit(random);
    const double cf = std::cos(phi), sf = std::sin(phi), ct = std::cos(theta), st = std::sin(theta),
                 cp = std::cos(psi), sp = std::sin(psi);
    m.row[0] = {cf * ct * cp - sf * sp, -cf * ct * sp - sf * cp, cf * st};
    m.row[1] = {sf * ct * cp + cf * sp, -sf * ct * sp + cf * cp, sf * st};
    m.row[2] = {-st * cp, st * sp, ct};
  };
  EXPECT_GT(HaarDeviation(axisAngle, kRotations), 20.0);
  EXPECT_GT(HaarDeviation(eulerUniformTheta, kRotations), 20.0);
}

TEST(RandomGeneratorTest, DivergeDirectionFromDraws) {
  struct Case {
    Vector dir;
    Vector expected;
  };
  const Case cases[] = {
      {{1, 0, 0}, {0.992404, -0.034446, 0.118102}},
      {{0, 0, 1}, {0.118102, 0.034446, 0.992404}},
  };
  for (const Case& c : cases) {
    FixedDraws draws({0.3, 0.4, 0.7, 0.5});
    Vector dir = c.dir;
    EXPECT_EQ(DivergeDirectionFrom(draws, dir, 0, 10.0), 0);
    EXPECT_EQ(draws.taken(), 4u);
    ExpectNear(dir, c.expected, 1e-6);
  }
}

// Types 1 and 2 narrow the cone to the half-angle angle / sqrt(2). The azimuth draws 0.3, 0.4,
// 0.7 give cos(phi) = (0.09 - 0.16) / 0.25 = -0.28 and sin(phi) = -2 * 0.12 / 0.25 = -0.96
// (negated by 0.7 > 0.5). For dir = x the perpendicular pair is (0, 1, 0), (0, 0, -1), so the
// result is (cos t, -0.28 sin t, 0.96 sin t); for dir = z it is (-1, 0, 0), (0, -1, 0), giving
// (0.96 sin t, 0.28 sin t, cos t). cos t = o (1 - c) + c with c the cosine of the half-angle and
// o the polar factor: type 2 takes o = 0 (the cone's surface); type 1 rejects (p1, p2) =
// (0, 0.3) (psi = -pi, 0.6 > 1 + cos psi = 0) and accepts (0.375, 0.6) (psi = -pi/4,
// 1.2 <= 1 + cos psi), so o = cos(pi/4).
TEST(RandomGeneratorTest, DivergeDirectionNarrowsTheConeOfTypes1And2) {
  const double kPi = 3.141592653589793;
  struct Case {
    int type;
    double angle;
    std::vector<double> draws;
    double o;
  };
  const Case cases[] = {
      {2, 10.0, {0.3, 0.4, 0.7}, 0.0},
      {2, 4.0, {0.3, 0.4, 0.7}, 0.0},
      {1, 10.0, {0.3, 0.4, 0.7, 0.0, 0.3, 0.375, 0.6}, std::sqrt(0.5)},
  };
  for (const Case& c : cases) {
    const double half = c.angle / std::sqrt(2.0) * kPi / 180.0;
    const double ct = c.o * (1.0 - std::cos(half)) + std::cos(half);
    const double st = std::sqrt(1.0 - ct * ct);
    struct Axis {
      Vector dir, expected;
    };
    const Axis axes[] = {{UnitX, {ct, -0.28 * st, 0.96 * st}},
                         {{0.0, 0.0, 1.0}, {0.96 * st, 0.28 * st, ct}}};
    for (const Axis& axis : axes) {
      FixedDraws draws(c.draws);
      Vector dir = axis.dir;
      EXPECT_EQ(DivergeDirectionFrom(draws, dir, c.type, c.angle), c.type);
      EXPECT_EQ(draws.taken(), c.draws.size()) << "type " << c.type;
      ExpectNear(dir, axis.expected, 1e-9);
    }
  }
}

TEST(RandomGeneratorTest, DivergeDirectionWithoutAngle) {
  // With angle 0 the direction is unchanged for every type; the polar factor takes one draw
  // (type 0), two or more (type 1: a rejected pair costs two more) or none.
  struct Case {
    int type;
    std::vector<double> draws;
  };
  const Case cases[] = {
      {0, {0.3, 0.4, 0.7, 0.9}},
      {1, {0.3, 0.4, 0.7, 0.5, 0.2}},
      {1, {0.3, 0.4, 0.7, 0.0, 0.9, 0.5, 0.2}},
      {2, {0.3, 0.4, 0.7}},
      {7, {0.3, 0.4, 0.7}},
  };
  const Vector start = Unit(Vector{0.3, -0.5, 0.8});
  for (const Case& c : cases) {
    FixedDraws draws(c.draws);
    Vector dir = start;
    EXPECT_EQ(DivergeDirectionFrom(draws, dir, c.type, 0.0), c.type);
    EXPECT_EQ(draws.taken(), c.draws.size()) << "type " << c.type;
    ExpectNear(dir, start, 1e-12);
  }

  // Every deflection stays a unit vector inside the cone.
  RandomGenerator generator;
  for (int type = 0; type < 3; ++type) {
    for (int i = 0; i < 200; ++i) {
      Vector dir = UnitX;
      generator.DivergeDirection(dir, type, 10.0);
      EXPECT_NEAR(Norm(dir), 1.0, 1e-12);
      EXPECT_GE(dir.x, std::cos(10.0 * 3.141592653589793 / 180.0) - 1e-12);
    }
  }
}

}  // namespace
