// Debye-model thermal vibration amplitudes and the random thermal displacement of lattice atoms.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "base/List.h"
#include "base/RandomGenerator.h"
#include "species/Atom.h"
#include "species/Particle.h"

inline constexpr int kThermalTableSize = 2048;

// Entries of a thermal table: 1..2047 standard-normal quantiles; 2048 + n the amplitude (Å) of
// atom number n. The run fills one per implant set; the functions below read it.
inline constexpr int kThermalTableEntries = kThermalTableSize + 11;

// Fills the Gaussian part and the amplitude of every atom with a positive Debye temperature;
// a negative temperature switches vibrations off.
void ThermalSetUp(double* table, List<Atom>& atoms, double temperature);

// Largest length (Å) a thermal displacement can have with the table as it stands: every
// component is at most the largest quantile (the quantiles grow with the index) times the
// largest amplitude.
inline double ThermalMaxShift(const double* table) {
  // The larger of two values, a NaN in b ignored (as std::fmax, without the library call).
  auto larger = [](double a, double b) { return a < b ? b : a; };
  // The amplitudes of atoms 1..10 in two interleaved chains (the odd and the even atom numbers)
  // that run side by side, then the larger of the two: the largest either way.
  const double* const a = table + kThermalTableSize + 1;
  const double odd = larger(larger(larger(larger(larger(0.0, a[0]), a[2]), a[4]), a[6]), a[8]);
  const double even = larger(larger(larger(larger(larger(0.0, a[1]), a[3]), a[5]), a[7]), a[9]);
  const double amplitude = larger(odd, even);
  const double quantile = larger(std::fabs(table[1]), std::fabs(table[kThermalTableSize - 1]));
  return 1.7320508075688772 * quantile * amplitude;
}

// Adds one random thermal displacement of species `atomNumber` to a position: per component a
// uniform draw picks the Gaussian quantile, then a draw of the generator's sign stream (the C
// library's unseeded rand() sequence, separate from RANMAR) decides its sign. Inline: the partner
// search calls it for every candidate site.
inline void ThermalShift(const double* table, Vector& position, int atomNumber,
                         RandomGenerator& generator) {
  const double a = table[kThermalTableSize + atomNumber];
  double* components[3] = {&position.x, &position.y, &position.z};
  for (double* c : components) {
    const double u = generator.Uniform();
    const double g = a * table[static_cast<int>(u * kThermalTableSize)];
    // The sign is a coin toss: flip the sign bit without a branch the CPU cannot predict.
    const uint64_t flip = static_cast<uint64_t>(generator.signs.Next() <= 1073741822) << 63;
    *c += std::bit_cast<double>(std::bit_cast<uint64_t>(g) ^ flip);
  }
}

// Adds one random thermal displacement of species `atomNumber` to the particle's site position.
inline void ThermalDisplacement(const double* table, Particle& p, int atomNumber,
                                RandomGenerator& generator) {
  ThermalShift(table, p.site.position, atomNumber, generator);
}

// The same displacement drawn from the per-ion stream: one 64-bit draw gives each component an
// 11-bit quantile index (the index a uniform draw picks) and a sign bit.
inline void ThermalShiftPerIon(const double* table, Vector& position, int atomNumber,
                               RandomGenerator& generator) {
  const double a = table[kThermalTableSize + atomNumber];
  const uint64_t bits = generator.Bits();
  auto component = [a, table](uint64_t b) {  // 12 bits: quantile index and sign
    const double g = a * table[b & (kThermalTableSize - 1)];
    const uint64_t flip = (b & kThermalTableSize) << (63 - 11);
    return std::bit_cast<double>(std::bit_cast<uint64_t>(g) ^ flip);
  };
  position.x += component(bits);
  position.y += component(bits >> 12);
  position.z += component(bits >> 24);
}
