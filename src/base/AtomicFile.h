// Every table and result file is written through these helpers: the data goes to a temporary
// file in the same directory, which is renamed over the final name only once it is complete.
// An interrupted run therefore never leaves a half-written file that a later run would trust.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Returns false (and leaves no file behind) when the file cannot be created or written.
bool WriteFileAtomic(const std::string& path, const void* data, std::size_t size);
bool WriteFileAtomic(const std::string& path, std::string_view text);

// Removes the temporary files "<name>.tmp.<pid>" of `directory` whose process no longer runs
// (left by a killed run); returns how many were removed. Done by WriteFileAtomic before every
// write.
int RemoveStaleTemporaries(const std::string& directory);

// Reads a whole file; returns false when it cannot be opened.
bool ReadWholeFile(const std::string& path, std::string& out);
