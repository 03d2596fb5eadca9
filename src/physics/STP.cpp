/*
 * Computes the electronic stopping of ions in an electron gas and serves it from tables, one per
 * element and layer. ProtonStopping gives the proton value, and HeavyIonStopping scales it by the
 * square of an effective charge built from one of four ionization fractions. The rows of
 * StoppingModels wrap these as selectable functions. STP::Load fills a slot [Z][layer] once under
 * fillMutex_: it reuses a table that another layer already holds for the same path and input text,
 * or else reads the disk cache, or else generates the whole grid and writes it to disk. The
 * pointer is then published through view_, so later lookups skip the lock. CheckStoppingInputs is
 * meant to run before any table is used.
 */
#include "physics/STP.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <vector>

#include "base/AtomicFile.h"
#include "base/Console.h"
#include "base/DoubleTable.h"
#include "base/Error.h"
#include "base/LargePages.h"
#include "base/TableDirs.h"
#include "base/TableStamp.h"

namespace {

// 300 × 2750 = 825,000 doubles per table, about 6.6 MB.
constexpr std::size_t kTableValues = static_cast<std::size_t>(kStpRows) * kStpColumns;

// Fermi velocity times r_s, and the conversion of atomic-unit stopping to eV/Å.
constexpr double kFermiVelocityRs = 1.919158292678;
constexpr double kAtomicStoppingToEvPerA = 51.42;

// This is also the function of the "?" help row, so a run that selects that row sees zero
// stopping.
double NoStopping(double, double, double, double, int) {
  return 0.0;
}
// Effective charge from the local electron gas.
double ZblStopping(double v, double z1, double rs, double, int ionization) {
  return HeavyIonStopping(v, z1, rs, rs, ionization);
}
// Effective charge from the layer's fitted radius rs0.
double OurStopping(double v, double z1, double rs, double rs0, int ionization) {
  return HeavyIonStopping(v, z1, rs, rs0, ionization);
}

// Each of the four ionization fits is clamped below at zero, so the bound fraction 1 − q in
// HeavyIonStopping never exceeds one.
double ZblIonization(double y) {
  const double q = 1.0 - std::exp(0.803 * std::pow(y, 0.3) - 1.3167 * std::pow(y, 0.6) -
                                  0.38157 * y - 0.008983 * y * y);
  return q > 0.0 ? q : 0.0;
}
double BkIonization(double y) {
  const double q = 1.0 - std::exp(-0.92 * y);
  return q > 0.0 ? q : 0.0;
}
// For y below 0.07 the exponent is positive and q would be negative, so the clamp returns 0.
double CgjIonization(double y) {
  const double q = 1.0 - std::exp(-0.95 * (y - 0.07));
  return q > 0.0 ? q : 0.0;
}
// The two branches nearly meet at y = 0.6: 1.1111111 · 0.36 ≈ 0.400, against 1 − exp(−0.5034) ≈
// 0.396.
double MpIonization(double y) {
  const double q = y < 0.6 ? 1.1111111 * y * y : 1.0 - std::exp(-2.0 * (y - 0.3483));
  return q > 0.0 ? q : 0.0;
}

// An out-of-range index ends the run through Fail instead of reading past the array.
const StoppingModel& SelectedStopping(int index) {
  if (index < 0 || index >= kStoppingModelCount) {
    Fail(ExitCode::kBadInput,
         "# Error: STP::Stopping, no stopping model with index " + std::to_string(index) + "\n");
  }
  return StoppingModels[index];
}

const IonizationModel& SelectedIonization(int index) {
  if (index < 0 || index >= kIonizationModelCount) {
    Fail(ExitCode::kBadInput,
         "# Error: STP::Stopping, no ionization model with index " + std::to_string(index) + "\n");
  }
  return IonizationModels[index];
}

// Unlike SelectedIonization this never fails, so the cache stamp text can be built for any index;
// an unknown index appears as its digits.
std::string IonizationName(int index) {
  const bool known = index >= 0 && index < kIonizationModelCount;
  return known ? IonizationModels[index].name : std::to_string(index);
}

}  // namespace

// The row order is the index that STP::Select stores; the default stopping_ of 2 picks "Our".
const StoppingModel StoppingModels[kStoppingModelCount] = {
    {"None", "No stopping", NoStopping},
    {"ZBL", "BK stopping", ZblStopping},
    {"Our", "Our model", OurStopping},
    {"?", "This help", NoStopping},
};

// The default ionization_ of 1 picks BK.
const IonizationModel IonizationModels[kIonizationModelCount] = {
    {"ZBL", "ZBL ionization", ZblIonization},
    {"BK", "BK  ionization", BkIonization},
    {"CGJ", "CGJ ionization", CgjIonization},
    {"MP", "MP  ionization", MpIonization},
};

