// Layer stack: table names, the build of a two-layer target with its listing, pictures and
// density tables, the current-layer switch, and the refusal of stacks that cannot be built.

#include "structure/LayerStack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "StructureTestSupport.h"
#include "base/AtomicFile.h"
#include "base/Matrix3.h"
#include "config/Parameters.h"
#include "physics/EDT.h"

namespace {

using structure_test::ScratchDir;
using structure_test::TestSetup;
using structure_test::UseAtoms;
using structure_test::WorkingDir;

// Both atom slots hold the same atom with fraction 1.0, so the site counts as one atom of that
// kind when the table name is derived; for example, four silicon and two boron sites reduce to
// EDT_Si2B.
BasisSite Pure(int atom, Vector position) {
  return BasisSite{position, atom, atom, 1.0, PRIMITIVE, 15.0, 15.0};
}
BasisSite Mixed(int a, int b, double fraction, Vector position) {
  // The site is shared between atoms a and b, and the fraction is the share of a: Mixed(1, 2,
  // 0.75) is listed as "Atom 1 (75%)/2 (25%)".
  return BasisSite{position, a, b, fraction, PRIMITIVE, 15.0, 20.0};
}

// Builds a cubic cell with three equal edges over the depth range xMin to xMax, adding the basis
// sites in the given order; the cell angles keep their defaults.
Layer MakeLayer(double xMin, double xMax, double edge, std::vector<BasisSite> basis) {
  Layer layer;
  layer.XMin = xMin;
  layer.XMax = xMax;
  layer.LatticeParameter = {edge, edge, edge};
  for (const BasisSite& s : basis) layer.Basis.Add(s);
  return layer;
}

// Silicon on top of a silicon-boron layer.
List<Layer> TwoLayers() {
  // The first layer has a single site in a cube of edge 3, so its listing shows a cell volume of
  // 27 A^3. The density is 1 / 27e-24 cm^3 = 3.7037e+22 at/cm^3, and the mean radius is (3 * 27 /
  // 4pi)^(1/3) = 1.86105 A.
  List<Layer> layers;
  layers.Add(MakeLayer(0.0, 1000.0, 3.0, {Pure(1, {0.0, 0.0, 0.0})}));
  Layer second =
      MakeLayer(1000.0, 1e9, 3.2, {Pure(1, {0.0, 0.0, 0.0}), Mixed(1, 2, 0.75, {0.5, 0.5, 0.5})});
  // A non-zero Amorphous makes the listing call this layer AMORPHOUS rather than CRISTALLINE.
  second.Amorphous = 2;
  layers.Add(second);
  return layers;
}

// Each build in these tests starts from a fresh stack with this radius, so runs that should agree
// begin from equal state.
LayerStack SmallStack() {
  LayerStack stack;
  stack.interactionRadius = 1.0;  // few environment sites keep the density sums short
  return stack;
}

class LayerStackTest : public ::testing::Test {
 protected:
  // EDTDIR points the density tables at the scratch folder. The two radial files written here are
  // the ones the build reports reading (ND = 39) when it creates a table.
  void SetUp() override {
    UseAtoms();
    TestSetup().axes = Matrix3{};
    dir_ = ScratchDir("layers");
    setenv("EDTDIR", dir_.c_str(), 1);
    structure_test::WriteRadial(dir_ + "N14.den", 14.0, 2.0);
    structure_test::WriteRadial(dir_ + "N05.den", 5.0, 3.0);
  }
  std::string dir_;
};

TEST_F(LayerStackTest, TableNamesFromTheBasis) {
  struct Case {
    std::vector<BasisSite> basis;
    std::string given;
    std::string name;
  };
  const Vector o{0.0, 0.0, 0.0};
  const Case cases[] = {
      {{Pure(1, o), Pure(1, o)}, "", "EDT_Si"},
      {{Pure(3, o), Pure(4, o)}, "", "EDT_GaAs"},
      {{Pure(1, o), Pure(1, o), Pure(1, o), Pure(1, o), Pure(2, o), Pure(2, o)}, "", "EDT_Si2B"},
      {{Mixed(3, 4, 0.5, o), Pure(3, o)}, "", "EDT_Ga3As"},
      {{Pure(1, o), Pure(1, o), Pure(1, o), Pure(1, o), Pure(1, o), Pure(1, o), Pure(1, o),
        Pure(1, o), Pure(1, o), Pure(1, o), Pure(1, o), Pure(2, o)},
       "",
       "EDT_Si11B"},
      {{Pure(1, o)}, "My_Table ", "My_Table"},
      {{Pure(1, o)}, "X", "EDT_Si"},
  };
  // The last two cases show how a given EDTFile is handled. Trailing blanks are dropped, and the
  // one-character name "X" is replaced by the name derived from the basis.
  for (const Case& c : cases) {
    Layer layer = MakeLayer(0.0, 1.0, 5.431, c.basis);
    layer.EDTFile = c.given;
    EXPECT_EQ(LayerStack::TableName(layer, TestSetup().atoms), c.name);
  }
}

TEST_F(LayerStackTest, BuildsTwoLayersWithListingPicturesAndTables) {
  WorkingDir here(dir_);
  List<Layer> layers = TwoLayers();
  LayerStack stack = SmallStack();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both flags are set here. The second run below clears the last one, which leaves standard
  // output empty and writes no layer picture. The third run also clears the other one, which
  // leaves the second layer without a table.
  stack.Build(layers, TestSetup(), 1, 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  // front and back come from the first layer's XMin and the last layer's XMax. Build writes the
  // derived table names back into the caller's layers.
  ASSERT_EQ(stack.crystals.size(), 2u);
  EXPECT_EQ(stack.front, 0.0);
  EXPECT_EQ(stack.back, 1e9);
  EXPECT_EQ(layers.Front().EDTFile, "EDT_Si");
  EXPECT_EQ(layers.Back().EDTFile, "EDT_Si3B");

  EXPECT_NE(out.find("\n==> CRISTALLINE layer ( 0 to 1000 ) A\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    Cell volume        = 27 A^3\n    Mean atomic radius = 1.86105 A\n"
                     "    Theorical density  = 3.7037e+22 at/cm^3\n\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n==> AMORPHOUS layer ( 1000 to 1e+09 ) A\n"), std::string::npos);
  EXPECT_NE(out.find("    Atom 1 (75%)/2 (25%) : PRIMITIVE"), std::string::npos);
  EXPECT_TRUE(out.ends_with("    Front surface at 0 A\n    Back surface at 1e+09 A\n\n"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "Layer_01.xyz"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "Layer_02.xyz"));

  // With an empty folder, each table is first looked for and reported missing, then created and
  // saved as name.lit.
  for (const char* name : {"EDT_Si", "EDT_Si3B"}) {
    EXPECT_NE(
        err.find(std::string("# Error: EDT::ReadTable3D, File not found: ") + dir_ + name + "\n"),
        std::string::npos);
    EXPECT_NE(
        err.find(std::string("# Creating Isolate Atom Density Superposition in ") + name + "\n"),
        std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir_ + name + ".lit"));
  }
  EXPECT_NE(err.find("# Reading (N14.den) (" + dir_ + "N14.den) ND = 39\n"), std::string::npos);
  EXPECT_NE(err.find("# Reading (N05.den) (" + dir_ + "N05.den) ND = 39\n"), std::string::npos);
  // The second layer's table spans its own lattice edge of 3.2 with kIadsPoints points.
  EXPECT_EQ(stack.crystals[1].Iads().N1(), kIadsPoints);
  EXPECT_EQ(stack.crystals[1].Iads().L1(), 3.2);

  // A second run reads both tables back, quietly on standard output.
  for (Layer& layer : layers) layer.EDTFile.clear();
  // The picture is removed so the check below can show that a build with the last flag at 0 writes
  // none.
  std::filesystem::remove(dir_ + "Layer_01.xyz");
  LayerStack again = SmallStack();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  again.Build(layers, TestSetup(), 1, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const std::string err2 = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err2.find("# 3D binary density table read\n#\t(" + dir_ + "EDT_Si3B.lit) "),
            std::string::npos);
  EXPECT_EQ(err2.find("Creating"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "Layer_01.xyz"));
  for (int l = 0; l < 2; ++l) {
    EXPECT_EQ(again.crystals[l].Iads().Values(), stack.crystals[l].Iads().Values());
  }

  // EDTCreate makes the table anew even where one exists and no tables are wanted.
  layers.Front().EDTFile = "Fresh ";
  layers.Front().EDTCreate = 1;
  LayerStack third = SmallStack();
  ::testing::internal::CaptureStderr();
  third.Build(layers, TestSetup(), 0, 0);
  const std::string err3 = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err3.find("# Creating IADS in Fresh\n"), std::string::npos);
  // With tables off, only the layer with EDTCreate gets one, and it holds the same values as the
  // table built in the first run.
  EXPECT_TRUE(third.crystals[1].Iads().Empty());
  EXPECT_EQ(third.crystals[0].Iads().Values(), stack.crystals[0].Iads().Values());
}

