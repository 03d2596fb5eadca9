// Stamps of the cached tables. Beside every table file the program writes, a small text file
// "<table>.stamp" records what the table was computed from (one line of inputs: species, masses,
// models, cell, grid, ...) and the size and checksum of the table file's bytes. A cached table is
// only used when its stamp exists, names the inputs of the present run and matches the bytes;
// otherwise it is rebuilt. The stamp is written after the table, so a run killed between the two
// leaves a stamp that no longer matches and the table is rebuilt by the next run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// 64-bit checksum of a block of bytes (not cryptographic; it catches truncation, flipped bits and
// stray edits). Fixed across hosts and runs.
std::uint64_t Checksum64(const void* data, std::size_t size);
// The same of the bytes of `count` pieces one after the other, as if they were one block.
std::uint64_t Checksum64(const std::string_view* pieces, std::size_t count);
std::string ChecksumText(const void* data, std::size_t size);  // 16 hexadecimal digits

std::string StampPath(const std::string& tablePath);
bool HasStamp(const std::string& tablePath);

// Empty when the stamp of `tablePath` exists, was written for `inputs` and describes `bytes`;
// otherwise a short reason ("has no stamp", "was made for other inputs", ...).
std::string StampProblem(const std::string& tablePath, const std::string& inputs,
                         std::string_view bytes);
// The same for a file whose bytes are held in `count` pieces, one after the other.
std::string StampProblem(const std::string& tablePath, const std::string& inputs,
                         const std::string_view* pieces, std::size_t count);
// The same for a file of `size` bytes whose Checksum64 was taken already.
std::string StampProblem(const std::string& tablePath, const std::string& inputs, std::size_t size,
                         std::uint64_t checksum);
// The inputs line of an existing stamp; empty when there is none or it does not parse.
std::string StampedInputs(const std::string& tablePath);

// Writes the stamp of a table whose file holds `bytes` (atomically). False when it cannot be
// written; the table is then simply rebuilt by the next run.
bool WriteStamp(const std::string& tablePath, const std::string& inputs, std::string_view bytes);

// Formats a double so that it reads back to the same value.
std::string ExactText(double value);

// A cached table that is not used: one line on standard error.
void ReportRebuild(const char* who, const std::string& path, const std::string& why);
