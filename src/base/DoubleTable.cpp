#include "base/DoubleTable.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>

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

bool ReadCachedDoubles(const std::string& path, double* values, std::size_t n, const char* who) {
  const std::size_t bytes = n * sizeof(double);
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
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
  ToFileOrder(values, n);
  return true;
}
