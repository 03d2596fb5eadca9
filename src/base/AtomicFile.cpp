#include "base/AtomicFile.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {
std::string TemporaryName(const std::string& path) {
  return path + ".tmp." + std::to_string(static_cast<long>(getpid()));
}
}  // namespace

bool WriteFileAtomic(const std::string& path, const void* data, std::size_t size) {
  const std::string tmp = TemporaryName(path);
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

bool WriteFileAtomic(const std::string& path, std::string_view text) {
  return WriteFileAtomic(path, text.data(), text.size());
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}
