// Fuzz target for the parameter reader and its post-processing. Every input must either be
// read into a consistent run description or be refused through Fail(); nothing may overflow
// or read out of bounds. No directory is created and no file but the input is written.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "FuzzSupport.h"
#include "base/Error.h"
#include "config/SimulationParameters.h"
#include "species/Atom.h"

namespace {

using fuzzsupport::MakeDensityFolder;
using fuzzsupport::MakeScratchFile;
using fuzzsupport::Refused;
using fuzzsupport::ThrowRefusal;

const std::string& InputPath() {
  static const std::string path = MakeScratchFile("vantorel_fuzz_");
  return path;
}

bool IsAtomNumber(int n) {
  return n >= 1 && n <= Atoms.NumberOfElements();
}

// What the later stages rely on after a successful read.
void CheckRunDescription(const std::string& echo) {
  if (Atoms.NumberOfElements() < 1 || Atoms.NumberOfElements() > kMaxAtoms) std::abort();
  if (Layers.NumberOfElements() < 1 || ImplantSets.NumberOfElements() < 1) std::abort();
  for (const ImplantSet& set : ImplantSets) {
    if (set.NumberOfImplants < 1) std::abort();
    // Every value was checked against its range when it was read.
    if (!(set.ENERGY > 0.0 && set.ENERGY < 1.0e7) || !(set.Dose > 0.0 && set.Dose <= 1.0e20) ||
        !(set.Tha > -90.0 && set.Tha < 90.0) || !(set.Temperature >= 0.0) ||
        !std::isfinite(set.Phi) || !(set.RareEvent >= 0 && set.RareEvent <= 6)) {
      std::abort();
    }
    if (set.Miller != 0 && set.DIR == NullVector) std::abort();
    for (int p : set.Projectiles) {
      if (p != 0 && !IsAtomNumber(p)) std::abort();
    }
  }
  for (const Layer& layer : Layers) {
    if (layer.EDTFile.size() > static_cast<std::size_t>(kFileNameLength)) std::abort();
    if (!(layer.XMax > layer.XMin && layer.XMin >= 0.0)) std::abort();
    for (const BasisSite& site : layer.Basis) {
      if (!IsAtomNumber(site.speciesA) || !IsAtomNumber(site.speciesB)) std::abort();
    }
  }
  if (Params.Stopping.size() > static_cast<std::size_t>(kModelNameLength) ||
      Params.Ionization.size() > static_cast<std::size_t>(kModelNameLength)) {
    std::abort();
  }
  if (Params.FLAT == NullVector || echo.empty()) std::abort();
  if (!(Params.InteractionRadius > 0.0 && Params.InteractionRadius <= 5.0) ||
      !(Params.WinA > 0.0) || !(Params.WinB > 0.0) || !(Params.ImplantationArea > 0.0) ||
      Params.ABC == NullVector || !std::isfinite(Params.MaxDepth)) {
    std::abort();
  }
}

}  // namespace

// The refusal messages go to std::cerr; silence them (sanitizer reports write to the file
// descriptor directly and stay visible).
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  std::cerr.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string& path = InputPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  SetFailHook(ThrowRefusal);
  try {
    SetDefaults();
    Input input(path, 1);
    LoadSimulationParameters(input, path);
    const std::string echo = input.FormatParameters();
    if (!Params.HSTFile.empty()) Params.HSTFile.pop_back();
    CheckRunDescription(echo);
  } catch (const Refused&) {
    // A refused input: the message has been printed, nothing else to check.
  }
  SetDefaults();
  return 0;
}
