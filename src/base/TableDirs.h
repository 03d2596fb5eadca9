// The two table directories. Each environment variable is used as a plain prefix (it must end
// with a path separator); "./" when it is unset.
#pragma once

#include <string>

std::string TablesDirectory();   // TABLES3DDIR: screening, scattering and stopping tables
std::string DensityDirectory();  // EDTDIR: radial and 3D electron densities
