// Non-local electronic stopping: the stopping of a proton in a free electron gas of one-electron
// radius r_s, scaled to heavier ions by an effective charge, selected by name among a few
// models, tabulated per projectile element over velocity and r_s and cached on disk.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/List.h"
#include "config/Parameters.h"
#include "species/Atom.h"

// One selectable electronic stopping model: S(v, Z1, r_s) in eV/Å, v in Bohr velocities, Z1 the
// projectile's atomic number, r_s the local one-electron radius in Bohr radii, rs0 the layer's
// fitted effective-charge radius and `ionization` the row of the ionization model.
struct StoppingModel {
  const char* name;         // short name, as written after "Stopping[" in the parameter file
  const char* description;  // one line of help
  double (*function)(double v, double z1, double rs, double rs0, int ionization);
};

// One selectable ionization model: fraction q(y) >= 0 of stripped electrons at the reduced
// relative velocity y.
struct IonizationModel {
  const char* name;
  const char* description;
  double (*function)(double y);
};

inline constexpr int kStoppingModelCount = 4;
inline constexpr int kIonizationModelCount = 4;

// Rows: None, ZBL, Our, ? (the last one lists the rows and stops nothing).
extern const StoppingModel StoppingModels[kStoppingModelCount];
// Rows: ZBL, BK, CGJ, MP.
extern const IonizationModel IonizationModels[kIonizationModelCount];

// Stopping of a proton in an electron gas of radius rs (eV/Å), low- and high-velocity branches.
double ProtonStopping(double v, double rs);
// Effective-charge scaling of the proton stopping for an ion of atomic number z1, with the
// effective-charge radius re and the ionization model of row `ionization`. z1 < 2: unscaled.
double HeavyIonStopping(double v, double z1, double rs, double re, int ionization);

// Non-local stopping table grid: rows of r_s, columns of velocity.
inline constexpr int kStpRows = 300;      // r_s = 0.02 i (generated at 0.001 + 0.02 i)
inline constexpr int kStpColumns = 2750;  // v = 0.002 j (generated at 0.001 + 0.002 j)
inline constexpr double kStpRsStep = 0.02;
inline constexpr double kStpVStep = 0.002;
inline constexpr int kStpMaxZ = 104;     // slots for atomic numbers 0..103
inline constexpr int kStpMaxLayers = 5;  // slots for layers 0..4
static_assert(kStpMaxLayers == kMaxLayers, "one table slot per RS0 entry");

class STP {
 public:
  STP() = default;
  STP(const STP&) = delete;
  STP& operator=(const STP&) = delete;

  // Selects the stopping model (row of StoppingModels) and the ionization model (row of
  // IonizationModels) before any table is used.
  void Select(int stopping, int ionization) {
    stopping_ = stopping;
    ionization_ = ionization;
  }
  int StoppingIndex() const { return stopping_; }
  int IonizationIndex() const { return ionization_; }

  // Stopping (eV/Å) of the selected model for trunc(z1) in layer `layer` (0-based) whose rs0 is
  // `rs0`, interpolated in the table of slot [trunc(z1)][layer] (read or generated on first
  // use); outside the table the model is evaluated directly.
  double Stopping(double v, double z1, double rs, int layer, double rs0) {
    const double* t = Table(z1, layer, rs0);
    const double ri = rs * (1.0 / kStpRsStep);
    const double vj = v * (1.0 / kStpVStep);
    if (ri >= 0.0 && vj >= 0.0 && ri < kStpRows - 1 && vj < kStpColumns - 1) {
      const int i = static_cast<int>(ri);
      const int j = static_cast<int>(vj);
      return InCell(t + static_cast<std::size_t>(i) * kStpColumns + j, vj - j, ri - i);
    }
    return Direct(v, z1, rs, rs0);
  }

