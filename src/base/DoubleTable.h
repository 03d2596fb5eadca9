// Raw binary tables of doubles cached in the table directories: little-endian IEEE-754 binary64,
// no header.
#pragma once

#include <cstddef>
#include <string>

// Swaps between host and file byte order (a no-op on little-endian hosts).
void ToFileOrder(double* values, std::size_t n);

// Reads a cached table of exactly n doubles. Returns false when the file does not exist, and
// also, after a warning on standard error naming `who` and the reason, when its size differs or
// it cannot be read: the caller then generates the table again.
bool ReadCachedDoubles(const std::string& path, double* values, std::size_t n, const char* who);
