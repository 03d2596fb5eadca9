// Raw binary tables of doubles cached in the table directories: little-endian IEEE-754 binary64,
// no header. Each carries a stamp file beside it (base/TableStamp.h) naming what it was computed
// from, so that a table made for other inputs or damaged on disk is never used.
#pragma once

#include <cstddef>
#include <string>

// Swaps between host and file byte order (a no-op on little-endian hosts).
void ToFileOrder(double* values, std::size_t n);

// Reads a cached table of exactly n finite doubles computed from `inputs`. Returns false when the
// file does not exist, and also, after one warning line on standard error naming `who` and the
// reason, when its size differs, it cannot be read, its stamp is missing or belongs to other
// inputs or other bytes, or it holds a non-finite number: the caller then generates the table
// again.
bool ReadCachedDoubles(const std::string& path, double* values, std::size_t n, const char* who,
                       const std::string& inputs);

// Writes the table (host order in `values`, left unchanged) and then its stamp. False when the
// table cannot be written.
bool WriteCachedDoubles(const std::string& path, const double* values, std::size_t n,
                        const std::string& inputs);