// Works in atomic units: vF = 1.919158/rs and ωp = √(3/rs³). At rs = 2 this gives vF ≈ 0.960 and
// ωp ≈ 0.612, and the high-velocity branch is considered from v ≈ 0.912 on.
double ProtonStopping(double v, double rs) {
  const double chi2 = 0.1658591099016 * rs;
  const double vF = kFermiVelocityRs / rs;
  const double wp = std::sqrt(3.0 / (rs * rs * rs));  // plasma frequency
  // Low velocity: friction coefficient of the electron gas, with an empirical r_s correction.
  const double a = 1.0 + 2.0 * chi2 / 3.0;
  const double b = 1.0 - chi2 / 3.0;
  const double kLow = 0.21220659078919377 * vF * (std::log(a / chi2) - b / a) / (b * b) * 1.644 *
                      std::exp(-(rs - 2.197) * (rs - 2.197) / 15.8);
  double k = kLow;
  const double vThreshold = std::sqrt(2.718281828459045 * wp / 2.0);
  // Above the threshold the smaller of the two coefficients wins, so switching branches never
  // raises the friction above its low-velocity value.
  if (!(v < vThreshold)) {
    // High velocity: Bethe-like logarithm of the electron gas.
    const double kHigh = vF * wp * wp / (v * v * v) * std::log(2.0 * v * v / wp);
    if (kHigh < k) k = kHigh;
  }
  // Multiplying the friction coefficient by v/vF makes the stopping grow with v; the constant then
  // converts atomic units to eV/Å.
  return k * kAtomicStoppingToEvPerA * v / vF;
}

double HeavyIonStopping(double v, double z1, double rs, double re, int ionization) {
  const double sp = ProtonStopping(v, rs);
  // The cut also works on a non-integer z1: anything below 2 keeps the bare proton value.
  if (z1 < 2.0) return sp;
  // Relative velocity of the ion and the electrons of a gas of radius re.
  const double vFe = kFermiVelocityRs / re;
  double vr;
  // Both branches give 1.2·vFe at v = vFe, since 0.75·(1 + 2/3 − 1/15) = 1.2 and 1 + 0.2 = 1.2, so
  // vr is continuous there.
  if (v <= vFe) {
    const double t = v / vFe;
    vr = 0.75 * vFe * (1.0 + (2.0 / 3.0) * t * t - (1.0 / 15.0) * t * t * t * t);
  } else {
    vr = v * (1.0 + 0.2 * vFe * vFe / (v * v));
  }
  // The relative velocity is reduced by z1^(2/3); for carbon that divisor is about 3.30.
  const double y = vr / std::pow(z1, 0.6666666);
  // An unknown ionization index ends the run here.
  const double q = SelectedIonization(ionization).function(y);
  const double n = 1.0 - q;  // fraction of bound electrons
  const double lambda =
      0.4801 * std::pow(n, 0.666666) / (std::pow(z1, 0.333333) * (1.0 - 0.143 * n));
  const double x = 4.0 * lambda / re;
  // With n = 0 (fully stripped), gamma = 1 and the ion stops like z1² protons; bound electrons add
  // a term that grows with lambda/re.
  const double gamma = q + 0.5 * n * std::log(1.0 + x * x);
  const double zEff = z1 * gamma;
  return zEff * zEff * sp;
}

// For example, z = 6, stopping 2, ionization 1 and rs0 = 1.5 give "InelNonLocal06_02_01_1.50.dat"
// under TablesDirectory(). Values of rs0 that print alike share one file name.
std::string STP::TablePath(int z, double rs0) const {
  char name[96];
  std::snprintf(name, sizeof name, "InelNonLocal%02d_%02d_%02d_%04.2f.dat", z, stopping_,
                ionization_, static_cast<double>(static_cast<float>(rs0)));
  return TablesDirectory() + name;
}

// Reached from Table when z1 or the layer lies outside the slot arrays; it does not return.
void STP::RefuseSlot(double z1, int layer) {
  std::ostringstream message;
  message << "# Error: STP::Stopping, no stopping table for Z = " << z1 << " in layer " << layer
          << " (Z must lie in 0..103, the layer in 0..4)\n";
  Fail(ExitCode::kBadInput, message.str());
}

// Used for every lookup outside the grid, so the full model runs on each such call.
double STP::Direct(double v, double z1, double rs, double rs0) const {
  return SelectedStopping(stopping_).function(v, z1, rs, rs0, ionization_);
}

