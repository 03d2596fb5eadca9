/*
 * Builds the crystal axes: the depth axis is first turned by phi from first toward second, then
 * tilted by theta toward their cross product.
 */
#include "base/Matrix3.h"

#include <cmath>
#include <iostream>

void BuildAxes(Matrix3& axes, const Vector& first, const Vector& second, double theta, double phi,
               int verbose) {
  constexpr double kPi = 3.141592653589793;
  const Vector X = Unit(first);
  const Vector Y = Unit(second);
  const Vector Z = Cross(X, Y);
  const double tr = theta * kPi / 180.0;
  const double pr = phi * kPi / 180.0;
  const Vector u = std::cos(pr) * X + std::sin(pr) * Y;
  // With theta and phi zero the rows are X, Y and -Z; Z is a unit vector only if first and second
  // are perpendicular.
  axes.row[0] = std::cos(tr) * u + std::sin(tr) * Z;
  axes.row[1] = -std::sin(pr) * X + std::cos(pr) * Y;
  axes.row[2] = std::sin(tr) * u - std::cos(tr) * Z;
  if (verbose != 0) {
    std::cout << "\n";
    std::cout << " Axe X " << axes.row[0] << "\n";
    std::cout << " Axe Y " << axes.row[1] << "\n";
    std::cout << " Axe Z " << axes.row[2] << "\n";
  }
}
