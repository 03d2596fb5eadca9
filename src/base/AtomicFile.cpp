#include "base/AtomicFile.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {
std::string TemporaryName(const std::string& path) {
  return path + ".tmp." + std::to_string(static_cast<long>(getpid()));
}

// The process id of a temporary name "<file>.tmp.<pid>", 0 when the name has another form.
long TemporaryOwner(const std::string& name) {
  const size_t mark = name.rfind(".tmp.");
  if (mark == std::string::npos || mark == 0) return 0;
  const std::string digits = name.substr(mark + 5);
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return std::stol(digits);
}

bool ProcessIsAlive(long pid) {
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}
}  // namespace

int RemoveStaleTemporaries(const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path folder = directory.empty() ? fs::path(".") : fs::path(directory);
  fs::directory_iterator it(folder, error);
  if (error) return 0;
  int removed = 0;
  const long self = static_cast<long>(getpid());
  for (const fs::directory_entry& entry : it) {
    const long owner = TemporaryOwner(entry.path().filename().string());
    if (owner <= 0 || owner == self || ProcessIsAlive(owner)) continue;
    if (!entry.is_regular_file(error)) continue;
    if (fs::remove(entry.path(), error)) ++removed;
  }
  return removed;
}

bool WriteFileAtomic(const std::string& path, const void* data, std::size_t size) {
  // A killed run may have left its temporary files here; nothing ever reads them, but they
  // take room. The folder is looked over at every write (one listing of its names, small beside
  // the file written, which happens at most every few ions): nothing has to remember which
  // folders were cleared, which threads writing tables at once would have to share.
  RemoveStaleTemporaries(std::filesystem::path(path).parent_path().string());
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
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  // One read of the size the file has now (the density and scattering tables run to megabytes,
  // and a copy through a string stream doubles the set-up's reading), then on to the end in
  // case the file is not what its size says (a pipe, or one still growing).
  struct stat info {};
  const size_t expected = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode)
                              ? static_cast<size_t>(info.st_size)
                              : 0;
  out.resize(expected);
  size_t got = expected > 0 ? std::fread(out.data(), 1, expected, file) : 0;
  if (got == expected) {
    char chunk[65536];
    size_t more = 0;
    while ((more = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
      out.resize(got + more);
      std::memcpy(out.data() + got, chunk, more);
      got += more;
    }
  }
  out.resize(got);
  std::fclose(file);
  return true;
}
