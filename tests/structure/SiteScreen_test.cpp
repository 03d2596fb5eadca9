// The single-precision site screens: every width lists the same sites, the corridor screen lists
// exactly the sites its conditions name, and the nearest-site screen keeps the first site at the
// exact smallest distance.

#include "structure/SiteScreen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Sites as the crystal lays them out: x, then y, then z arrays of `slots` values, padded with NaN.
struct SiteArrays {
  size_t count = 0, slots = 0;
  std::vector<float> xyz;
  std::vector<double> exact;  // the same layout in double precision
};

SiteArrays RandomSites(size_t count, double reach, std::mt19937& engine) {
  SiteArrays s;
  s.count = count;
  s.slots = (count + 3) / 4 * 4;
  s.xyz.assign(3 * s.slots, std::numeric_limits<float>::quiet_NaN());
  s.exact.assign(3 * s.slots, std::numeric_limits<double>::quiet_NaN());
  std::uniform_real_distribution<double> coordinate(-reach, reach);
  for (size_t i = 0; i < count; ++i) {
    for (size_t axis = 0; axis < 3; ++axis) {
      // Coordinates that single precision holds exactly, so that the exact values and the
      // screened ones start from the same positions.
      const auto v = static_cast<float>(coordinate(engine));
      s.xyz[axis * s.slots + i] = v;
      s.exact[axis * s.slots + i] = v;
    }
  }
  return s;
}

std::vector<uint64_t> Words(size_t slots) {
  return std::vector<uint64_t>((slots + 63) / 64, ~0ull);
}

bool Bit(const std::vector<uint64_t>& words, size_t i) {
  return (words[i / 64] >> (i % 64)) & 1;
}

struct ScreenCase {
  const char* name;
  size_t sites;
  double reach;
};

// Site counts on either side of the eight-lane blocks and of the 64-site words.
const ScreenCase kCases[] = {
    {"one block of four", 3, 4.0},       {"twelve sites", 12, 6.0},
    {"a typical environment", 87, 9.0},  {"across a word", 68, 9.0},
    {"two words and a tail", 133, 12.0}, {"wide cell", 250, 40.0},
};

TEST(SiteScreenTest, CorridorListsTheSameSitesAtEveryWidth) {
  std::mt19937 engine(7);
  for (const ScreenCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const SiteArrays s = RandomSites(c.sites, c.reach, engine);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int listed = 0, unlisted = 0;
    for (int trial = 0; trial < 40; ++trial) {
      CorridorScreen screen;
      screen.px = static_cast<float>(0.3 * c.reach * unit(engine));
      screen.py = static_cast<float>(0.3 * c.reach * unit(engine));
      screen.pz = static_cast<float>(0.3 * c.reach * unit(engine));
      double ux = unit(engine), uy = unit(engine), uz = unit(engine);
      const double norm = std::sqrt(ux * ux + uy * uy + uz * uz);
      screen.ux = static_cast<float>(ux / norm);
      screen.uy = static_cast<float>(uy / norm);
      screen.uz = static_cast<float>(uz / norm);
      const double scale = c.reach * c.reach;
      screen.nearLimit = static_cast<float>(0.2 * scale * (1.0 + unit(engine)));
      screen.lineLimit = static_cast<float>(0.05 * scale * (1.0 + unit(engine)));
      screen.aheadLimit = static_cast<float>(0.2 * c.reach * unit(engine));
      screen.innerLimit = static_cast<float>(0.02 * scale * (1.0 + unit(engine)));

      std::vector<uint64_t> one = Words(s.slots), four = Words(s.slots), eight = Words(s.slots);
      ScreenCorridorWidth(1, s.xyz.data(), s.slots, screen, one.data());
      ScreenCorridorWidth(4, s.xyz.data(), s.slots, screen, four.data());
      ScreenCorridorWidth(8, s.xyz.data(), s.slots, screen, eight.data());
      EXPECT_EQ(four, one);
      EXPECT_EQ(eight, one);
      std::vector<uint64_t> chosen = Words(s.slots);
      ScreenCorridor(s.xyz.data(), s.slots, screen, chosen.data());
      EXPECT_EQ(chosen, one);

      // The conditions, site by site.
      for (size_t i = 0; i < s.slots; ++i) {
        const float dx = s.xyz[i] - screen.px, dy = s.xyz[s.slots + i] - screen.py,
                    dz = s.xyz[2 * s.slots + i] - screen.pz;
        const float d2 = dx * dx + dy * dy + dz * dz;
        const float p = dx * screen.ux + dy * screen.uy + dz * screen.uz;
        const float diff = d2 - p * p;
        const bool expected = (d2 <= screen.nearLimit && diff < screen.lineLimit) ||
                              (p > screen.aheadLimit && diff < screen.innerLimit);
        ASSERT_EQ(Bit(one, i), expected) << "site " << i << " of " << s.count;
        (expected ? listed : unlisted) += 1;
      }
    }
    // The limits list some sites and leave others out.
    EXPECT_GT(listed, 0);
    EXPECT_GT(unlisted, 0);
  }
}

