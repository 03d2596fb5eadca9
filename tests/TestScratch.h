// Scratch folders for tests: a fresh, empty folder per running test under the CTest scratch
// area (VANTOREL_TEST_TMP) or GoogleTest's temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// <scratch>/<area>/<suite>.<test>[/<name>], emptied and created.
inline std::filesystem::path FreshTestFolder(const std::string& area,
                                             const std::string& name = "") {
  const char* base = std::getenv("VANTOREL_TEST_TMP");
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path dir = std::filesystem::path(base != nullptr ? base : ::testing::TempDir()) /
                              area / (std::string(info->test_suite_name()) + "." + info->name());
  if (!name.empty()) dir /= name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return std::filesystem::absolute(dir);
}

// A fresh folder installed as the table prefix named by `variable` (TABLES3DDIR or EDTDIR);
// returns the prefix with its final separator.
inline std::string UseFreshTableFolder(const char* variable, const std::string& area,
                                       const std::string& name = "") {
  const std::string prefix = FreshTestFolder(area, name).string() + "/";
  setenv(variable, prefix.c_str(), 1);
  return prefix;
}