  // Stopping as above, with what a second value in the same cell needs: within one cell the
  // table is linear in v, so at v2 with v2/kStpVStep in [column, column + 1) the stopping is
  // the value returned plus slope·(v2 - v)/kStpVStep (up to rounding). Outside the table
  // column is -1.
  double StoppingInCell(double v, double z1, double rs, int layer, double rs0, double& slope,
                        int& column) {
    const double* t = Table(z1, layer, rs0);
    const double ri = rs * (1.0 / kStpRsStep);
    const double vj = v * (1.0 / kStpVStep);
    if (ri >= 0.0 && vj >= 0.0 && ri < kStpRows - 1 && vj < kStpColumns - 1) {
      const int i = static_cast<int>(ri);
      const int j = static_cast<int>(vj);
      const double fr = ri - i;
      const double* row0 = t + static_cast<std::size_t>(i) * kStpColumns + j;
      const double d0 = row0[1] - row0[0];
      const double d1 = row0[kStpColumns + 1] - row0[kStpColumns];
      slope = d0 + (d1 - d0) * fr;
      column = j;
      return InCell(row0, vj - j, fr);
    }
    slope = 0.0;
    column = -1;
    return Direct(v, z1, rs, rs0);
  }

  // Frees every table; the next use reads the files again.
  void ReleaseAll();

  // Whether slot [z][layer] holds a table (for the set-up and the tests).
  bool Loaded(int z, int layer) const {
    return view_[z][layer].load(std::memory_order_acquire) != nullptr;
  }

  // Table file of atomic number z for the selected models and the layer's rs0.
  std::string TablePath(int z, double rs0) const;

  // The selected model evaluated without a table.
  double Direct(double v, double z1, double rs, double rs0) const;

  // The bilinear value in the table cell whose lower corner is `row0` (the next r_s row
  // kStpColumns further on), at the fractions fv of the way along v and fr along r_s.
  static double InCell(const double* row0, double fv, double fr) {
    const double* row1 = row0 + kStpColumns;
    const double a = row0[0] + (row0[1] - row0[0]) * fv;
    const double b = row1[0] + (row1[1] - row1[0]) * fv;
    return a + (b - a) * fr;
  }

  // The table Stopping interpolates in for these arguments (read or generated on first use,
  // as there), for a loop that interpolates in it itself.
  const double* TableOf(double z1, int layer, double rs0) { return Table(z1, layer, rs0); }

 private:
  [[noreturn]] static void RefuseSlot(double z1, int layer);
  // The table of slot [trunc(z1)][layer], read or generated on first use.
  const double* Table(double z1, int layer, double rs0) {
    if (!(z1 >= 0.0 && z1 < kStpMaxZ) || layer < 0 || layer >= kStpMaxLayers) {
      RefuseSlot(z1, layer);
    }
    const int z = static_cast<int>(z1);
    const double* t = view_[z][layer].load(std::memory_order_acquire);
    return t != nullptr ? t : Load(z, z1, layer, rs0);
  }
  const double* Load(int z, double z1, int layer, double rs0);

  int stopping_ = 2;
  int ionization_ = 1;

 public:
  // Escape sequences in the messages on standard error.
  bool errorColours = true;

  std::array<std::array<std::shared_ptr<const double[]>, kStpMaxLayers>, kStpMaxZ> slots_;
  // The file and inputs each slot's table came from: layers of the same rs0 share one table.
  std::array<std::array<std::string, kStpMaxLayers>, kStpMaxZ> sources_;
  // The tables as Stopping reads them: filled once, then read by every thread without a lock.
  std::atomic<const double*> view_[kStpMaxZ][kStpMaxLayers]{};
  std::mutex fillMutex_;
};

// Refuses, before any table is used, input the stopping tables cannot hold: atomic numbers
// outside 1..59 (local pair tables) or 1..103 (non-local slots), and more layers than there are
// rs0 entries. Ends the run with ExitCode::kBadInput and a "# Error: " message.
void CheckStoppingInputs(const List<Atom>& atoms, int layerCount);
