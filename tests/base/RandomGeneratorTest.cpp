#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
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
