// Fuzz target for the parameter reader and its post-processing. Every input must either be
// read into a consistent run description or be refused through Fail(); nothing may overflow
// or read out of bounds. No directory is created and no file but the input is written.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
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

bool IsAtomNumber(const RunSetup& setup, int n) {
  return n >= 1 && n <= setup.atoms.NumberOfElements();
}

// What the later stages rely on after a successful read.
void CheckRunDescription(const RunSetup& setup, const std::string& echo) {
  const Parameters& params = setup.params;
  if (setup.atoms.NumberOfElements() < 1 || setup.atoms.NumberOfElements() > kMaxAtoms)
    std::abort();
  if (setup.layers.NumberOfElements() < 1 || setup.implantSets.NumberOfElements() < 1) std::abort();
  for (const ImplantSet& set : setup.implantSets) {
    if (set.NumberOfImplants < 1) std::abort();
    // Every value was checked against its range when it was read.
    if (!(set.ENERGY > 0.0 && set.ENERGY < 1.0e7) || !(set.Dose > 0.0 && set.Dose <= 1.0e20) ||
        !(set.Tha > -90.0 && set.Tha < 90.0) || !(set.Temperature >= 0.0) ||
        !std::isfinite(set.Phi) || !(set.RareEvent >= 0 && set.RareEvent <= 6)) {
      std::abort();
    }
    if (set.Miller != 0 && set.DIR == NullVector) std::abort();
    for (int p : set.Projectiles) {
      if (p != 0 && !IsAtomNumber(setup, p)) std::abort();
    }
  }
  for (const Layer& layer : setup.layers) {
    if (layer.EDTFile.size() > static_cast<std::size_t>(kFileNameLength)) std::abort();
    if (!(layer.XMax > layer.XMin && layer.XMin >= 0.0)) std::abort();
    for (const BasisSite& site : layer.Basis) {
      if (!IsAtomNumber(setup, site.speciesA) || !IsAtomNumber(setup, site.speciesB)) std::abort();
    }
  }
  if (params.Stopping.size() > static_cast<std::size_t>(kModelNameLength) ||
      params.Ionization.size() > static_cast<std::size_t>(kModelNameLength)) {
    std::abort();
  }
  if (params.FLAT == NullVector || echo.empty()) std::abort();
  if (!(params.InteractionRadius > 0.0 && params.InteractionRadius <= 5.0) ||
      !(params.WinA > 0.0) || !(params.WinB > 0.0) || !(params.ImplantationArea > 0.0) ||
      params.ABC == NullVector || !std::isfinite(params.MaxDepth)) {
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
  // A fresh description per input: nothing read from one input is seen by the next.
  const auto setup = std::make_unique<RunSetup>();
  try {
    Input input(path, 1);
    LoadSimulationParameters(input, *setup, path);
    const std::string echo = input.FormatParameters();
    if (!setup->params.HSTFile.empty()) setup->params.HSTFile.pop_back();
    CheckRunDescription(*setup, echo);
  } catch (const Refused&) {
    // A refused input: the message has been printed, nothing else to check.
  }
  return 0;
}
