/*
 * Checks the Vector arithmetic, its stream output and input, and BuildAxes, which fills a Matrix3
 * with three orthonormal rows from two direction vectors and two angles. The axes cases fix the
 * row layout that RowDot and Apply read from, and a captured-stdout test fixes the verbose
 * printout.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

#include "base/Matrix3.h"
#include "base/Vector.h"

namespace {

// Checks each component on its own within the tolerance, since the rows built by BuildAxes come
// from normalising and trigonometry and are not exact.
void ExpectNear(const Vector& actual, const Vector& expected, double tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

TEST(VectorTest, ArithmeticAndUnit) {
  const Vector a{1.0, 2.0, 3.0};
  const Vector b{-2.0, 0.5, 4.0};
  EXPECT_EQ(a + b, (Vector{-1.0, 2.5, 7.0}));
  EXPECT_EQ(a - b, (Vector{3.0, 1.5, -1.0}));
  EXPECT_EQ(2.0 * a, a * 2.0);
  EXPECT_DOUBLE_EQ(Dot(a, b), -2.0 + 1.0 + 12.0);
  // Worked: x = 2*4 - 3*0.5 = 6.5, y = 3*(-2) - 1*4 = -10, z = 1*0.5 - 2*(-2) = 4.5.
  EXPECT_EQ(Cross(a, b), (Vector{2.0 * 4.0 - 3.0 * 0.5, 3.0 * -2.0 - 1.0 * 4.0, 1.0 * 0.5 + 4.0}));
  EXPECT_DOUBLE_EQ(Distance(a, b), Norm(a - b));
  // The null vector must come back as the null vector, not as components from a division by a zero
  // norm.
  EXPECT_EQ(Unit(NullVector), NullVector);
  EXPECT_EQ(Unit(Vector{2.0, 0.0, 0.0}), UnitX);
  EXPECT_DOUBLE_EQ(Norm(Unit(a)), 1.0);
  // Comparison is exact: no tolerance.
  EXPECT_FALSE((Vector{1.0, 2.0, 3.0}) == (Vector{1.0, 2.0, 3.0000000001}));
  EXPECT_TRUE((Vector{1.0, 2.0, 3.0}) != (Vector{1.0, 2.0, 3.0000000001}));
}

TEST(VectorTest, TextForms) {
  std::ostringstream os;
  os << UnitX;
  // Each component is right-aligned in a field of 10 characters, here nine blanks then 1.
  EXPECT_EQ(os.str(), "(         1,         0,         0 )");
  // The stream's precision and notation apply to each component.
  std::ostringstream fixed;
  fixed << std::showpoint << std::setprecision(4) << Vector{5.431, -0.25, 1.0e9};
  EXPECT_EQ(fixed.str(), "(     5.431,   -0.2500, 1.000e+09 )");

  // Components are read as three blank-separated numbers; the word after them stays in the stream.
  std::istringstream in("1.5 -2 3e2 rest");
  Vector v;
  in >> v;
  EXPECT_EQ(v, (Vector{1.5, -2.0, 300.0}));
}

struct AxesCase {
  Vector first, second;
  double theta, phi;
  Vector rows[3];
};

// The inputs need not be unit length (case two uses lengths 2 and 3), and the third row is
// Cross(second row, first row), so X and Y give -Z. The angles are in degrees: phi 90 turns the
// first two rows a quarter turn, and theta 30 tilts rows one and three in the X-Z plane.
TEST(BuildAxesTest, Examples) {
  const AxesCase cases[] = {
      {{1, 0, 0}, {0, 1, 0}, 0, 0, {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}},
      {{2, 0, 0}, {0, 3, 0}, 0, 90, {{0, 1, 0}, {-1, 0, 0}, {0, 0, -1}}},
      {{1, 0, 0}, {0, 1, 0}, 30, 0, {{0.866025, 0, 0.5}, {0, 1, 0}, {0.5, 0, -0.866025}}},
      {{1, 1, 0}, {0, 0, 1}, 0, 0, {{0.707107, 0.707107, 0}, {0, 0, 1}, {-0.707107, 0.707107, 0}}},
  };
  for (const AxesCase& c : cases) {
    Matrix3 axes;
    BuildAxes(axes, c.first, c.second, c.theta, c.phi, 0);
    for (int k = 0; k < 3; ++k) ExpectNear(axes.row[k], c.rows[k], 1e-6);
    const Vector v{0.3, -1.2, 2.0};
    EXPECT_DOUBLE_EQ(axes.RowDot(0, v), Dot(axes.row[0], v));
    // Apply must give exactly the three row dot products, hence the zero tolerance.
    ExpectNear(axes.Apply(v), {Dot(axes.row[0], v), Dot(axes.row[1], v), Dot(axes.row[2], v)}, 0.0);
  }
}

TEST(BuildAxesTest, VerbosePrintsFourLines) {
  Matrix3 axes;
  testing::internal::CaptureStdout();
  BuildAxes(axes, UnitX, {0, 1, 0}, 0, 0, 0);
  // Verbose level 0 prints nothing; level 1 prints a blank line, then one labelled line per row.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  BuildAxes(axes, UnitX, {0, 1, 0}, 0, 0, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n"
            " Axe X (         1,         0,         0 )\n"
            " Axe Y (         0,         1,         0 )\n"
            " Axe Z (         0,         0,        -1 )\n");
}

}  // namespace
