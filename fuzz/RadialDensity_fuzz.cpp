// Fuzz target for the radial electron density reader. Every input must either be read into a
// table whose lookups are finite and non-negative, or be refused through Fail(); nothing may
// overflow, read out of bounds or hang. The first byte selects whether the electron count is
// checked (against Z = 14) or not.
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
#include "physics/EDT1D.h"

namespace {

using fuzzsupport::MakeDensityFolder;
using fuzzsupport::MakeScratchFile;
using fuzzsupport::Refused;
using fuzzsupport::ThrowRefusal;

// A private density folder holding the input as N14.den.
const std::string& Folder() {
  static const std::string folder = MakeDensityFolder("vantorel_fuzz_radial_");
  return folder;
}

void CheckTable(const EDT1D& table) {
  if (table.LastIndex() < 3 || table.LastIndex() >= kRadialRows) std::abort();
  const double probes[] = {-1.0, 0.0, 1e-9, 0.01, 0.1, 0.5, 1.0, 2.0, 5.0, 20.0, 1e3, 1e300};
  for (double r : probes) {
    const double rho = table.Density(r);
    if (std::isnan(rho) || rho < 0.0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  std::cerr.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int z = data[0] % 2 == 0 ? 0 : 14;
  const std::string path = Folder() + "N14.den";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 1 && std::fwrite(data + 1, 1, size - 1, file) != size - 1) std::abort();
  std::fclose(file);

  static auto table = std::make_unique<EDT1D>();
  SetFailHook(ThrowRefusal);
  try {
    *table = EDT1D();
    table->ReadTable("N14.den", z);
    CheckTable(*table);
  } catch (const Refused&) {
    // A refused input: the message has been printed, nothing else to check.
  }
  return 0;
}
