/*
 * Checks the 3D ion histogram. AddRecord and AddIon collect weighted positions, and Write bins
 * them into a 50×50×50 grid that runs from depth 0 to the largest depth and across the lateral
 * extent of the records, counting negative depths as outside. Write then produces a text table and
 * a binary file of concentrations, which the helpers below read back. WriteCoordinates lists the
 * raw records. One ion stored by AddIon expands into one record per periodic image when the
 * records are walked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "ResultsTestSupport.h"
#include "results/Histogram3D.h"

namespace {

// The header holds three int32 cell counts, then six double bounds in the order x min, x max, y
// min, y max, z min, z max.
constexpr std::size_t kHeaderBytes = 3 * 4 + 6 * 8;
constexpr std::size_t kCells = 50 * 50 * 50;

template <typename T>
T At(const std::string& bytes, std::size_t offset) {
  // memcpy reads a value at any byte offset without alignment concerns, in the machine's byte
  // order.
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

double Cell(const std::string& bytes, int ix, int iy, int iz) {
  // Cells are stored with z varying fastest, then y, then x.
  return At<double>(bytes, kHeaderBytes + 8 * ((static_cast<std::size_t>(ix) * 50 + iy) * 50 + iz));
}

TEST(Histogram3DWrite, TextAndBinaryLayout) {
  const std::string dir = UseScratchOutput();
  Histogram3D h;
  h.AddRecord(100.0, 10.0, 10.0, 1.0, 300.0);  // on the largest x, y and z: the last cell
  h.AddRecord(50.0, -10.0, -10.0, 1.0, 120.0);
  h.AddRecord(-5.0, 0.0, 0.0, 2.0, 40.0);  // outside
  h.Write(ResultsFolder(), 3, 1e14, 25.0, 1);

  // dx = 2, dy = dz = 0.4 Å; total 4; scale = 1e14 / 4 * 25 / 0.32 * 1e8.
  const double scale = 1.953125e23;
  const std::vector<std::string> lines = Lines(ReadText(dir + "/Ion.03.histo3D.dat"));
  // Six header lines, then one block per x: 50 y groups of 50 z lines plus a blank line each, and
  // one extra blank line closing the block, giving 6 + 50·50·51 + 50 lines.
  ASSERT_EQ(lines.size(), 6u + 50 * 50 * 51 + 50);
  EXPECT_EQ(lines[0], "# Real Ions    = 4.0");
  EXPECT_EQ(lines[1], "# Virtual Ions = 3");
  // The outside record carries 2 of the 4 real ions, hence 50 %; a cell of 2·0.4·0.4 = 0.32 Å³ is
  // 3.2e-25 cm³.
  EXPECT_EQ(lines[2], "# Real Ions outside = 50.00 %");
  EXPECT_EQ(lines[3], "# Volume cell  = 3.2e-25 cm^3");
  EXPECT_EQ(lines[4], "# Format:");
  EXPECT_EQ(lines[5], "#   X (nm)     Y (nm)     Z (nm) Conc(at/cm^3)");
  EXPECT_EQ(lines[6], "      0.00      -1.00      -1.00             0");
  EXPECT_EQ(lines[7], "      0.00      -1.00      -0.96             0");
  EXPECT_EQ(lines[56], "");  // after 50 z values
  EXPECT_EQ(lines[57], "      0.00      -0.96      -1.00             0");
  // Block ix = 25 starts after 25 blocks of 50 * 51 + 1 lines.
  EXPECT_EQ(lines[6 + 25 * 2551], "      5.00      -1.00      -1.00     1.953e+23");
  // The blank line ending the last z group and the block separator come one after the other.
  EXPECT_EQ(lines[6 + 2549], "");
  EXPECT_EQ(lines[6 + 2550], "");

  const std::string bin = ReadText(dir + "/Ion.03.histo3D.bin");
  ASSERT_EQ(bin.size(), kHeaderBytes + 8 * kCells);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(At<int32_t>(bin, 4 * i), 50);
  const double bounds[6] = {0.0, 100.0, -10.0, 10.0, -10.0, 10.0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(At<double>(bin, 12 + 8 * i), bounds[i]) << i;
  // The record on the upper bounds is clamped into the last cell. Depth 50 over 2 Å cells gives ix
  // = 25. Together these two cells hold the whole sum, so the outside record adds nothing.
  EXPECT_DOUBLE_EQ(Cell(bin, 49, 49, 49), scale);
  EXPECT_DOUBLE_EQ(Cell(bin, 25, 0, 0), scale);
  double sum = 0.0;
  for (std::size_t i = 0; i < kCells; ++i) sum += At<double>(bin, kHeaderBytes + 8 * i);
  EXPECT_DOUBLE_EQ(sum, 2 * scale);
}

TEST(Histogram3DWrite, FlatRecordSetsStayInsideTheGrid) {
  const std::string dir = UseScratchOutput();
  struct Case {
    std::vector<Record3D> records;
    int ix;
  };
  const Case cases[] = {
      {{{100.0, 0.0, 0.0, 1.0, 100.0}}, 49},                         // y and z extents 0
      {{{0.0, 0.0, 0.0, 1.0, 0.0}, {-3.0, 1.0, 1.0, 1.0, 5.0}}, 0},  // no positive depth
  };
  for (const Case& c : cases) {
    Histogram3D h;
    for (const Record3D& r : c.records) h.AddRecord(r.x, r.y, r.z, r.weight, r.path);
    h.Write(ResultsFolder(), 1, 1e14, 29.5, 1);
    EXPECT_TRUE(AllFinite(ReadText(dir + "/Ion.01.histo3D.dat")));
    const std::string bin = ReadText(dir + "/Ion.01.histo3D.bin");
    ASSERT_EQ(bin.size(), kHeaderBytes + 8 * kCells);
    int filled = 0;
    for (std::size_t i = 0; i < kCells; ++i) {
      const double v = At<double>(bin, kHeaderBytes + 8 * i);
      ASSERT_TRUE(std::isfinite(v));
      filled += v != 0.0;
    }
    // Even with a zero lateral extent, or with no record at positive depth, exactly one cell must
    // be filled and every bound must be finite.
    EXPECT_EQ(filled, 1);
    EXPECT_GT(Cell(bin, c.ix, 0, 0), 0.0);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(std::isfinite(At<double>(bin, 12 + 8 * i)));
  }
}

TEST(Histogram3DWriteDeathTest, NoWeight) {
  UseScratchOutput();
  Histogram3D empty;
  // Write ends the process with code 403 when the summed weight is zero or less, whether there are
  // no records or only weightless ones.
  EXPECT_EXIT(empty.Write(ResultsFolder(), 1, 1e14, 25.0, 0), ExitsWith(403), "^RealIons <=0\n$");
  Histogram3D weightless;
  weightless.AddRecord(1.0, 1.0, 1.0, 0.0, 1.0);
  EXPECT_EXIT(weightless.Write(ResultsFolder(), 1, 1e14, 25.0, 0), ExitsWith(403), "RealIons <=0");
}

TEST(Histogram3DWriteCoordinates, Text) {
  const std::string dir = UseScratchOutput();
  Histogram3D h;
  h.AddRecord(100.0, -2.5, 3.25, 0.5, 321.456);
  h.AddRecord(1.0, 2.0, 3.0, 0.25, 4.0);
  h.WriteCoordinates(ResultsFolder(), 7, 2e15);
  // Coordinates stay in Å with two decimals; the real-ion total of 0.75 prints as 1, and the two
  // records are the virtual ions.
  EXPECT_EQ(ReadText(dir + "/Ion.07.coordinates.dat"),
            "# Format\n"
            "#    X (A)      Y (A)      Z (A) Stat. Weigth Dist. travel. (A)\n"
            "    100.00      -2.50       3.25     0.500000     321.46\n"
            "      1.00       2.00       3.00     0.250000       4.00\n"
            "# Dose (at/cm^2) Real_Ions Virtual_Ions\n"
            "#          2e+15         1            2\n");
  // A directory that does not exist: nothing is written and the run goes on.
  ResultsFolder() = dir + "/missing";
  // Here WriteCoordinates neither exits nor creates the missing directory.
  h.WriteCoordinates(ResultsFolder(), 7, 2e15);
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
}

// An ion stands for its periodic images whose entry points lie inside the window; they are
// generated from one stored entry per ion.
TEST(Histogram3DImages, ImagesWhoseEntryLiesInsideTheWindow) {
  struct Case {
    LateralWindow window;
    double y0, z0;
    std::vector<std::pair<double, double>> offsets;  // (dy, dz) in order
  } cases[] = {
      // Periods of 5 Å in a 5.431 Å window: entry (0, 0) and (0.1, 0.1) both give four images.
      {{5.431, 5.431, 5.0, 5.0}, 0.0, 0.0, {{-2.5, -2.5}, {-2.5, 2.5}, {2.5, -2.5}, {2.5, 2.5}}},
      {{5.431, 5.431, 5.0, 5.0}, 0.1, 0.1, {{-2.5, -2.5}, {-2.5, 2.5}, {2.5, -2.5}, {2.5, 2.5}}},
      // The default window: one image, half a period into the window.
      {{5.431, 5.431, 5.431, 5.431}, 1.0, -1.0, {{-2.7155, 2.7155}}},
      // A window of 30 x 6 Å with periods 10 x 6: three images along y, one along z.
      {{30.0, 6.0, 10.0, 6.0}, 2.0, 1.0, {{-15.0, -3.0}, {-5.0, -3.0}, {5.0, -3.0}}},
  };
  for (const Case& c : cases) {
    Histogram3D h;
    h.Clear(c.window);
    h.AddIon(100.0, 7.0, -3.0, c.y0, c.z0, 0.5, 150.0);
    // Only one entry is stored; the images appear when ForEachRecord walks them, in the order
    // listed.
    EXPECT_EQ(h.ions.size(), 1u);
    std::vector<std::pair<double, double>> got;
    h.ForEachRecord([&](const Record3D& r) {
      EXPECT_EQ(r.x, 100.0);
      EXPECT_EQ(r.weight, 0.5);
      EXPECT_EQ(r.path, 150.0);
      // Offsets are taken from the stored lateral position (7, -3), so each pair is the shift of
      // one image.
      got.emplace_back(r.y - 7.0, r.z + 3.0);
    });
    ASSERT_EQ(got.size(), c.offsets.size()) << c.y0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].first, c.offsets[i].first, 1e-12) << c.y0 << " image " << i;
      EXPECT_NEAR(got[i].second, c.offsets[i].second, 1e-12) << c.y0 << " image " << i;
    }
    // RecordCount counts images, not stored ions.
    EXPECT_EQ(h.RecordCount(), static_cast<long>(c.offsets.size()));
  }
}

}  // namespace
