// Guards the physics and the file formats: a small run with fixed seeds must reproduce the
// stored result files byte for byte. Small files are stored as they are, large ones as a 64-bit
// FNV-1a digest. After a deliberate change of the physics or of a format, regenerate them with
// VANTOREL_UPDATE_REGRESSION=1 and review the difference before committing it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "RunFixture.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kStoredVerbatimUpTo = 64 * 1024;

std::string Digest(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  std::ostringstream out;
  out << std::hex << h << " " << std::dec << bytes.size();
  return out.str();
}

TEST(Regression, SmallRunReproducesItsStoredResults) {
  runfixture::UseSharedTables({5, 14});
  const fs::path work = runfixture::EnterWorkFolder("regression");
  const fs::path source = fs::path(VANTOREL_SOURCE_DIR) / "tests" / "driver" / "regression";
  fs::copy_file(source / "regression.in", work / "regression.in");
  const std::string command =
      std::string("'") + VANTOREL_BINARY + "' regression.in > stdout.txt 2> stderr.txt";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << runfixture::ReadText(work / "stderr.txt");

  const fs::path results = work / "Dregression.in";
  const fs::path expected = source / "expected";
  const bool update = std::getenv("VANTOREL_UPDATE_REGRESSION") != nullptr;
  std::map<std::string, std::string> digests;
  std::ostringstream digestText;
  int compared = 0;
  std::map<std::string, fs::path> produced;
  for (const auto& entry : fs::directory_iterator(results)) {
    // The run summary holds wall times, and the pictures drawn without a display depend on the
    // installed gnuplot; both are checked by the command-line tests.
    if (entry.path().filename() == "summary.json" || entry.path().extension() == ".png") continue;
    produced[entry.path().filename().string()] = entry.path();
  }
  if (update) {
    fs::remove_all(expected);
    fs::create_directories(expected);
  }
  std::string storedDigests = runfixture::ReadText(expected / "digests.txt");
  for (const auto& [name, path] : produced) {
    const std::string bytes = runfixture::ReadText(path);
    if (fs::file_size(path) <= kStoredVerbatimUpTo) {
      if (update) {
        fs::copy_file(path, expected / name);
      } else {
        EXPECT_TRUE(fs::exists(expected / name)) << name << " is new";
        EXPECT_TRUE(bytes == runfixture::ReadText(expected / name)) << name << " differs";
      }
    } else {
      digestText << name << " " << Digest(bytes) << "\n";
    }
    ++compared;
  }
  if (update) {
    runfixture::WriteText(expected / "digests.txt", digestText.str());
  } else {
    EXPECT_EQ(digestText.str(), storedDigests) << "large result files differ";
    // Every stored file must still be produced.
    for (const auto& entry : fs::directory_iterator(expected)) {
      const std::string name = entry.path().filename().string();
      if (name == "digests.txt") continue;
      EXPECT_TRUE(produced.count(name) == 1) << name << " is no longer written";
    }
  }
  EXPECT_GE(compared, 8);
}

}  // namespace
