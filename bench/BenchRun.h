// The run the trajectory benchmarks follow: boron at 10 keV into (100) silicon at 7° tilt, set up
// once per program. Tables are generated into (or read from) the folders named by TABLES3DDIR
// and EDTDIR, defaulting to ./bench-tables/ below the working directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "config/SimulationParameters.h"
#include "driver/Run.h"
#include "driver/Stages.h"

namespace benchrun {

inline Run& TheRun() {
  static Run run;
  return run;
}

// Sets the run up on the first call; `extra` adds parameter lines (the same on every call).
inline void SetUpOnce(const std::string& extra = "") {
  static bool done = false;
  if (done) return;
  done = true;
  namespace fs = std::filesystem;
  const fs::path root = fs::current_path() / "bench-tables";
  fs::create_directories(root / "tables");
  fs::create_directories(root / "density");
  for (const char* name : {"N05.den", "N14.den"}) {
    fs::copy_file(fs::path(VANTOREL_SOURCE_DIR) / "data" / "density" / name,
                  root / "density" / name, fs::copy_options::overwrite_existing);
  }
  setenv("TABLES3DDIR", ((root / "tables").string() + "/").c_str(), 0);
  setenv("EDTDIR", ((root / "density").string() + "/").c_str(), 0);
  std::ofstream(root / "bench.in") << "Atom B 5 11.009 1250\nAtom Si 14 28.086 645\n"
                                      "XTal 2 6 0 0 0 15\nXTal 2 6 0.25 0.25 0.25 15\n"
                                      "Projectiles 1 0.0\nENERGY 10000\nTha 7\nPhi 22\nDose 1e13\n"
                                      "NumberOfImplants 1000000\nREThreshold 2000000000\n"
                                   << extra;
  static std::string file = (root / "bench.in").string();
  static char program[] = "vantorel";
  static char* argv[] = {program, file.data(), nullptr};
  fs::current_path(root);
  ReadSimulationParameters(TheRun().setup, 2, argv);
  // The run's own tables are not part of the measurement; the benchmark report is, so standard
  // output is silenced only while the program writes.
  std::cout.setstate(std::ios::failbit);
  SetUpRun(TheRun(), argv, 1, 0);
  BeginImplantSet(TheRun(), TheRun().setup.implantSets.First(), 1);
  std::cout.clear();
}

}  // namespace benchrun
