// Non-local electronic energy loss of one flight step: the electron-gas stopping of the selected
// model integrated along the step through the electron density of the layer.
#pragma once

#include <vector>

#include "base/Vector.h"
#include "physics/EDT.h"

inline constexpr int kNonLocalSamples = 30;

// Energy (eV) lost to the electron gas along a step of length l from p in the unit direction d.
// The ion's energy falls from ea towards eb along the step (the energy it keeps after the nuclear
// collision), less the electronic loss of the samples already taken and, when z2 names a
// collision partner, less the screened Coulomb energy of the atoms at the target-frame positions
// `nearAtoms` (those the partner search found within 3 Å of the particle).
double NonLocalInelasticLoss(const EDT& edt, double z1, double m1, Vector p, const Vector& d,
                             double ea, double eb, double l, double z2,
                             const std::vector<Vector>& nearAtoms);

// Universal screening function at the reduced distance x, read from its table on a 0.005 grid
// (zero from x = 4.99 on); the potential term of the running energy uses it.
double ReducedUniversalScreening(double x);
