/*
 * Checks the damage map file of DamageModel. It covers the binary dump of the accumulated grid G
 * that EndIon triggers, the byte layout and percentage scale of that dump, and a fatal exit when
 * the file cannot be written. It also covers reading a previous text map through
 * InitializeDefaults, which takes the map's geometry from its last cell, the merge of the per-ion
 * grid S into a deeper loaded map, keeping the map across later implant sets, and refusing
 * malformed files. Local helpers decode the little-endian binary and build text maps; death tests
 * compare only the low eight bits of the exit code.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DamageTestSupport.h"
#include "base/AtomicFile.h"
#include "base/Error.h"
#include "config/Parameters.h"
#include "damage/DamageModel.h"

namespace {

namespace fs = std::filesystem;

std::uint64_t LittleEndian(const std::string& bytes, std::size_t at, int n) {
  std::uint64_t v = 0;
  // Reads the n bytes from the highest address down, shifting each one in, so bytes 01 00 00 00
  // give 1 whatever the host byte order.
  for (int b = n - 1; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(bytes[at + b]);
  return v;
}
std::int32_t Int32At(const std::string& bytes, std::size_t at) {
  return static_cast<std::int32_t>(LittleEndian(bytes, at, 4));
}
double DoubleAt(const std::string& bytes, std::size_t at) {
  const std::uint64_t bits = LittleEndian(bytes, at, 8);
  double v;
  // memcpy carries the bit pattern into a double without breaking aliasing rules.
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The parent sees only the low eight bits of an exit code (301 arrives as 45).
constexpr int ExitStatus(int code) {
  return code & 0xFF;
}

// Header: three 32-bit integers then six doubles, 12 + 48 = 60 bytes. One double per cell follows.
constexpr std::size_t kHeaderBytes = 3 * 4 + 6 * 8;

// Text damage map of `cells` cells, cell c holding the density offset + c * scale; `last`
// replaces the last line when not empty.
std::string TextMap(int cells, double scale, const std::string& last = "", double offset = 0.0) {
  std::ostringstream os;
  for (int c = 0; c < cells; ++c) {
    if (c == cells - 1 && !last.empty()) {
      os << last << "\n";
    } else {
      // Each line holds x y z density and a trailing 0, five numbers, so a whole map holds 5 ×
      // kDamageCells numbers. The reader takes the depth and lateral extent from the last line's
      // x, y and z, which is why tests replace that line.
      os << (c / kDamageColumns + 1) * 10.0 << " " << (c / kDamageNz % kDamageNy) - 10.0 << " "
         << (c % kDamageNz) - 10.0 << " " << offset + c * scale << " 0\n";
    }
  }
  return os.str();
}

// Unlike the Scratch.h helper of the same name, this one writes into `dir` through WriteFileAtomic
// and returns the full path.
std::string WriteText(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  EXPECT_TRUE(WriteFileAtomic(path, text));
  return path;
}

TEST(DamageFile, RewrittenAfterEveryHundredthIonButNotAtTheFirstHundred) {
  const std::string folder = ScratchDir();
  const std::string file = folder + "/Target.damage3D.bin";
  DamageModel m;
  m.folder = folder;
  InitializeDefaults(m);
  // Deleting the file after each sighting makes every check see only a write caused by that ion:
  // ions 101 and 201 write, ion 100 does not.
  for (int ion = 1; ion <= 201; ++ion) {
    m.AddCollision({55.0, 0.0, 0.0}, 20.0, 'I', 1.0);
    m.EndIon(0.0, 0.0);
    const bool written = fs::exists(file);
    EXPECT_EQ(written, ion == 101 || ion == 201) << "after ion " << ion;
    if (written) fs::remove(file);
  }
}

TEST(DamageFile, BinaryLayoutAndSaturatedMapAsHundredPerCent) {
  const std::string folder = ScratchDir();
  DamageModel m;
  m.folder = folder;
  InitializeDefaults(m);
  // Densities are written as percentages of kNa: cells holding kNa give 100, and the one holding
  // kNa/4 gives 25.
  m.G.Fill(static_cast<float>(kNa));
  m.G.At(1, 2, 3) = static_cast<float>(kNa / 4);
  m.WriteFile();

  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(folder + "/Target.damage3D.bin", bytes));
  ASSERT_EQ(bytes.size(), kHeaderBytes + 8u * kDamageCells);
  // Header integers 100, 21 and 21, then the depth range 0 to 1000 and the lateral bounds ±100.
  EXPECT_EQ(Int32At(bytes, 0), 100);
  EXPECT_EQ(Int32At(bytes, 4), 21);
  EXPECT_EQ(Int32At(bytes, 8), 21);
  const double header[6] = {0.0, 1000.0, -100.0, 100.0, -100.0, 100.0};
  for (int k = 0; k < 6; ++k) EXPECT_DOUBLE_EQ(DoubleAt(bytes, 12 + 8 * k), header[k]) << k;
  // Index gives the cell's linear position, which is also its place in the written array.
  const int odd = DamageGrid::Index(1, 2, 3);
  for (int c = 0; c < kDamageCells; ++c) {
    ASSERT_NEAR(DoubleAt(bytes, kHeaderBytes + 8 * c), c == odd ? 25.0 : 100.0, 1e-4) << c;
  }
}

TEST(DamageFile, UnwritableDirectoryEndsTheRun) {
  // The missing subdirectory makes the write fail, so the run ends with kCannotCreate.
  const std::string folder = ScratchDir() + "/missing";
  DamageModel m;
  m.folder = folder;
  EXPECT_EXIT(m.WriteFile(), ::testing::ExitedWithCode(ExitStatus(ExitCode::kCannotCreate)),
              "^# I can't write in .*/missing/Target\\.damage3D\\.bin\n$");
}

