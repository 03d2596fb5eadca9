// Debye-model thermal vibration amplitudes and the random thermal displacement of lattice atoms.
#pragma once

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

// Adds one random thermal displacement of species `atomNumber` to the particle's site position.
void ThermalDisplacement(Particle& p, int atomNumber, RandomGenerator& generator);