// With several threads the tables of the later layers are read ahead; whatever state the table
// folder is in, the build must say the same, leave the same files and hold the same values as
// with one.
TEST_F(LayerStackTest, TablesReadAheadGiveWhatTheLayersReadThemselves) {
  namespace fs = std::filesystem;
  using Folder = std::map<std::string, std::string>;
  // Maps each regular file in the scratch folder to its full contents. restore empties the folder
  // and writes such a map back, so every run can start from the same bytes.
  auto snapshot = [&] {
    Folder files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_TRUE(ReadWholeFile(entry.path().string(), files[entry.path().filename().string()]));
    }
    return files;
  };
  auto restore = [&](const Folder& files) {
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    for (const auto& [name, bytes] : files) ASSERT_TRUE(WriteFileAtomic(dir_ + name, bytes));
  };
  // A single-threaded build with no listing makes the sound folder that each case below then
  // alters.
  WorkingDir here(dir_);
  {
    List<Layer> layers = TwoLayers();
    LayerStack stack = SmallStack();
    ::testing::internal::CaptureStderr();
    stack.Build(layers, TestSetup(), 1, 0);
    ::testing::internal::GetCapturedStderr();
  }
  const Folder built = snapshot();
  ASSERT_EQ(built.count("EDT_Si3B.lit"), 1u);

  struct Case {
    const char* name;
    bool twins;  // two layers of the first's kind, instead of two different layers
    std::function<void(Folder&)> change;
  };
  // Each change damages the second table or removes its stamp file. In the last case, both layers
  // share one table.
  const Case cases[] = {
      {"sound tables", false, [](Folder&) {}},
      {"a flipped bit in the second", false,
       [](Folder& f) { f["EDT_Si3B.lit"][EDT::kHeaderSize + 100] ^= 4; }},
      {"the second cut short", false,
       [](Folder& f) { f["EDT_Si3B.lit"].resize(f["EDT_Si3B.lit"].size() - 8); }},
      {"the second without its stamp", false, [](Folder& f) { f.erase("EDT_Si3B.lit.stamp"); }},
      // Two layers of one table: the first rebuilds it, the second must then read the rebuilt
      // one.
      {"a flipped bit in the table of twin layers", true,
       [](Folder& f) { f["EDT_Si.lit"][EDT::kHeaderSize + 100] ^= 4; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder start = built;
    c.change(start);
    std::string err[2];
    Folder after[2];
    std::vector<double> values[2][2];
    // Run 0 uses one thread and run 1 uses three. Both start from the same restored folder, so any
    // difference in messages, files or values comes from the thread count.
    for (int run = 0; run < 2; ++run) {
      restore(start);
      List<Layer> layers = TwoLayers();
      if (c.twins) {
        layers.Back() = MakeLayer(1000.0, 1e9, 3.0, {Pure(1, {0.0, 0.0, 0.0})});
      }
      LayerStack stack = SmallStack();
      ::testing::internal::CaptureStderr();
      stack.Build(layers, TestSetup(), 1, 0, run == 0 ? 1 : 3);
      // A table made anew reports how long it took.
      err[run] = std::regex_replace(::testing::internal::GetCapturedStderr(),
                                    std::regex("# [-+.0-9e]+ seconds\n"), "# (time) seconds\n");
      after[run] = snapshot();
      for (int l = 0; l < 2; ++l) values[run][l] = stack.crystals[l].Iads().Values();
    }
    EXPECT_EQ(err[1], err[0]);
    EXPECT_TRUE(after[1] == after[0]);
    for (int l = 0; l < 2; ++l) {
      // Non-empty values keep the equality check from passing on two empty tables.
      EXPECT_FALSE(values[0][l].empty()) << l;
      EXPECT_TRUE(values[1][l] == values[0][l]) << l;
    }
  }
}

// LayerSwitch gives -1 while the depth stays in the current layer or lies outside front to back;
// otherwise it gives the index of the layer entered. A depth of exactly 1000, shared by both
// ranges, counts as inside whichever layer is current.
TEST_F(LayerStackTest, LayerSwitchAtTheRightDepths) {
  LayerStack stack;
  stack.front = 0.0;
  stack.back = 1e9;
  stack.xMin = {0.0, 1000.0};
  stack.xMax = {1000.0, 1e9};
  const Layer first = MakeLayer(0.0, 1000.0, 5.431, {});
  const Layer second = MakeLayer(1000.0, 1e9, 5.431, {});
  struct Case {
    const Layer* current;
    double depth;
    int expected;
  };
  const Case cases[] = {
      {&first, 1000.0, -1}, {&first, 1000.1, 1}, {&first, 500.0, -1},   {&first, 0.0, -1},
      {&first, -2.0, -1},   {&second, 999.9, 0}, {&second, 1000.0, -1}, {&second, 2e9, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stack.LayerSwitch({c.depth, 3.0, -4.0}, *c.current), c.expected) << c.depth;
  }
  EXPECT_EQ(stack.LayerAt(1000.0), -1);
  EXPECT_EQ(stack.LayerAt(1000.1), 1);
  EXPECT_EQ(stack.LayerAt(0.5), 0);
  EXPECT_EQ(stack.LayerAt(-3.0), -1);

  // The two layers leave a gap between 500 and 600. A point at 650 enters layer 1, but a point at
  // 550 in the gap ends the process.
  LayerStack gap;
  gap.front = 0.0;
  gap.back = 1000.0;
  gap.xMin = {0.0, 600.0};
  gap.xMax = {500.0, 1000.0};
  const Layer top = MakeLayer(0.0, 500.0, 5.431, {});
  EXPECT_EQ(gap.LayerSwitch({650.0, 0.0, 0.0}, top), 1);
  // Exit codes are seen modulo 256, hence 405 & 0xFF. The point is printed as three fields of
  // width 10.
  EXPECT_EXIT(gap.LayerSwitch({550.0, 0.0, 0.0}, top), ::testing::ExitedWithCode(405 & 0xFF),
              "^MAIN: No layers found at \\(       550,         0,         0 \\)\n$");
}

TEST_F(LayerStackTest, StacksThatCannotBeBuiltAreRefusedBeforeAnything) {
  WorkingDir here(dir_);
  const Vector o{0.0, 0.0, 0.0};
  struct Case {
    const char* what;
    int code;
    std::string message;
  };
  // The first layer is valid and ends where the second begins, so every refusal below names layer
  // 2.
  auto withSecond = [&](Layer second) {
    List<Layer> layers;
    layers.Add(MakeLayer(0.0, 100.0, 3.0, {Pure(1, o)}));
    layers.Add(second);
    return layers;
  };
  // Builds with both flags set, so any table or picture written before a refusal would show up in
  // the final checks.
  auto build = [](List<Layer> layers) {
    LayerStack stack = SmallStack();
    stack.Build(layers, TestSetup(), 1, 1);
  };
  Layer badType = MakeLayer(100.0, 200.0, 3.0, {Pure(1, o)});
  // Type 9 lies outside the accepted lattice types 1 to 6.
  badType.Basis.Front().type = 9;
  Layer badEdge = MakeLayer(100.0, 200.0, 3.0, {Pure(1, o)});
  badEdge.LatticeParameter.y = 0.0;
  Layer badAngle = MakeLayer(100.0, 200.0, 3.0, {Pure(1, o)});
  badAngle.Angles.z = -90.0;
  Layer crowded = MakeLayer(100.0, 200.0, 3.0, {});
  // 31 sites exceed the limit of 30. This limit is caught by Crystal::MakeIt1 with its own exit
  // code, not by Build's checks, which exit with code 2.
  for (int b = 0; b < 31; ++b) crowded.Basis.Add(Pure(1, {0.01 * b, 0.0, 0.0}));
  List<Layer> six;
  for (int l = 0; l < 6; ++l) six.Add(MakeLayer(100.0 * l, 100.0 * l + 100.0, 3.0, {Pure(1, o)}));

  EXPECT_EXIT(build(List<Layer>()), ::testing::ExitedWithCode(2),
              "^# Error: LayerStack::Build, no layer is defined\n$");
  EXPECT_EXIT(build(six), ::testing::ExitedWithCode(2),
              "^# Error: LayerStack::Build, 6 layers are defined; at most 5 are supported\n$");
  EXPECT_EXIT(build(withSecond(MakeLayer(100.0, 200.0, 3.0, {}))), ::testing::ExitedWithCode(2),
              "^# Error: LayerStack::Build, layer 2 has no basis site\n$");
  EXPECT_EXIT(build(withSecond(badType)), ::testing::ExitedWithCode(2),
              "^# Error: LayerStack::Build, layer 2, basis site 1: lattice type 9 is outside "
              "1..6\n$");
  // UseAtoms defines no atom 7.
  EXPECT_EXIT(build(withSecond(MakeLayer(100.0, 200.0, 3.0, {Pure(7, o)}))),
              ::testing::ExitedWithCode(2),
              "^# Error: LayerStack::Build, layer 2, basis site 1: atom number 7 is not "
              "defined\n$");
  EXPECT_EXIT(build(withSecond(badEdge)), ::testing::ExitedWithCode(2),
              "^# Error: LayerStack::Build, layer 2: the lattice parameters must be positive "
              "lengths\n$");
  EXPECT_EXIT(build(withSecond(badAngle)), ::testing::ExitedWithCode(2),
              "^# Error: LayerStack::Build, layer 2: the cell angles must lie between 0 and 180 "
              "degrees\n$");
  EXPECT_EXIT(build(withSecond(crowded)), ::testing::ExitedWithCode(401 & 0xFF),
              "^# Error: Crystal::MakeIt1, Maximum number of lattice sites reached 30 30\n$");
  // 280 extra characters in the folder name push the table path past the 301-byte table header.
  // The error names layer 1, whose table would be EDT_Si.lit.
  setenv("EDTDIR", (dir_ + std::string(280, 'd') + "/").c_str(), 1);
  EXPECT_EXIT(build(withSecond(MakeLayer(100.0, 200.0, 3.0, {Pure(1, o)}))),
              ::testing::ExitedWithCode(2),
              "^# Error: LayerStack::Build, layer 1: the density table path is too long for the "
              "301-byte table header: .*EDT_Si.lit\n$");

  // The first, valid layer was never built: no picture, no table.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "Layer_01.xyz"));
  // Each death test runs in a child process, but files it wrote would stay on disk, so these
  // checks cover every refused case above.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "EDT_Si.lit"));
}

}  // namespace
