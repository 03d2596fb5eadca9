// Three-dimensional electron density of one lattice-parameter box, periodic, read with
// trilinear interpolation.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/Vector.h"

class EDT {
 public:
  // Size of the text header that opens a binary table.
  static constexpr int kHeaderSize = 301;
  // Largest number of grid values a table may hold (its byte count must fit in 32 bits).
  static constexpr long long kMaxValues = (1LL << 28) - 1;

  // 0 when a table (binary, else text) was read; 1 when neither file exists. A binary table
  // whose header does not parse or whose length differs from what its header announces is not
  // trusted: the text form is read instead, or 1 is returned so that the caller rebuilds it.
  int ReadTable3D(const std::string& name, int writeBinary);
  void Allocate(double l1, double l2, double l3, int n1, int n2, int n3);
  void Set(int i, int j, int k, double rho) {
    values_[(static_cast<size_t>(i) * n2_ + j) * n3_ + k] = rho;
  }
  double Get(int i, int j, int k) const {
    return values_[(static_cast<size_t>(i) * n2_ + j) * n3_ + k];
  }
  // Writes path + ".lit" (".big" on big-endian hosts). A path too long for the header is refused.
  void SaveBinTable3D(const std::string& path);
  // ρ in electrons/Å³ at a position relative to the lattice origin; never below 1e-10.
  double Density(double x, double y, double z) const;
  double Density(const Vector& p) const { return Density(p.x, p.y, p.z); }

  bool Empty() const { return values_.empty(); }
  int N1() const { return n1_; }
  int N2() const { return n2_; }
  int N3() const { return n3_; }
  double L1() const { return l1_; }
  double L2() const { return l2_; }
  double L3() const { return l3_; }
  const std::vector<double>& Values() const { return values_; }

  // ".lit" on little-endian hosts, ".big" on big-endian ones.
  static const char* BinarySuffix();
  // The header text (without its zero byte) of a binary table written at `binaryPath`.
  static std::string HeaderText(const std::string& binaryPath, double l1, int n1, double l2, int n2,
                                double l3, int n3);
  // True when that text, its zero byte and the closing newline fit in the header.
  static bool HeaderFits(const std::string& binaryPath, double l1, int n1, double l2, int n2,
                         double l3, int n3);

 private:
  // Empty text when the binary file was read; otherwise why it is not trusted.
  std::string ReadBinary(const std::string& binaryPath);

  double l1_ = 0.0, l2_ = 0.0, l3_ = 0.0;
  int n1_ = 0, n2_ = 0, n3_ = 0;
  std::vector<double> values_;
  size_t strideX_ = 0;  // N2·N3
  size_t strideY_ = 0;  // N3
};
