#include "engine/CollisionKinematics.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

Particle Projectile(double energy) {
  Particle p;
  p.site.species = 1;
  p.site.position = {0.0, 0.0, 0.0};
  p.Dir = {1.0, 0.0, 0.0};
  p.Energy = energy;
  return p;
}

Particle Partner(const Vector& position) {
  Particle q;
  q.site.species = 2;
  q.site.position = position;
  return q;
}

constexpr double kBoron = 11.0;
constexpr double kSilicon = 28.086;

TEST(BinaryCollision, WorkedExamplesAheadHeadOnAndBehind) {
  const TableOutcome table{-0.3, 0.2, 0.5, 900.0, 100.0, 0.0, 0.0};
  struct Case {
    Vector partner;
    double b, A;
    Vector partnerAfter, recoilDir;
  };
  const double k = std::sqrt(0.1 * kSilicon / kBoron);
  const Case cases[] = {
      // ahead and off the path: recoil at 60° from the path towards the partner
      {{2.0, 0.5, 0.0}, 0.5, 1.7, {2.2, 0.5, 0.0}, {0.25265, 0.437602, 0.0}},
      // head-on: the recoil goes along the path
      {{2.0, 0.0, 0.0}, 0.0, 1.7, {2.2, 0.0, 0.0}, {k, 0.0, 0.0}},
      // behind the projectile: the projection becomes 1e-5 and b keeps its value
      {{-1.0, 0.5, 0.0}, 0.5, 1e-5 - 0.3, {-0.8, 0.5, 0.0}, {}},
  };
  for (const Case& c : cases) {
    CollisionKinematics kin;
    Particle P = Projectile(1000.0);
    Particle Q = Partner(c.partner);
    double first = 1e10, e1 = 0.0, e2 = 0.0;
    kin.BinaryCollision(P, Q, table, kBoron, kSilicon, first, e1, e2);
    SCOPED_TRACE(c.partner.x);
    EXPECT_NEAR(kin.b, c.b, 1e-12);
    EXPECT_NEAR(first, c.A, 1e-12);
    EXPECT_NEAR(P.site.position.x, c.A, 1e-12);
    EXPECT_DOUBLE_EQ(P.Energy, 900.0);
    EXPECT_NEAR(Q.site.position.x, c.partnerAfter.x, 1e-12);
    EXPECT_NEAR(Q.site.position.y, c.partnerAfter.y, 1e-12);
    EXPECT_DOUBLE_EQ(Q.Energy, 0.1);
    EXPECT_NEAR(Q.Ghi, c.A, 1e-12);
    EXPECT_NEAR(Q.Impact, c.b, 1e-12);
    if (c.partner.x > 0.0) {
      EXPECT_NEAR(Q.Dir.x, c.recoilDir.x, 1e-5);
      EXPECT_NEAR(Q.Dir.y, c.recoilDir.y, 1e-5);
      EXPECT_EQ(Q.Dir.z, 0.0);
    }
  }
}

TEST(BinaryCollision, ClampsCosineAndRecoilAbscissa) {
  const TableOutcome table{-0.3, 0.0, 1.5, 900.0, 100.0, 0.0, 0.0};
  CollisionKinematics kin;
  Particle P = Projectile(1000.0);
  Particle Q = Partner({2.0, 0.5, 0.0});
  double first = 1e10, e1 = 0.0, e2 = 0.0;
  kin.BinaryCollision(P, Q, table, kBoron, kSilicon, first, e1, e2);
  // cos θ2 = 1.5 is used as 1: the recoil has no transverse momentum.
  EXPECT_EQ(Q.Dir.y, 0.0);
  EXPECT_NEAR(Q.Dir.x, std::sqrt(0.1 * kSilicon / kBoron), 1e-12);
  // x2 = 0 is used as the length tolerance.
  EXPECT_DOUBLE_EQ(Q.site.position.x, 2.0 + kLengthTolerance);
}

TEST(CombineSimultaneous, WindowSelectsPartnersAndBalancesMomentum) {
  Particle P = Projectile(1000.0);
  std::vector<Particle> partners(3);
  const double A[3] = {1.0, 1.2, 1.25 + 1.25 * kLengthTolerance};
  for (int i = 0; i < 3; ++i) {
    partners[i].site.species = 2;
    partners[i].Ghi = A[i];
    partners[i].Energy = 0.1;
    partners[i].Dir = {0.2, i == 0 ? 0.1 : -0.1, 0.0};
  }
  const CombinedStep step = CombineSimultaneous(P, partners, 1.0, 0.25);
  EXPECT_EQ(step.n, 2);
  EXPECT_EQ(partners[2].site.species, 0);  // at the widened window edge: set aside
  EXPECT_DOUBLE_EQ(step.F, 0.2);
  // p' = u - (0.4, 0, 0) = (0.6, 0, 0)
  EXPECT_NEAR(step.kept, 0.36, 1e-15);
  EXPECT_DOUBLE_EQ(step.newDir.x, 1.0);
  EXPECT_DOUBLE_EQ(step.D.x, 1.2);
}

TEST(ShareEnergy, ConservesTheEnergyWithAndWithoutOvershoot) {
  struct Case {
    double E, kept, F, loss;
  };
  // The last case overshoots (g > E), which a non-negative kept fraction reaches only by rounding.
  const Case cases[] = {{1000.0, 0.7, 0.3, 0.0},
                        {1000.0, 0.7, 0.3, 25.0},
                        {1000.0, 0.1, 0.6, 5000.0},
                        {1000.0, -0.2, 0.6, 100.0}};
  for (const Case& c : cases) {
    double after = 0.0, factor = 0.0;
    ShareEnergy(c.E, c.kept, c.F, c.loss, after, factor);
    const double partners = factor * c.F * c.E;
    const double electrons = factor * c.loss;
    EXPECT_NEAR(after + partners + electrons, c.E, 1e-9 * c.E);
    const double e = 1.0 / (c.loss / c.E + c.kept + c.F);
    if (c.loss * e + c.F * c.E * e <= c.E) {
      EXPECT_NEAR(after, c.E * c.kept * e, 1e-9);  // elastic table: the projectile keeps E·kept·e
    } else {
      EXPECT_EQ(after, 0.0);
    }
  }
}

}  // namespace
