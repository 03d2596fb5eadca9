/*
 * Computes a 64-bit checksum of a table's bytes, given whole or in pieces, and keeps a text stamp
 * beside the table with its inputs, byte count and checksum. WriteStamp records a table;
 * StampProblem compares one with its stamp and returns an empty string on a match or a short
 * reason otherwise.
 */
#include "base/TableStamp.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "base/AtomicFile.h"

namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ULL;

constexpr std::uint64_t Rotate(std::uint64_t x, int r) {
  return (x << r) | (x >> (64 - r));
}

// One lane step: the word is scaled and added, then the lane is rotated and scaled, so each lane
// depends on its words in order.
std::uint64_t Round(std::uint64_t lane, std::uint64_t word) {
  return Rotate(lane + word * kPrime2, 31) * kPrime1;
}

std::uint64_t Word(const unsigned char* p) {
  // Byte order fixed (little-endian) so that the checksum does not depend on the host.
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// ReadStamp requires this exact first line, so changing it makes every existing stamp unreadable.
constexpr const char* kMagic = "# table stamp 1";

}  // namespace

// Blocks are cut from the concatenated stream, so one buffer and the same bytes split into pieces
// give the same checksum.
std::uint64_t Checksum64(const void* data, std::size_t size) {
  const std::string_view whole(static_cast<const char*>(data), size);
  return Checksum64(&whole, 1);
}

std::uint64_t Checksum64(const std::string_view* pieces, std::size_t count) {
  // Four independent lanes over 32-byte blocks, so that large tables are summed quickly. A block
  // may straddle two pieces: its bytes are gathered in `carry` first.
  std::uint64_t lane[4] = {kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
  unsigned char carry[32];
  std::size_t held = 0, size = 0;
  for (std::size_t piece = 0; piece < count; ++piece) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pieces[piece].data());
    std::size_t left = pieces[piece].size();
    size += left;
    // Example: with pieces of 20 and 50 bytes, the first leaves 20 in carry; the second adds 12 to
    // complete a block, sums one block directly and holds 6.
    if (held > 0) {
      const std::size_t take = std::min(left, sizeof carry - held);
      std::memcpy(carry + held, p, take);
      held += take;
      p += take;
      left -= take;
      // The piece did not fill the block; its bytes are already in carry, so the copy below is
      // skipped.
      if (held < sizeof carry) continue;
      for (int l = 0; l < 4; ++l) lane[l] = Round(lane[l], Word(carry + 8 * l));
      held = 0;
    }
    // The lanes in registers: kept in the array, each round would wait on a store and a load.
    std::uint64_t l0 = lane[0], l1 = lane[1], l2 = lane[2], l3 = lane[3];
    for (; left >= 32; p += 32, left -= 32) {
      l0 = Round(l0, Word(p));
      l1 = Round(l1, Word(p + 8));
      l2 = Round(l2, Word(p + 16));
      l3 = Round(l3, Word(p + 24));
    }
    lane[0] = l0;
    lane[1] = l1;
    lane[2] = l2;
    lane[3] = l3;
    std::memcpy(carry, p, left);
    held = left;
  }
  std::uint64_t h = Rotate(lane[0], 1) + Rotate(lane[1], 7) + Rotate(lane[2], 12) +
                    Rotate(lane[3], 18) + static_cast<std::uint64_t>(size);
  std::size_t k = 0;
  // Whole 8-byte words of the held tail first, then its last bytes one at a time.
  for (; k + 8 <= held; k += 8) h = Rotate(h ^ Round(0, Word(carry + k)), 27) * kPrime1 + kPrime3;
  for (; k < held; ++k) h = Rotate(h ^ (carry[k] * kPrime3), 11) * kPrime1;
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

// Same zero-padded sixteen-digit format that CheckStamp compares, so the two must change together.
std::string ChecksumText(const void* data, std::size_t size) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(Checksum64(data, size)));
  return text;
}

std::string StampPath(const std::string& tablePath) {
  return tablePath + ".stamp";
}

