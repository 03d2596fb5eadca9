#include "base/TableDirs.h"

#include <atomic>
#include <cstdlib>

namespace {
std::string Prefix(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? std::string(value) : std::string("./");
}

// The prefixes of the live pin, if any (set and cleared by the thread that owns the pin, before
// and after the threads that read them).
std::atomic<const void*> g_pinned{nullptr};
}  // namespace

TableDirectoriesPin::TableDirectoriesPin() : prefixes_{Prefix("TABLES3DDIR"), Prefix("EDTDIR")} {
  g_pinned.store(&prefixes_, std::memory_order_release);
}

TableDirectoriesPin::~TableDirectoriesPin() {
  g_pinned.store(nullptr, std::memory_order_release);
}

std::string TablesDirectory() {
  const void* pinned = g_pinned.load(std::memory_order_acquire);
  if (pinned != nullptr) return static_cast<const TableDirectoriesPin::Prefixes*>(pinned)->tables;
  return Prefix("TABLES3DDIR");
}
std::string DensityDirectory() {
  const void* pinned = g_pinned.load(std::memory_order_acquire);
  if (pinned != nullptr) {
    return static_cast<const TableDirectoriesPin::Prefixes*>(pinned)->density;
  }
  return Prefix("EDTDIR");
}
