// Scratch files for the configuration tests: one fresh directory per test under the build
// tree (VANTOREL_TEST_TMP) or the system temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "TestScratch.h"

inline std::string ScratchDirectory() {
  return FreshTestFolder(std::string("run.") + std::to_string(getpid())).string();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// Runs the test body with the working directory set to a fresh scratch directory.
class InScratchDirectory : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    directory_ = ScratchDirectory();
    std::filesystem::current_path(directory_);
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  std::filesystem::path previous_;
  std::string directory_;
};
