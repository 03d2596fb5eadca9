// The electronic stopping tables of a run: the non-local (electron gas) tables per projectile
// element and layer, and the local (Firsov) tables per pair of elements. Built or read on first
// use under their own locks, then read by every thread that follows ions; the run owns them and
// every copy of the transport state points at the same ones.
#pragma once

#include "physics/Inel.h"
#include "physics/STP.h"

struct Tables {
  STP stopping;  // non-local stopping, with the selected stopping and ionization models
  Inel local;    // Firsov coefficients
};
