// Cached tables that cannot be trusted. Every kind of table the program writes to its table
// folders is made once, then damaged or made for other inputs; the next load must report it in
// one warning line and rebuild it, with values identical to those of a load from an empty
// folder. Tables the program cannot rebuild (the user's own density tables) are refused and left
// as they are.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "StructureTestSupport.h"
#include "base/AtomicFile.h"
#include "base/Matrix3.h"
#include "base/TableStamp.h"
#include "config/Parameters.h"
#include "physics/Inel.h"
#include "physics/STP.h"
#include "physics/TBL.h"
#include "structure/LayerStack.h"

namespace {

namespace fs = std::filesystem;

// One kind of cached table: how to load it as a run does (from fresh objects, so that the files
// are read again) and which file holds it.
struct Kind {
  const char* name;
  const char* file;   // in the table folder
  size_t dataOffset;  // where the doubles start in that file (0 for text tables)
  bool text;          // a text table
  bool otherInputs;   // whether there are other inputs to make it for
  // Loads the table and returns the values in use; `other` selects the other inputs (masses,
  // rs0 or cell).
  std::function<std::vector<double>(bool other)> load;
};

// A fresh folder of the running test, with its final separator.
std::string ScratchDirFor(const std::string& kind, const std::string& what) {
  std::string name = kind + "-" + what;
  for (char& c : name) c = c == ' ' ? '_' : c;
  return FreshTestFolder("cache", name).string() + "/";
}

// Copies the files of one folder into another.
void CopyFolder(const std::string& from, const std::string& to) {
  for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
    fs::copy_file(entry.path(), to + entry.path().filename().string(),
                  fs::copy_options::overwrite_existing);
  }
}

void BoronSilicon(double boronMass) {
  RunSetup& setup = structure_test::TestSetup();
  setup = RunSetup{};
  setup.atoms.Add(Atom("Si", 28.086, 14, 645.0));
  setup.atoms.Add(Atom("B", boronMass, 5, 1250.0));
}

std::vector<double> LoadScattering(bool other, bool keepBinary) {
  BoronSilicon(other ? 10.0129 : 11.009);
  auto tables = std::make_unique<TBL>();
  tables->Init(structure_test::TestSetup());
  if (tables->Table(1, 0) == nullptr) {
    double out[7];
    tables->Lookup(2, 1, 1000.0, 0.1, out);
  }
  if (keepBinary) {
    // The binary form is written by the initialisation after the text form was generated.
    auto again = std::make_unique<TBL>();
    again->Init(structure_test::TestSetup());
  }
  return {tables->Table(1, 0), tables->Table(1, 0) + kTableValues};
}

std::vector<double> LoadLocalStopping(bool) {
  auto inel = std::make_unique<Inel>();
  std::vector<double> values;
  for (int k = 0; k < kInelPoints - 1; ++k) values.push_back(inel->FFF(k * kInelStep, 14.0, 5.0));
  return values;
}

std::vector<double> LoadNonLocalStopping(bool other) {
  // Both print as 1.85 in the file name; the model depends on the exact value.
  const double rs0 = other ? 1.8512 : 1.85;
  auto stp = std::make_unique<STP>();
  stp->Select(2, 0);
  std::vector<double> values;
  for (int i = 0; i < kStpRows - 1; i += 7) {
    for (int j = 0; j < kStpColumns - 1; j += 11) {
      values.push_back(stp->Stopping(j * kStpVStep, 5.0, i * kStpRsStep, 0, rs0));
    }
  }
  return values;
}

// One silicon layer; `name` is the EDTFile text ("" for the program's own name).
std::vector<double> LoadDensity(bool other, const std::string& name = "") {
  BoronSilicon(11.009);
  structure_test::TestSetup().axes = Matrix3{};
  List<Layer> layers;
  Layer layer;
  layer.XMin = 0.0;
  layer.XMax = 1e9;
  const double edge = other ? 3.1 : 3.0;
  layer.LatticeParameter = {edge, edge, edge};
  layer.Basis.Add(BasisSite{{0.0, 0.0, 0.0}, 1, 1, 1.0, PRIMITIVE, 15.0, 15.0});
  layer.EDTFile = name;
  layers.Add(layer);
  LayerStack stack;
  stack.interactionRadius = 1.0;  // few environment sites keep the density sum short
  ::testing::internal::CaptureStdout();
  stack.Build(layers, structure_test::TestSetup(), 1, 0);
  ::testing::internal::GetCapturedStdout();
  return stack.crystals[0].Iads().Values();
}

