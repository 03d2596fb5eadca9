// Shared helpers of the results tests: a scratch output directory and file reading.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestScratch.h"
#include "config/Parameters.h"

// The result folder the tests hand to the functions that write results.
inline std::string& ResultsFolder() {
  static std::string folder;
  return folder;
}

// Empty folder for the current test under the CTest scratch area; it becomes the result folder.
inline std::string UseScratchOutput() {
  ResultsFolder() = FreshTestFolder("results").string();
  return ResultsFolder();
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// True when a result text holds no "nan" or "inf" in any spelling.
inline bool AllFinite(const std::string& text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("nan") == std::string::npos && lower.find("inf") == std::string::npos;
}

// Numbers of one line of a profile file.
inline std::vector<double> Numbers(const std::string& line) {
  std::istringstream in(line);
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  return v;
}

// Exit predicate for a Fail code: a process exit status keeps only the low 8 bits of the code
// (301 reaches the parent as 45).
inline ::testing::ExitedWithCode ExitsWith(int code) {
  return ::testing::ExitedWithCode(code & 0xFF);
}
