// 3x3 matrix of row vectors. The run's crystal axes map crystal-frame vectors to the target
// frame; row 0 is the depth (implantation) axis.
#pragma once

#include "base/Vector.h"

struct Matrix3 {
  Vector row[3] = {UnitX, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};

  double RowDot(int k, const Vector& v) const { return Dot(row[k], v); }
  Vector Apply(const Vector& v) const { return {Dot(row[0], v), Dot(row[1], v), Dot(row[2], v)}; }
};

// Fills `axes` from the crystal directions along depth (first) and along Y (second), the miscut
// tilt theta and azimuth phi in degrees. With verbose non-zero the rows are printed.
void BuildAxes(Matrix3& axes, const Vector& first, const Vector& second, double theta, double phi,
               int verbose);