const Kind kKinds[] = {
    {"scattering binary", "Zel0514.lit", kTableHeaderBytes, false, true,
     [](bool other) { return LoadScattering(other, true); }},
    {"scattering text", "Zel0514.dat", 0, true, true,
     [](bool other) { return LoadScattering(other, false); }},
    {"local stopping", "InelLocal_05_14.dat", 0, false, false, LoadLocalStopping},
    {"non-local stopping", "InelNonLocal05_02_00_1.85.dat", 0, false, true, LoadNonLocalStopping},
    {"density", "EDT_Si.lit", EDT::kHeaderSize, false, true,
     [](bool other) { return LoadDensity(other); }},
};

enum class Damage { kTruncated, kExtraBytes, kFlippedBit, kNaN, kNoStamp, kOtherInputs };

const char* DamageName(Damage d) {
  switch (d) {
    case Damage::kTruncated:
      return "truncated";
    case Damage::kExtraBytes:
      return "extra bytes";
    case Damage::kFlippedBit:
      return "flipped bit";
    case Damage::kNaN:
      return "NaN restamped";
    case Damage::kNoStamp:
      return "no stamp";
    case Damage::kOtherInputs:
      return "other inputs";
  }
  return "";
}

// Damages the table file at `path`. A NaN is written with a matching stamp, as a faulty
// generator would have left it, so that only the value check can catch it.
void Apply(Damage damage, const Kind& kind, const std::string& path) {
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(path, bytes)) << path;
  const size_t middle = kind.dataOffset + (bytes.size() - kind.dataOffset) / 2 / 8 * 8;
  switch (damage) {
    case Damage::kTruncated:
      bytes.resize(bytes.size() - 8);
      break;
    case Damage::kExtraBytes:
      bytes += std::string(8, '\0');
      break;
    case Damage::kFlippedBit:
      bytes[middle + 6] ^= 0x10;  // an exponent bit of a binary double, a digit bit of a text
      break;
    case Damage::kNaN:
      if (kind.text) {
        bytes.replace(kind.dataOffset + 200, 15, std::string(12, ' ') + "nan");
      } else {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::memcpy(bytes.data() + middle, &nan, sizeof nan);
      }
      ASSERT_TRUE(WriteStamp(path, StampedInputs(path), bytes));
      break;
    case Damage::kNoStamp:
      ASSERT_TRUE(fs::remove(StampPath(path)));
      return;
    case Damage::kOtherInputs:
      return;
  }
  ASSERT_TRUE(WriteFileAtomic(path, bytes));
}

void UseTableFolder(const std::string& dir) {
  setenv("TABLES3DDIR", dir.c_str(), 1);
  setenv("EDTDIR", dir.c_str(), 1);
  structure_test::WriteRadial(dir + "N14.den", 14.0, 2.0);
}

using TableCacheTest = ::testing::Test;

TEST_F(TableCacheTest, DamagedOrMismatchedTablesAreRebuiltAsFromAnEmptyFolder) {
  const Damage damages[] = {Damage::kTruncated, Damage::kExtraBytes, Damage::kFlippedBit,
                            Damage::kNaN,       Damage::kNoStamp,    Damage::kOtherInputs};
  for (const Kind& kind : kKinds) {
    // What a load from an empty folder gives, with either inputs.
    std::vector<double> fresh[2];
    std::string freshDir[2];
    for (int other = 0; other < (kind.otherInputs ? 2 : 1); ++other) {
      freshDir[other] = ScratchDirFor(kind.name, other ? "fresh other" : "fresh");
      UseTableFolder(freshDir[other]);
      ::testing::internal::CaptureStderr();
      fresh[other] = kind.load(other != 0);
      ::testing::internal::GetCapturedStderr();
    }
    if (kind.otherInputs) {
      ASSERT_NE(fresh[0], fresh[1]) << kind.name << ": the other inputs must change the table";
    }

    for (Damage damage : damages) {
      if (damage == Damage::kOtherInputs && !kind.otherInputs) continue;
      SCOPED_TRACE(std::string(kind.name) + ", " + DamageName(damage));
      const std::string dir = ScratchDirFor(kind.name, DamageName(damage));
      UseTableFolder(dir);
      CopyFolder(freshDir[0], dir);
      ASSERT_TRUE(fs::exists(dir + kind.file));
      ASSERT_TRUE(HasStamp(dir + kind.file));
      Apply(damage, kind, dir + kind.file);

      const bool other = damage == Damage::kOtherInputs;
      ::testing::internal::CaptureStderr();
      const std::vector<double> values = kind.load(other);
      const std::string err = ::testing::internal::GetCapturedStderr();
      const std::string warning = "# Warning: ";
      const size_t at = err.find(warning);
      ASSERT_NE(at, std::string::npos) << err.substr(0, 2000);
      const std::string line = err.substr(at, err.find('\n', at) - at);
      EXPECT_NE(line.find(dir + kind.file), std::string::npos) << line;
      EXPECT_TRUE(line.ends_with("rebuilt") || line.ends_with("generating it again")) << line;
      EXPECT_TRUE(values == fresh[other ? 1 : 0]);
      // An unstamped table equal to the rebuilt one is not kept aside.
      EXPECT_FALSE(fs::exists(dir + kind.file + ".unstamped"));
      // The rebuilt table is trusted by the next load without a word.
      ::testing::internal::CaptureStderr();
      const std::vector<double> again = kind.load(other);
      const std::string quiet = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(quiet.find("# Warning"), std::string::npos) << quiet.substr(0, 2000);
      EXPECT_TRUE(again == values);
    }
  }
}

