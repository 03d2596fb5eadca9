/*
 * Defines the single shared instance declared in the header; it starts empty.
 */
#include "base/NearAtomList.h"

std::vector<Vector> NearAtomList;