TEST(DamageFile, PreviousMapSetsTheAccumulatedGridAndItsGeometry) {
  const std::string dir = ScratchDir();
  const std::string path =
      WriteText(dir, "prev.txt", TextMap(kDamageCells, 1e-8, "1000 10 10 0.001 20"));
  DamageModel m;
  ::testing::internal::CaptureStdout();
  // The name is passed with a trailing blank and echoed without it. Worked example from the last
  // line "1000 10 10": upper = 1000, dx = 1000/100 = 10, halfY = 10, dy = dz = 2·10/21.
  InitializeDefaults(m, 2, 5.431, 0, path + " ");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "# Reading (" + path + ")\n");
  EXPECT_FLOAT_EQ(m.G.lower, 0.0f);
  EXPECT_FLOAT_EQ(m.G.upper, 1000.0f);
  EXPECT_FLOAT_EQ(m.G.dx, 10.0f);
  EXPECT_FLOAT_EQ(m.G.halfY, 10.0f);
  EXPECT_FLOAT_EQ(m.G.dy, 20.0f / 21.0f);
  EXPECT_FLOAT_EQ(m.G.dz, 20.0f / 21.0f);
  EXPECT_FLOAT_EQ(m.G.At(0, 0, 1), 1e-8f);
  EXPECT_FLOAT_EQ(m.G.At(3, 4, 5), DamageGrid::Index(3, 4, 5) * 1e-8f);
  EXPECT_FLOAT_EQ(m.G.At(99, 20, 20), 0.001f);
  // The per-ion grids keep the sizes of the implantation area.
  EXPECT_FLOAT_EQ(m.S.dy, 10.0f);
  EXPECT_FLOAT_EQ(m.S.dx, 10.0f);
}

TEST(DamageFile, FileOfSeveralMapsLoadsTheLastOne) {
  const std::string dir = ScratchDir();
  // The file holds two whole maps; the second one, at scale 2e-8, is the one kept.
  const std::string path =
      WriteText(dir, "two.txt", TextMap(kDamageCells, 1e-8) + TextMap(kDamageCells, 2e-8));
  DamageModel m;
  ::testing::internal::CaptureStdout();
  InitializeDefaults(m, 2, 5.431, 0, path + " ");
  ::testing::internal::GetCapturedStdout();
  EXPECT_FLOAT_EQ(m.G.At(3, 4, 5), DamageGrid::Index(3, 4, 5) * 2e-8f);
}