const double* STP::Load(int z, double z1, int layer, double rs0) {
  // Several threads may meet a missing table at once: one makes it, the others wait for it and
  // then read the same one.
  const std::lock_guard<std::mutex> lock(fillMutex_);
  // Checked again under the lock, because a thread that waited may find the slot already filled by
  // the thread before it.
  if (const double* ready = view_[z][layer].load(std::memory_order_acquire)) return ready;
  const std::string path = TablePath(z, rs0);
  // The table depends on the element, both models, the layer's rs0 (the file name shows it
  // rounded) and the grid.
  const std::string inputs =
      "nonlocal-stopping Z=" + ExactText(z1) + " stopping=" + SelectedStopping(stopping_).name +
      " ionization=" + IonizationName(ionization_) + " rs0=" + ExactText(rs0) +
      " grid=" + std::to_string(kStpRows) + "x" + std::to_string(kStpColumns) + "," +
      ExactText(kStpRsStep) + "," + ExactText(kStpVStep);
  const std::string source = path + "\n" + inputs;
  // A layer whose rs0 yields the same path and input text takes the same shared table instead of a
  // second copy.
  for (int other = 0; other < kStpMaxLayers; ++other) {
    if (slots_[z][other] != nullptr && sources_[z][other] == source) {
      slots_[z][layer] = slots_[z][other];
      sources_[z][layer] = source;
      view_[z][layer].store(slots_[z][layer].get(), std::memory_order_release);
      return slots_[z][layer].get();
    }
  }
  using Table = std::vector<double, Uninitialised<double>>;
  std::shared_ptr<Table> held;
  try {
    held = std::make_shared<Table>(LargeTable<double>(kTableValues));
  } catch (const std::bad_alloc&) {
    Fail(ExitCode::kNoMemory, "#Error: STP::Stopping, No memory\n");
  }
  double* const table = held->data();
  // A cached file is used only when ReadCachedDoubles accepts it for this input text; otherwise
  // the table is generated and written back.
  if (ReadCachedDoubles(path, table, kTableValues, "STP::Stopping", inputs)) {
    std::cerr << "# Reading " << path << CorrectMark(errorColours) << "\n";
  } else {
    std::cerr << "# Generating non-local inelastic stopping table Z = " << z;
    const auto model = SelectedStopping(stopping_).function;
    // Row i, column j hold the model at rs = 0.001 + 0.02 i and v = 0.001 + 0.002 j, while
    // Stopping indexes them as 0.02 i and 0.002 j.
    double rs = 0.001;
    for (int i = 0; i < kStpRows; ++i, rs += kStpRsStep) {
      double* row = table + static_cast<std::size_t>(i) * kStpColumns;
      double v = 0.001;
      for (int j = 0; j < kStpColumns; ++j, v += kStpVStep)
        row[j] = model(v, z1, rs, rs0, ionization_);
    }
    std::cerr << CorrectMark(errorColours) << "\n";
    // A cache that cannot be written ends the run, even though the table in memory is complete.
    if (!WriteCachedDoubles(path, table, kTableValues, inputs))
      Fail(ExitCode::kCannotCreate, "# Error, STP::Stopping, Can't write in " + path + "\n");
  }
  // This uses the aliasing constructor: the slot owns the vector through held but points at its
  // data, so layers sharing it keep the storage alive until the last slot is reset.
  slots_[z][layer] = std::shared_ptr<const double[]>(held, table);
  sources_[z][layer] = source;
  // The release store pairs with the acquire loads in Table and Loaded, so a thread that sees the
  // pointer also sees the filled values.
  view_[z][layer].store(slots_[z][layer].get(), std::memory_order_release);
  return slots_[z][layer].get();
}

// Takes no lock. Pointers that other threads already took from view_ point into storage freed
// here, so this belongs where no lookup is running.
void STP::ReleaseAll() {
  for (auto& row : view_) {
    for (auto& slot : row) slot.store(nullptr, std::memory_order_release);
  }
  // The views are cleared before the owners are reset, so later lookups find null and go through
  // Load.
  for (auto& row : slots_) {
    for (auto& slot : row) slot.reset();
  }
  for (auto& row : sources_) {
    for (auto& source : row) source.clear();
  }
}

// Any layerCount up to kStpMaxLayers passes, zero included; the second check narrows the atoms
// that pass to 1..59.
void CheckStoppingInputs(const List<Atom>& atoms, int layerCount) {
  for (const Atom& atom : atoms) {
    if (atom.Z < 1 || atom.Z >= kStpMaxZ) {
      Fail(ExitCode::kBadInput, "# Error: CheckStoppingInputs, atom " + std::string(atom.Name()) +
                                    " has Z = " + std::to_string(atom.Z) +
                                    ", outside the non-local stopping tables (1 to 103)\n");
    }
    if (atom.Z >= 60) {
      Fail(ExitCode::kBadInput, "# Error: CheckStoppingInputs, atom " + std::string(atom.Name()) +
                                    " has Z = " + std::to_string(atom.Z) +
                                    ", outside the local stopping tables (1 to 59)\n");
    }
  }
  if (layerCount > kStpMaxLayers) {
    Fail(ExitCode::kBadInput, "# Error: CheckStoppingInputs, " + std::to_string(layerCount) +
                                  " layers given, at most " + std::to_string(kStpMaxLayers) +
                                  " are possible (one RS0 entry each)\n");
  }
}
