/*
 * Maps status values to texts and prints a lattice site's species number and position.
 */
#include "species/Particle.h"

#include <ostream>

namespace {
const char* const kStatusTexts[13] = {
    "LATTICE ATOM", "PROJECTILE",     "VACANCY",        "INTERSTITIAL", "SECONDARY_PROJ",
    "SPUTTERED",    "BACK SCATTERED", "IMPLANTED ION",  "OUTSIDE ION",  "ION NOT FOLLOWED",
    "NOT FOLLOWED", "OUTSIDE ATOM",   "PHONON EXCITED",
};
}  // namespace

const char* StatusText(int status) {
  // Guards both ends of the 13-entry table.
  if (status < 0 || status > 12) return "UNKNOWN";
  return kStatusTexts[status];
}

void PrintLatticeSite(std::ostream& os, const LatticeSite& site) {
  // The cast makes the byte print as a number, not a character.
  os << "[" << static_cast<int>(site.species) << "]\tR   " << site.position << "\n";
}
