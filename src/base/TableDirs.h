// The two table directories. Each environment variable is used as a plain prefix (it must end
// with a path separator); "./" when it is unset.
#pragma once

#include <string>

std::string TablesDirectory();   // TABLES3DDIR: screening, scattering and stopping tables
std::string DensityDirectory();  // EDTDIR: radial and 3D electron densities

// Reads both prefixes now. While the pin lives, the two functions above give these values and
// do not look at the environment again: another thread may then change the environment (an MPI
// library does while it starts), which is unsafe beside a reader of it. One pin at a time.
class TableDirectoriesPin {
 public:
  TableDirectoriesPin();
  ~TableDirectoriesPin();
  TableDirectoriesPin(const TableDirectoriesPin&) = delete;
  TableDirectoriesPin& operator=(const TableDirectoriesPin&) = delete;

 private:
  struct Prefixes {
    std::string tables;
    std::string density;
  };
  Prefixes prefixes_;
  friend std::string TablesDirectory();
  friend std::string DensityDirectory();
};
