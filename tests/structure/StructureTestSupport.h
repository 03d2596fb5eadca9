// Shared fixtures of the structure tests: the atom list, scratch folders and radial density files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestScratch.h"
#include "config/Parameters.h"
#include "physics/EDT1D.h"
#include "species/Atom.h"
#include "species/Thermal.h"

namespace structure_test {

// What the crystals and layer stacks of the structure tests read: species, crystal axes and
// thermal table.
inline RunSetup& TestSetup() {
  static RunSetup setup;
  return setup;
}

// Atom numbers 1..4: Si, B, Ga, As. Reference axes, thermal vibrations off.
inline void UseAtoms() {
  RunSetup& setup = TestSetup();
  setup = RunSetup{};
  setup.atoms.Add(Atom("Si", 28.086, 14, 645.0));
  setup.atoms.Add(Atom("B", 10.81, 5, 1250.0));
  setup.atoms.Add(Atom("Ga", 69.72, 31, 240.0));
  setup.atoms.Add(Atom("As", 74.92, 33, 285.0));
}

// A fresh folder for the running test (under the CTest scratch folder when there is one).
inline std::string ScratchDir(const std::string& area) {
  return FreshTestFolder(area).string() + "/";
}

// A small radial density file holding `electrons` electrons: ρ ∝ e^(−k r) on 40 rows up to
// 8 Å, with a kink at 2 Å.
inline void WriteRadial(const std::string& path, double electrons, double k) {
  double r[40], rho[40];
  for (int i = 0; i < 40; ++i) {
    r[i] = 0.2 * i;
    const double decay = r[i] < 2.0 ? k * r[i] : k * 2.0 + 0.5 * k * (r[i] - 2.0);
    rho[i] = std::exp(-decay);
  }
  const double scale = electrons / RadialElectronCount(r, rho, 40);
  std::ofstream out(path);
  out.precision(17);
  for (int i = 0; i < 40; ++i) out << r[i] << " " << scale * rho[i] << "\n";
}

// Runs with the working directory switched to `dir`, restoring it afterwards.
class WorkingDir {
 public:
  explicit WorkingDir(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDir() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

}  // namespace structure_test