TEST(SiteScreenTest, NearestScreenKeepsTheFirstExactlyNearestSite) {
  std::mt19937 engine(11);
  for (const ScreenCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const SiteArrays s = RandomSites(c.sites, c.reach, engine);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<size_t> pick(0, c.sites - 1);
    int ties = 0;
    for (int trial = 0; trial < 200; ++trial) {
      // Random probes, and probes halfway between a site and its nearest neighbour (a tie of
      // two sites at the smallest distance, as a rule: the halves of the coordinate differences
      // are exact).
      double q[3];
      if (trial % 2 == 0 || c.sites < 2) {
        for (double& v : q) v = c.reach * unit(engine);
      } else {
        const size_t a = pick(engine);
        size_t b = a == 0 ? 1 : 0;
        auto apart2 = [&s, a](size_t j) {
          double sum = 0.0;
          for (size_t axis = 0; axis < 3; ++axis) {
            const double d = s.exact[axis * s.slots + a] - s.exact[axis * s.slots + j];
            sum += d * d;
          }
          return sum;
        };
        for (size_t j = 0; j < c.sites; ++j) {
          if (j != a && apart2(j) < apart2(b)) b = j;
        }
        for (size_t axis = 0; axis < 3; ++axis) {
          q[axis] = 0.5 * (s.exact[axis * s.slots + a] + s.exact[axis * s.slots + b]);
        }
      }
      std::vector<double> exact2(s.count);
      size_t first = 0;
      for (size_t i = 0; i < s.count; ++i) {
        const double dx = s.exact[i] - q[0], dy = s.exact[s.slots + i] - q[1],
                     dz = s.exact[2 * s.slots + i] - q[2];
        exact2[i] = dx * dx + dy * dy + dz * dz;
        if (exact2[i] < exact2[first]) first = i;
      }
      for (size_t i = first + 1; i < s.count; ++i) ties += exact2[i] == exact2[first];
      const double reach =
          c.reach * std::sqrt(3.0) + std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
      const double margin = 2e-5 * reach * reach;
      const auto qx = static_cast<float>(q[0]), qy = static_cast<float>(q[1]),
                 qz = static_cast<float>(q[2]);

      std::vector<float> d2one(s.slots), d2four(s.slots), d2eight(s.slots);
      std::vector<uint64_t> one = Words(s.slots), four = Words(s.slots), eight = Words(s.slots);
      ASSERT_TRUE(ScreenNearestWidth(1, s.xyz.data(), s.slots, qx, qy, qz, margin, d2one.data(),
                                     one.data()));
      ASSERT_TRUE(ScreenNearestWidth(4, s.xyz.data(), s.slots, qx, qy, qz, margin, d2four.data(),
                                     four.data()));
      ASSERT_TRUE(ScreenNearestWidth(8, s.xyz.data(), s.slots, qx, qy, qz, margin, d2eight.data(),
                                     eight.data()));
      EXPECT_EQ(four, one);
      EXPECT_EQ(eight, one);
      for (size_t i = 0; i < s.slots; ++i) {
        ASSERT_TRUE(d2four[i] == d2one[i] || (std::isnan(d2four[i]) && std::isnan(d2one[i])));
        ASSERT_TRUE(d2eight[i] == d2one[i] || (std::isnan(d2eight[i]) && std::isnan(d2one[i])));
      }
      // Every site at the exact smallest distance is listed, no padding is, and the list is
      // short: only sites within the margin of the smallest.
      size_t count = 0;
      for (size_t i = 0; i < s.slots; ++i) {
        if (i < s.count && exact2[i] == exact2[first]) {
          EXPECT_TRUE(Bit(one, i)) << "site " << i;
        }
        if (i >= s.count) {
          EXPECT_FALSE(Bit(one, i)) << "padding " << i;
        }
        if (Bit(one, i)) {
          ++count;
          EXPECT_LE(exact2[i], exact2[first] + 2.0 * margin) << "site " << i;
        }
      }
      EXPECT_GE(count, 1u);
    }
    EXPECT_GT(ties, 20);
  }
}

TEST(SiteScreenTest, NearestScreenOfNoSiteListsNothing) {
  const size_t slots = 8;
  const std::vector<float> padding(3 * slots, std::numeric_limits<float>::quiet_NaN());
  for (int lanes : {1, 4, 8}) {
    SCOPED_TRACE("lanes " + std::to_string(lanes));
    std::vector<float> d2(slots);
    std::vector<uint64_t> words = Words(slots);
    EXPECT_FALSE(ScreenNearestWidth(lanes, padding.data(), slots, 0.0f, 0.0f, 0.0f, 1.0, d2.data(),
                                    words.data()));
    EXPECT_EQ(words[0], 0u);
  }
}

}  // namespace
