// Three-component vector of doubles: positions and displacements in Å, directions as unit vectors.
#pragma once

#include <cmath>
#include <iosfwd>

struct Vector {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;

  constexpr Vector() = default;
  constexpr Vector(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}

  constexpr Vector& operator+=(const Vector& b) {
    x += b.x;
    y += b.y;
    z += b.z;
    return *this;
  }
  constexpr Vector& operator-=(const Vector& b) {
    x -= b.x;
    y -= b.y;
    z -= b.z;
    return *this;
  }
  constexpr Vector& operator*=(double s) {
    x *= s;
    y *= s;
    z *= s;
    return *this;
  }
};

inline constexpr Vector NullVector{0.0, 0.0, 0.0};
inline constexpr Vector UnitX{1.0, 0.0, 0.0};

constexpr Vector operator+(const Vector& a, const Vector& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
constexpr Vector operator-(const Vector& a, const Vector& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
constexpr Vector operator-(const Vector& a) {
  return {-a.x, -a.y, -a.z};
}
constexpr Vector operator*(double s, const Vector& a) {
  return {s * a.x, s * a.y, s * a.z};
}
constexpr Vector operator*(const Vector& a, double s) {
  return {s * a.x, s * a.y, s * a.z};
}
// Exact comparison of all three components, no tolerance.
constexpr bool operator==(const Vector& a, const Vector& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}
constexpr bool operator!=(const Vector& a, const Vector& b) {
  return !(a == b);
}

constexpr double Dot(const Vector& a, const Vector& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
constexpr Vector Cross(const Vector& a, const Vector& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double Norm(const Vector& a) {
  return std::sqrt(Dot(a, a));
}
// A vector of norm exactly 0 is returned unchanged.
inline Vector Unit(const Vector& a) {
  const double n = Norm(a);
  if (n == 0.0) return a;
  return (1.0 / n) * a;
}
inline double Distance(const Vector& a, const Vector& b) {
  return Norm(a - b);
}

// "( x, y, z )", each component right-aligned in 9 characters with the stream's precision.
std::ostream& operator<<(std::ostream& os, const Vector& v);
// Three numbers separated by white space, in the order x, y, z.
std::istream& operator>>(std::istream& is, Vector& v);
