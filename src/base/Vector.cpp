/*
 * Prints a Vector as a bracketed, fixed-width triple and reads one back as three
 * whitespace-separated numbers.
 */
#include "base/Vector.h"

#include <iomanip>
#include <istream>
#include <ostream>

std::ostream& operator<<(std::ostream& os, const Vector& v) {
  os << "( " << std::setw(9) << v.x << ", " << std::setw(9) << v.y << ", " << std::setw(9) << v.z
     << " )";
  return os;
}

std::istream& operator>>(std::istream& is, Vector& v) {
  return is >> v.x >> v.y >> v.z;
}