// A loaded map deeper than the per-ion grids: the ion's damage goes to the right depth and the
// deeper part of the map survives the merge.
TEST(DamageFile, DeeperLoadedMapIsMergedAtMatchingDepths) {
  const std::string dir = ScratchDir();
  // Every cell 0.001 defects/Å³, depth range [0, 2000], lateral cells 10 Å as in the grids.
  const std::string uniform = TextMap(kDamageCells, 0.0, "2000 105 105 0.001 0", 0.001);
  const std::string path = WriteText(dir, "deep.txt", uniform);
  DamageModel m;
  ::testing::internal::CaptureStdout();
  InitializeDefaults(m, 2, 5.431, 0, path + " ");
  ::testing::internal::GetCapturedStdout();
  // The last line sets the depth to 2000, so dx = 2000/100 = 20, twice the 10 Å cells of the
  // per-ion grid.
  ASSERT_FLOAT_EQ(m.G.dx, 20.0f);

  m.AddCollision({505.0, 0.0, 0.0}, 20.0, 'I', 1.0);  // h = 2 in the 10 Å cell [500, 510)
  m.EndIon(0.0, 0.0);
  EXPECT_FLOAT_EQ(m.S.dx, 20.0f);
  const double h = 2.0 / 2;  // spread over the 20 Å cell [500, 520)
  // Cell 25 spans [500, 520) and receives h = 1; its density 0.001 becomes 0.001·(1 − alpha·h) +
  // beta·h.
  EXPECT_NEAR(m.G.At(25, 10, 10), 0.001 * (1.0 - m.alpha * h) + m.beta * h, 1e-9);
  for (int ix : {0, 24, 26, 50, 75, 99}) EXPECT_FLOAT_EQ(m.G.At(ix, 10, 10), 0.001f) << ix;
}

TEST(DamageFile, LaterImplantSetsKeepTheAccumulatedMap) {
  const std::string dir = ScratchDir();
  const std::string path = WriteText(dir, "prev.txt", TextMap(kDamageCells, 0.0, "1000 10 10 0 0"));
  DamageModel m;
  ::testing::internal::CaptureStdout();
  InitializeDefaults(m, 2, 5.431, 0, path + " ");
  ::testing::internal::GetCapturedStdout();
  m.AddCollision({55.0, 0.0, 0.0}, 20.0, 'I', 1.0);
  m.EndIon(0.0, 0.0);
  const float merged = m.G.At(5, 10, 10);
  ASSERT_GT(merged, 0.0f);

  ::testing::internal::CaptureStdout();
  // For a later set (index 1) the file is not read again: nothing is printed, and both the merged
  // grid and ionCounter stay as they were.
  InitializeDefaults(m, 2, 5.431, 1, path + " ");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FLOAT_EQ(m.G.At(5, 10, 10), merged);
  EXPECT_EQ(m.ionCounter, 1);
}

TEST(DamageFile, ALoadedMapKeepsItsLateralGeometryInLaterImplantSets) {
  // Lateral cells of 20/21 Å: y = 5 Å lies in cell 15, whose value differs from cell 10's.
  const std::string dir = ScratchDir();
  const std::string path =
      WriteText(dir, "prev.txt", TextMap(kDamageCells, 1e-6, "1000 10 10 0 0"));
  DamageModel m;
  m.folder = dir;
  ::testing::internal::CaptureStdout();
  InitializeDefaults(m, 2, 5.431, 0, path + " ");
  ::testing::internal::GetCapturedStdout();
  const double first = m.Fraction({55.0, 5.0, 0.0});
  // Worked example: x = 55 lies in cell 5; y = 5 gives (5 + 10)/(20/21) = 15.75, cell 15; z = 0
  // gives 10.5, cell 10. Fraction divides the density by kNa.
  ASSERT_NEAR(first, DamageGrid::Index(5, 15, 10) * 1e-6 / kNa, 1e-3 * first);

  for (int set = 1; set <= 2; ++set) {
    InitializeDefaults(m, 2, 5.431, set, path + " ");
    EXPECT_FLOAT_EQ(m.G.dy, 20.0f / 21.0f) << "set " << set;
    EXPECT_FLOAT_EQ(m.G.dz, 20.0f / 21.0f) << "set " << set;
    EXPECT_DOUBLE_EQ(m.Fraction({55.0, 5.0, 0.0}), first) << "set " << set;
  }
  // The written map states the geometry it holds: y from -10 to 10 Å.
  m.WriteFile();
  std::string bin;
  ASSERT_TRUE(ReadWholeFile(dir + "/Target.damage3D.bin", bin));
  // The written y bounds are ±200/21 Å, that is 10 Å less half of a 20/21 Å cell.
  EXPECT_NEAR(DoubleAt(bin, 12 + 2 * 8), -200.0 / 21.0, 1e-5);
  EXPECT_NEAR(DoubleAt(bin, 12 + 3 * 8), 200.0 / 21.0, 1e-5);
}

