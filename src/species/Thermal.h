// Debye-model thermal vibration amplitudes and the random thermal displacement of lattice atoms.
#pragma once

#include <bit>
#include <cstdint>

#include "base/List.h"
#include "base/RandomGenerator.h"
#include "species/Atom.h"
#include "species/Particle.h"

inline constexpr int kThermalTableSize = 2048;

// Entries 1..2047: standard-normal quantiles; entry 2048 + n: amplitude (Å) of atom number n.
extern double ThermalTable[kThermalTableSize + 11];

// Fills the Gaussian part and the amplitude of every atom with a positive Debye temperature;
// a negative temperature switches vibrations off.
void ThermalSetUp(double* table, List<Atom>& atoms, double temperature);

// Adds one random thermal displacement of species `atomNumber` to a position: per component a
// uniform draw picks the Gaussian quantile, then a draw of the generator's sign stream (the C
// library's unseeded rand() sequence, separate from RANMAR) decides its sign. Inline: the partner
// search calls it for every candidate site.
inline void ThermalShift(Vector& position, int atomNumber, RandomGenerator& generator) {
  const double a = ThermalTable[kThermalTableSize + atomNumber];
  double* components[3] = {&position.x, &position.y, &position.z};
  for (double* c : components) {
    const double u = generator.Uniform();
    const double g = a * ThermalTable[static_cast<int>(u * kThermalTableSize)];
    // The sign is a coin toss: flip the sign bit without a branch the CPU cannot predict.
    const uint64_t flip = static_cast<uint64_t>(generator.signs.Next() <= 1073741822) << 63;
    *c += std::bit_cast<double>(std::bit_cast<uint64_t>(g) ^ flip);
  }
}

// Adds one random thermal displacement of species `atomNumber` to the particle's site position.
inline void ThermalDisplacement(Particle& p, int atomNumber, RandomGenerator& generator) {
  ThermalShift(p.site.position, atomNumber, generator);
}
