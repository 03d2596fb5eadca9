// Fuzz target for the reader of a previous damage map. The first byte chooses the file: 0 takes
// the rest of the input as the whole file; any other value puts it after 44099 valid cells, so
// that the input supplies the last cell (the geometry) and whatever follows it. Every input must
// either load a map that the model can use or be refused through Fail().
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "FuzzSupport.h"
#include "base/Error.h"
#include "damage/DamageModel.h"

namespace {

using fuzzsupport::MakeDensityFolder;
using fuzzsupport::MakeScratchFile;
using fuzzsupport::Refused;
using fuzzsupport::ThrowRefusal;

const std::string& InputPath() {
  static const std::string path = MakeScratchFile("vantorel_damage_fuzz_");
  return path;
}

// All cells but the last of a valid map, in the written order.
const std::string& ValidCells() {
  static const std::string text = [] {
    std::string out;
    char line[96];
    for (int c = 0; c < kDamageCells - 1; ++c) {
      std::snprintf(line, sizeof line, "%g %g %g %g 0\n", (c / kDamageColumns + 1) * 10.0,
                    (c / kDamageNz % kDamageNy) - 10.0, (c % kDamageNz) - 10.0, 1.0e-6 * (c % 7));
      out += line;
    }
    return out;
  }();
  return text;
}

// What the trajectory and the damage file rely on after a load.
void CheckLoadedMap(const DamageModel& m) {
  const DamageGrid& g = m.G;
  if (!(g.dx > 0.0f) || !std::isfinite(g.upper) || !(g.dy > 0.0f) || !(g.dz > 0.0f) ||
      !std::isfinite(g.halfY) || !std::isfinite(g.halfZ)) {
    std::abort();
  }
  for (float v : g.cells) {
    if (!(v >= 0.0f && v <= 1.0f)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  std::cerr.rdbuf(nullptr);
  std::cout.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string& path = InputPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (data[0] != 0) std::fputs(ValidCells().c_str(), file);
  if (size > 1 && std::fwrite(data + 1, 1, size - 1, file) != size - 1) std::abort();
  std::fclose(file);

  SetFailHook(ThrowRefusal);
  static DamageModel model;
  try {
    model.ReadPreviousFile(path);
    CheckLoadedMap(model);
  } catch (const Refused&) {
    // A refused file: the message has been printed, nothing else to check.
  }
  return 0;
}