TEST(DamageFile, UnusablePreviousFilesAreRefused) {
  const std::string dir = ScratchDir();
  const std::string good = TextMap(kDamageCells, 1e-8);
  std::string word = good;
  // Replaces a trailing " 0" past the middle of the text with "x0", a word that is not a number.
  word.replace(word.find(" 0\n", word.size() / 2), 3, " x0\n");
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"word.txt", word, "holds text that is not a finite number: \"x0\""},
      {"nan.txt", good + "nan", "holds text that is not a finite number: \"nan\""},
      {"short.txt", TextMap(kDamageCells - 1, 1e-8),
       "holds 220495 numbers, fewer than 44100 cells"},
      {"empty.txt", "", "holds 0 numbers, fewer than 44100 cells"},
      {"partial.txt", good + TextMap(1, 1e-8), "holds 220505 numbers, not whole maps"},
      {"x0.txt", TextMap(kDamageCells, 1e-8, "0 10 10 0 0"), "last cell has x, y or z <= 0"},
      {"y0.txt", TextMap(kDamageCells, 1e-8, "1000 -1 10 0 0"), "last cell has x, y or z <= 0"},
      {"z0.txt", TextMap(kDamageCells, 1e-8, "1000 10 0 0 0"), "last cell has x, y or z <= 0"},
      {"huge.txt", TextMap(kDamageCells, 1e-8, "1000 10 10 1e300 0"),
       "holds the defect density 1e\\+300 per A\\^3 in cell 44100, outside 0 to 1\n"},
      {"float.txt", TextMap(kDamageCells, 1e-8, "1000 10 10 1e38 0"),
       "holds the defect density 1e\\+38 per A\\^3 in cell 44100"},
      {"negative.txt", TextMap(kDamageCells, 1e-8, "", -1e-5),
       "holds the defect density -1e-05 "
       "per A\\^3 in cell 1,"},
      {"deep.txt", TextMap(kDamageCells, 1e-8, "1e300 10 10 0 0"),
       "last cell has x, y or z beyond 1e\\+09 A"},
      {"tiny.txt", TextMap(kDamageCells, 1e-8, "1000 100 1e-52 0 0"),
       "last cell has x, y or z below 0.001 A"},
      {"wide.txt", TextMap(kDamageCells, 1e-8, "1000 10 1e38 0 0"),
       "last cell has x, y or z beyond"},
      {"zero", "", "is longer than 67108864 bytes: not a damage map"},
  };
  // Each file ends the run with exit 2 and a message that names the file. A map one line short
  // holds 44099 × 5 = 220495 numbers; one extra line makes 220505, which is not a multiple of a
  // whole map.
  for (const Case& c : cases) {
    // A device that never ends stands in for an endless file.
    const std::string path =
        std::string(c.name) == "zero" ? "/dev/zero" : WriteText(dir, c.name, c.text);
    EXPECT_EXIT(
        {
          DamageModel m;
          InitializeDefaults(m, 2, 5.431, 0, path + " ");
        },
        ::testing::ExitedWithCode(2),
        "# Error: DamageModel::ReadPreviousFile, \\(.*/" + std::string(c.name) + "\\) " + c.message)
        << c.name;
  }
  // A missing file ends the run with kCannotOpen rather than exit 2.
  EXPECT_EXIT(
      {
        DamageModel m;
        InitializeDefaults(m, 2, 5.431, 0, dir + "/absent.txt ");
      },
      ::testing::ExitedWithCode(ExitStatus(ExitCode::kCannotOpen)),
      "^# I can't open \\(.*/absent\\.txt\\)\n$");
}

}  // namespace
