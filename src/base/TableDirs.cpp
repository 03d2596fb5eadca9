/*
 * Each directory is looked up afresh on every call, so the environment is read when the path is
 * needed.
 */
#include "base/TableDirs.h"

#include <cstdlib>

namespace {
std::string Prefix(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? std::string(value) : std::string("./");
}
}  // namespace

std::string TablesDirectory() {
  return Prefix("TABLES3DDIR");
}
std::string DensityDirectory() {
  return Prefix("EDTDIR");
}
