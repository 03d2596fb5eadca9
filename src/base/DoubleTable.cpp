/*
 * Reads and writes the cached raw tables of doubles. A write copies the values, puts the copy in
 * file byte order, writes it through WriteFileAtomic and then stamps those bytes. A read checks
 * size, stamp and finiteness before the caller may use the table. Both sides stamp the file-order
 * bytes, so a stamp made on a host of one byte order matches on a host of the other.
 */
#include "base/DoubleTable.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string_view>
#include <vector>

#include "base/AtomicFile.h"
#include "base/TableStamp.h"

void ToFileOrder(double* values, std::size_t n) {
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t k = 0; k < n; ++k) {
      std::uint64_t bits;
      std::memcpy(&bits, &values[k], sizeof bits);
      bits = __builtin_bswap64(bits);
      std::memcpy(&values[k], &bits, sizeof bits);
    }
  } else {
    (void)values;
    (void)n;
  }
}

bool ReadCachedDoubles(const std::string& path, double* values, std::size_t n, const char* who,
                       const std::string& inputs) {
  const std::size_t bytes = n * sizeof(double);
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  // The size is checked before anything is read, so a shorter or longer file never fills only part
  // of `values`.
  if (size != static_cast<std::streamoff>(bytes)) {
    std::cerr << "# Warning: " << who << ", " << path << " holds " << size << " bytes instead of "
              << bytes << ", generating it again\n";
    return false;
  }
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(values), static_cast<std::streamsize>(bytes))) {
    std::cerr << "# Warning: " << who << ", " << path << " cannot be read, generating it again\n";
    return false;
  }
  const std::string problem =
      StampProblem(path, inputs, std::string_view(reinterpret_cast<const char*>(values), bytes));
  if (!problem.empty()) {
    ReportRebuild(who, path, problem);
    return false;
  }
  // The swap to host order comes only after the stamp check, because the stamp covers the bytes as
  // they lie on disk.
  ToFileOrder(values, n);
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(values[k])) {
      ReportRebuild(who, path, "holds a non-finite number at value " + std::to_string(k));
      return false;
    }
  }
  return true;
}

bool WriteCachedDoubles(const std::string& path, const double* values, std::size_t n,
                        const std::string& inputs) {
  const std::size_t bytes = n * sizeof(double);
  // The table is copied first, so the byte swap on big-endian hosts never alters the caller's
  // values.
  std::vector<double> file(values, values + n);
  ToFileOrder(file.data(), n);
  if (!WriteFileAtomic(path, file.data(), bytes)) return false;
  WriteStamp(path, inputs, std::string_view(reinterpret_cast<const char*>(file.data()), bytes));
  return true;
}
