// Fuzz target for the text form of the 3D electron density table. Every input must either be
// read into a grid of finite, non-negative values whose lookups stay positive, or be
// refused through Fail(); nothing may overflow, read out of bounds, hang, or allocate more than
// the input can fill. No binary form is written.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "FuzzSupport.h"
#include "base/Error.h"
#include "physics/EDT.h"

namespace {

using fuzzsupport::MakeDensityFolder;
using fuzzsupport::MakeScratchFile;
using fuzzsupport::Refused;
using fuzzsupport::ThrowRefusal;

[[noreturn]] void Broken(const char* what, double value) {
  std::fprintf(stderr, "broken invariant: %s (%g)\n", what, value);
  std::abort();
}

// A private density folder holding the input as the text table "T".
const std::string& Folder() {
  static const std::string folder = MakeDensityFolder("vantorel_fuzz_edt_");
  return folder;
}

void CheckTable(const EDT& table, std::size_t inputSize) {
  const std::size_t count = static_cast<std::size_t>(table.N1()) * table.N2() * table.N3();
  if (table.Values().size() != count || count < 8) Broken("grid size", count);
  // Every value came from a token of at least one character and a separator.
  if (count > inputSize / 2 + 1) Broken("more values than the input can hold", count);
  for (double v : table.Values()) {
    if (!std::isfinite(v) || v < 0.0) Broken("stored value", v);
  }
  const double probes[] = {-1e9, -7.3, -0.5, 0.0, 0.25, 1.0, 3.7, 1e6, 1e300};
  for (double x : probes) {
    for (double y : probes) {
      const double rho = table.Density(x, y, -x);
      if (!(rho > 0.0)) Broken("density", rho);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  std::cerr.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string path = Folder() + "T";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  SetFailHook(ThrowRefusal);
  try {
    EDT table;
    if (table.ReadTable3D("T", 0) == 0) CheckTable(table, size);
  } catch (const Refused&) {
    // A refused input: the message has been printed, nothing else to check.
  }
  return 0;
}
