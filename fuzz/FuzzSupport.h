// What the fuzz targets share: a refusal through Fail() becomes an exception the target
// catches, and each target writes its input into a private scratch file or folder.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fuzzsupport {

struct Refused {
  int code;
};

[[noreturn]] inline void ThrowRefusal(int code) {
  throw Refused{code};
}

// "$TMPDIR/<stem>XXXXXX" (or under /tmp) with the Xs to be replaced by mkstemp or mkdtemp.
inline std::string ScratchTemplate(const char* stem) {
  const char* directory = std::getenv("TMPDIR");
  return std::string(directory != nullptr ? directory : "/tmp") + "/" + stem + "XXXXXX";
}

// A private file, made once per process.
inline std::string MakeScratchFile(const char* stem) {
  std::string name = ScratchTemplate(stem);
  const int fd = mkstemp(name.data());
  if (fd < 0) std::abort();
  close(fd);
  return name;
}

// A private folder, made once per process and named by EDTDIR (ends in '/').
inline std::string MakeDensityFolder(const char* stem) {
  std::string name = ScratchTemplate(stem);
  if (mkdtemp(name.data()) == nullptr) std::abort();
  name += "/";
  setenv("EDTDIR", name.c_str(), 1);
  return name;
}

}  // namespace fuzzsupport