bool HasStamp(const std::string& tablePath) {
  // The error_code form returns false for a missing or unreachable path instead of throwing.
  std::error_code error;
  return std::filesystem::is_regular_file(StampPath(tablePath), error);
}

namespace {

struct Stamp {
  std::string inputs;
  std::string bytes;
  std::string checksum;
};

// Fails unless the magic line comes first and all three keys appear; unknown keys are skipped, and
// a repeated key keeps its last value.
bool ReadStamp(const std::string& tablePath, Stamp& stamp) {
  std::string text;
  if (!ReadWholeFile(StampPath(tablePath), text)) return false;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kMagic) return false;
  bool inputs = false, bytes = false, checksum = false;
  while (std::getline(in, line)) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string key = line.substr(0, blank);
    const std::string value = line.substr(blank + 1);
    if (key == "inputs") {
      stamp.inputs = value;
      inputs = true;
    } else if (key == "bytes") {
      stamp.bytes = value;
      bytes = true;
    } else if (key == "checksum") {
      stamp.checksum = value;
      checksum = true;
    }
  }
  return inputs && bytes && checksum;
}

}  // namespace

std::string StampProblem(const std::string& tablePath, const std::string& inputs,
                         std::string_view bytes) {
  return StampProblem(tablePath, inputs, &bytes, 1);
}

namespace {

// The checks of StampProblem, with the checksum taken only once the stamp asks for it.
template <class Sum>
std::string CheckStamp(const std::string& tablePath, const std::string& inputs, std::size_t size,
                       const Sum& sum) {
  // Checks run cheapest first and stop at the first failure; the checksum is computed only once
  // inputs and size already match.
  if (!HasStamp(tablePath)) return "has no stamp";
  Stamp stamp;
  if (!ReadStamp(tablePath, stamp)) return "has an unreadable stamp";
  if (stamp.inputs != inputs) return "was made for other inputs (" + stamp.inputs + ")";
  // Compared as decimal text, as WriteStamp writes it: a stamp of 70 bytes against a 71-byte table
  // gives "holds 71 bytes, its stamp 70".
  if (stamp.bytes != std::to_string(size)) {
    return "holds " + std::to_string(size) + " bytes, its stamp " + stamp.bytes;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(sum()));
  if (stamp.checksum != text) {
    return "does not match the checksum of its stamp";
  }
  return "";
}

}  // namespace

std::string StampProblem(const std::string& tablePath, const std::string& inputs,
                         const std::string_view* pieces, std::size_t count) {
  std::size_t size = 0;
  // Only the sizes are summed here; the pieces are read for the checksum only if the lambda is
  // called.
  for (std::size_t piece = 0; piece < count; ++piece) size += pieces[piece].size();
  return CheckStamp(tablePath, inputs, size, [&] { return Checksum64(pieces, count); });
}

std::string StampProblem(const std::string& tablePath, const std::string& inputs, std::size_t size,
                         std::uint64_t checksum) {
  return CheckStamp(tablePath, inputs, size, [checksum] { return checksum; });
}

std::string StampedInputs(const std::string& tablePath) {
  Stamp stamp;
  return ReadStamp(tablePath, stamp) ? stamp.inputs : std::string();
}

bool WriteStamp(const std::string& tablePath, const std::string& inputs, std::string_view bytes) {
  // The layout ReadStamp expects; inputs must hold no newline, or ReadStamp would read back only
  // its first line.
  std::string text = std::string(kMagic) + "\n";
  text += "inputs " + inputs + "\n";
  text += "bytes " + std::to_string(bytes.size()) + "\n";
  text += "checksum " + ChecksumText(bytes.data(), bytes.size()) + "\n";
  return WriteFileAtomic(StampPath(tablePath), text);
}

std::string ExactText(double value) {
  char text[40];
  // Seventeen significant digits read back to the same double, so inputs texts built from values
  // compare exactly.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

void ReportRebuild(const char* who, const std::string& path, const std::string& why) {
  // A StampProblem reason completes the sentence, e.g. "# Warning: Build, t.dat has no stamp;
  // rebuilt".
  std::cerr << "# Warning: " << who << ", " << path << " " << why << "; rebuilt\n";
}
