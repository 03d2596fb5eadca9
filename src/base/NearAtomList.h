// Target-frame positions of the lattice atoms within 3.0 Å of the moving particle, written by
// the crystal partner search and read by the non-local electronic stopping. A vector whose
// capacity is kept between steps, so filling it allocates nothing once warmed up.
#pragma once

#include <vector>

#include "base/Vector.h"

extern std::vector<Vector> NearAtomList;
