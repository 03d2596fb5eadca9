// Energy and impact-parameter grids of the scattering tables and their index lookups. The stored
// table files are tabulated on exactly these values, so the grids are fixed.
#pragma once

inline constexpr int N_ENERGY = 72;  // projectile energies, eV
inline constexpr int N_S = 30;       // impact parameters, Å

// Twelve points per decade from 10 eV, close to 10^(k/12), with two fixed irregularities: the
// fourth point of every decade is 2.008546611·10^d, and the second point of the first decade is
// 12.11527659 while the other decades use the mantissa 1.211527569.
extern const double EnergyGrid[N_ENERGY];
extern const double ImpactGrid[N_S];

// Index of the grid point at or below E: 0 below the grid, N_ENERGY-1 at or above its last point
// (and for NaN).
int EnergyIndex(double E);
// grid[index] and grid[index+1]; requires 0 <= index <= N_ENERGY-1. For the last index there is
// no upper point: hi is then set equal to lo and must not be used.
void EnergyBracket(int index, double& lo, double& hi);

// The same two operations on the impact-parameter grid.
int ImpactIndex(double p);
void ImpactBracket(int index, double& lo, double& hi);
