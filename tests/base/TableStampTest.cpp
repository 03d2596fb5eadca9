#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/TableStamp.h"

namespace {

// Bytes that differ from block to block, so that a misplaced block changes the checksum.
std::string Bytes(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

// The checksum of a block cut into pieces is that of the whole block, wherever the cuts fall:
// inside a 32-byte block, on its edge, in the tail of fewer than 32 bytes, or with empty pieces.
TEST(TableStampTest, ChecksumOfPiecesIsThatOfTheWhole) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> cuts;  // piece ends, increasing
  };
  const Case cases[] = {
      {0, {0}},
      {5, {2}},
      {31, {13, 13, 30}},
      {32, {16}},
      {64, {32}},
      {301 + 8 * 27, {301}},  // a density table's header, then its values
      {301 + 8 * 27, {0, 301, 301}},
      {1000, {1, 2, 3, 40, 71, 500, 999}},
      {1000, {300, 331, 363}},
  };
  for (const Case& c : cases) {
    const std::string bytes = Bytes(c.size);
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (const std::size_t cut : c.cuts) {
      pieces.emplace_back(bytes.data() + from, cut - from);
      from = cut;
    }
    pieces.emplace_back(bytes.data() + from, c.size - from);
    EXPECT_EQ(Checksum64(pieces.data(), pieces.size()), Checksum64(bytes.data(), bytes.size()))
        << "size " << c.size << ", " << pieces.size() << " pieces";
  }
}

// One changed byte, anywhere (in the blocks or in the tail), changes the checksum.
TEST(TableStampTest, ChecksumSeesEveryByte) {
  const std::string bytes = Bytes(301 + 8 * 27);
  const std::uint64_t sum = Checksum64(bytes.data(), bytes.size());
  for (const std::size_t at :
       {std::size_t{0}, std::size_t{31}, std::size_t{300}, std::size_t{301}, bytes.size() - 1}) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 0x10);
    const std::string_view pieces[2] = {std::string_view(changed).substr(0, 301),
                                        std::string_view(changed).substr(301)};
    EXPECT_NE(Checksum64(changed.data(), changed.size()), sum) << "byte " << at;
    EXPECT_NE(Checksum64(pieces, 2), sum) << "byte " << at;
  }
}

}  // namespace