// The user's own density tables cannot be rebuilt: a damaged one, or one made for another box, is
// refused before any work and left as it is.
TEST_F(TableCacheTest, UsersDensityTablesAreRefusedNotRebuilt) {
  const std::string base = ScratchDirFor("density", "built");
  UseTableFolder(base);
  ::testing::internal::CaptureStderr();
  const std::vector<double> built = LoadDensity(false);
  ::testing::internal::GetCapturedStderr();
  std::string table;
  ASSERT_TRUE(ReadWholeFile(base + "EDT_Si.lit", table));

  struct Case {
    const char* name;
    std::string file;  // written as Mine.lit, without a stamp
    std::string text;  // written as Mine (the text form) unless empty
    bool otherCell;
    const char* message;
  };
  std::string nan = table;
  const double bad = std::numeric_limits<double>::quiet_NaN();
  std::memcpy(nan.data() + EDT::kHeaderSize + 80, &bad, sizeof bad);
  const Case cases[] = {
      {"truncated", table.substr(0, table.size() - 8), "", false,
       "Mine.lit shorter than its header announces"},
      {"NaN", nan, "", false, "Mine.lit holds a non-finite density at value 10"},
      {"other cell", table, "", true, "Mine.lit covers a box of 3 x 3 x 3 A, not the cell of 3.1"},
      {"text with a negative value", "", "a\nb\n3 2\n3 2 3\n2\n1 2 3 -4 5 6 7 8\n", false,
       "Mine holds a negative density at value 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = ScratchDirFor("user table", c.name);
    UseTableFolder(dir);
    if (!c.file.empty()) {
      ASSERT_TRUE(WriteFileAtomic(dir + "Mine.lit", c.file));
    }
    if (!c.text.empty()) {
      ASSERT_TRUE(WriteFileAtomic(dir + "Mine", c.text));
    }
    EXPECT_EXIT(LoadDensity(c.otherCell, "Mine "), ::testing::ExitedWithCode(ExitCode::kBadInput),
                std::string(c.message) + ".*it is not a table this program can rebuild");
    std::string after;
    if (!c.file.empty()) {
      ASSERT_TRUE(ReadWholeFile(dir + "Mine.lit", after));
      EXPECT_TRUE(after == c.file);
    }
  }

  // An unstamped table under the program's name, made for another cell (by an earlier version,
  // or by hand): rebuilt for this cell, the old one kept aside.
  {
    const std::string dir = ScratchDirFor("unstamped", "other cell");
    UseTableFolder(dir);
    ::testing::internal::CaptureStderr();
    const std::vector<double> expected = LoadDensity(true);
    ::testing::internal::GetCapturedStderr();
    fs::remove(dir + "EDT_Si.lit.stamp");
    ASSERT_TRUE(WriteFileAtomic(dir + "EDT_Si.lit", table));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(LoadDensity(true) == expected);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("# Warning: EDT::ReadTable3D, " + dir +
                       "EDT_Si.lit had no stamp and differs from the table of this layer (kept "
                       "as " +
                       dir + "EDT_Si.lit.unstamped); rebuilt\n"),
              std::string::npos)
        << err;
    std::string kept;
    ASSERT_TRUE(ReadWholeFile(dir + "EDT_Si.lit.unstamped", kept));
    EXPECT_TRUE(kept == table);
  }

  // A sound one is used as it is, for the cell it was made for.
  const std::string dir = ScratchDirFor("user table", "sound");
  UseTableFolder(dir);
  ASSERT_TRUE(WriteFileAtomic(dir + "Mine.lit", table));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(LoadDensity(false, "Mine ") == built);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(HasStamp(dir + "Mine.lit"));
}

}  // namespace
