/*
 * Checks how a run description is read. Each test writes a text file into the scratch working
 * directory that InScratchDirectory provides and resets the shared `setup` with SetDefaults. It
 * then either parses and post-processes the file through LoadSimulationParameters (Load), or runs
 * the whole ReadSimulationParameters entry point with a built argv (ReadAll), which also makes the
 * output directory and writes the parameter echo. Assertions read atoms, layers, implant sets and
 * params back from `setup`. Refused input is checked with death tests on the exit status and the
 * stderr text; codes above 255 are compared masked to their low eight bits, the only part the
 * parent process sees.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Scratch.h"
#include "config/SimulationParameters.h"
#include "species/Atom.h"
#include "species/Thermal.h"

namespace {

// The base class moves each test into its own scratch directory, so relative names such as
// "run.in" and "Drun.in" never collide between tests.
class ParametersTest : public InScratchDirectory {
 protected:
  // Reads and post-processes `text` (everything but the output directory and the echo).
  void Load(const std::string& text, const std::string& name = "run.in") {
    WriteText(name, text);
    // Resetting before every parse lets one test call Load several times; without it the atom,
    // layer and set lists of the previous file would still be there.
    SetDefaults(setup);
    Input input(name);
    // The file name is passed again so errors can cite it and the echo path length can be checked
    // (see RefusedRunDescriptions).
    LoadSimulationParameters(input, setup, name);
  }

  // The whole of ReadSimulationParameters for the file `name` holding `text`.
  void ReadAll(const std::string& text, const std::string& name = "run.in") {
    WriteText(name, text);
    SetDefaults(setup);
    std::string program = "vantorel";
    std::string file = name;
    // The array copies the shape of main's argv: program name, input file, and a null terminator
    // that argc = 2 does not count.
    char* argv[] = {program.data(), file.data(), nullptr};
    ReadSimulationParameters(setup, 2, argv);
  }

  // One dose per implant set, in list order, so a dose-split expansion can be compared as a whole
  // vector.
  std::vector<double> Doses() const {
    std::vector<double> doses;
    for (const ImplantSet& set : setup.implantSets) doses.push_back(set.Dose);
    return doses;
  }
  std::vector<int> Splitting() const {
    std::vector<int> splitting;
    for (const ImplantSet& set : setup.implantSets) splitting.push_back(set.DoseSplitting);
    return splitting;
  }

  RunSetup setup;

  // Declares four atoms, so atom numbers 1 to 4 are valid for projectiles and basis sites.
  static std::string Atoms4() {
    return "Atom B 5 11 1250 Atom Si 14 28.086 645 Atom As 33 74.92 282 Atom P 15 30.97 300\n";
  }
};

// An empty file gives the built-in run: atoms B and Si, one layer with the silicon lattice
// constant and no basis sites, and a single implant set.
TEST_F(ParametersTest, EmptyFile) {
  Load("");
  ASSERT_EQ(setup.atoms.NumberOfElements(), 2);
  const Atom& b = setup.AtomByNumber(1);
  const Atom& si = setup.AtomByNumber(2);
  EXPECT_STREQ(b.Symbol, "B");
  EXPECT_EQ(b.Z, 5);
  EXPECT_EQ(b.W, 11.0);
  EXPECT_EQ(b.TDebye, 519.0);
  EXPECT_STREQ(si.Symbol, "Si");
  EXPECT_EQ(si.Z, 14);
  EXPECT_EQ(si.W, 28.086);
  EXPECT_EQ(si.TDebye, 519.0);
  // Thermal amplitudes at the set's 300 K (Debye model).
  EXPECT_NEAR(b.TAmp, 0.126193, 1e-6);
  EXPECT_NEAR(si.TAmp, 0.0789744, 1e-6);
  // With no atoms in the file the default projectile is atom 1; compare CurrentAtom 0 in
  // ImplantSetsCarryValuesForward, where atoms are given.
  EXPECT_EQ(setup.params.CurrentAtom, 1);
  EXPECT_EQ(setup.params.Temperature, 300.0);
  EXPECT_EQ(setup.params.FLAT, (Vector{0, 1, 0}));

  ASSERT_EQ(setup.layers.NumberOfElements(), 1);
  const Layer& layer = setup.layers.Front();
  EXPECT_EQ(layer.LatticeParameter, (Vector{5.431, 5.431, 5.431}));
  EXPECT_EQ(layer.Angles, (Vector{90, 90, 90}));
  EXPECT_EQ(layer.Amorphous, 0);
  EXPECT_EQ(layer.XMax, 1.0e9);
  EXPECT_EQ(layer.Basis.NumberOfElements(), 0);

  ASSERT_EQ(setup.implantSets.NumberOfElements(), 1);
  const ImplantSet& set = setup.implantSets.Front();
  EXPECT_EQ(set.DefaultAtom, 1);
  // The projectile list is empty (first entry 0), so the set relies on DefaultAtom.
  EXPECT_EQ(set.Projectiles[0], 0);
  EXPECT_EQ(set.NumberOfImplants, 10);
  EXPECT_EQ(set.ENERGY, 200.0);
  EXPECT_EQ(set.Dose, 1.0e13);
  EXPECT_EQ(set.DIR, UnitX);
  EXPECT_EQ(set.RS0[4], 2.9);
}

TEST_F(ParametersTest, SetDefaultsStartsAfresh) {
  Load(Atoms4() + "SpecificPotential 5 14 2 Verbose On XTal 1 1 0 0 0 15 NextLayer");
  // A second SetDefaults, after a file that filled every list, the SpecificPotential table, a flag
  // and the basis being built, must clear them all and restore the scalar defaults.
  SetDefaults(setup);
  EXPECT_EQ(setup.atoms.NumberOfElements(), 0);
  EXPECT_EQ(setup.layers.NumberOfElements(), 0);
  EXPECT_EQ(setup.implantSets.NumberOfElements(), 0);
  EXPECT_EQ(setup.specificPotential[5][14], 0);
  EXPECT_EQ(setup.params.Verbose, 0);
  EXPECT_EQ(setup.params.CurrentLayerBlock.Basis.NumberOfElements(), 0);
  EXPECT_EQ(setup.stoppingIndex, 2);
  EXPECT_EQ(setup.ionizationIndex, 1);
  EXPECT_EQ(setup.params.NumberOfImplants, 10);
  EXPECT_EQ(setup.params.DIR, NullVector);
  // The default keeps a trailing blank; ReadAll later trims it to "Histo1D.", as the
  // OutputDirectory test shows.
  EXPECT_EQ(setup.params.HSTFile, "Histo1D. ");
  EXPECT_EQ(setup.params.GPPlot, "t \"This work\" ");
}

TEST_F(ParametersTest, CrystalOrientation) {
  const std::pair<const char*, Vector> cases[] = {
      {"", {0, 1, 0}},
      {"ABC 1 1 0", {0, 0, 1}},
      {"ABC 1 1 1 FLAT 1 -1 0", {1, -1, 0}},
      {"FLAT 0 0 1", {0, 0, 1}},
  };
  // FLAT defaults to (0, 1, 0); ABC 1 1 0 with no FLAT gives (0, 0, 1); an explicit FLAT is taken
  // as written.
  for (const auto& [text, flat] : cases) {
    Load(text);
    EXPECT_EQ(setup.params.FLAT, flat) << text;
  }
  // These orientations have no default Y axis, or give a zero FLAT, so the run ends with code 500,
  // seen as 244.
  for (const char* text : {"ABC 1 1 1", "ABC 2 0 0", "ABC 0 1 0 FLAT 0 0 0"}) {
    EXPECT_EXIT(Load(text), testing::ExitedWithCode(500 & 0xFF),
                "^# Error: You must define de Y axe with FLAT token\n$")
        << text;
  }
}

TEST_F(ParametersTest, DoseSplitExpansion) {
  struct Case {
    const char* text;
    std::vector<double> doses;
    std::vector<int> splitting;
  };
  // Worked example: Dose 1e16 splits into decade steps 1e14 and 1e15, then the remainder 1e16 −
  // 1e14 − 1e15 = 8.9e15. Every step but the last has DoseSplitting 1. A DoseDistribution replaces
  // the decade steps, and a dose equal to the first step stays a single unsplit set.
  const Case cases[] = {
      {"DoseSplitting On Dose 1e16", {1e14, 1e15, 8.9e15}, {1, 1, 0}},
      {"DoseSplitting On Dose 3e14 DoseDistribution 1e14 0.0", {1e14, 2e14}, {1, 0}},
      {"DoseSplitting On Dose 1e14", {1e14}, {0}},
      {"DoseSplitting On Dose 6e14 DoseDistribution 1e14 2e14 0.0", {1e14, 2e14, 3e14}, {1, 1, 0}},
      {"Dose 1e16", {1e16}, {0}},
      // Sets without splitting pass unchanged, around a split set.
      {"Dose 1e13 NextSimulation DoseSplitting On Dose 1.1e15 NextSimulation DoseSplitting Off",
       {1e13, 1e14, 1e15, 1.1e15},
       {0, 1, 0, 0}},
      // The largest dose still ends within ten steps.
      {"DoseSplitting On Dose 1e20",
       {1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20 - 1.11111e19},
       {1, 1, 1, 1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    Load(c.text);
    EXPECT_EQ(Doses(), c.doses) << c.text;
    EXPECT_EQ(Splitting(), c.splitting) << c.text;
  }

  // Each step carries the distribution filled so far; the other values are the set's.
  Load("ENERGY 5000 DoseSplitting On Dose 1e16");
  // Row k is what step k holds: the entries up to and including its own, and zeros after them.
  const double expected[3][3] = {{1e14, 0, 0}, {1e14, 1e15, 0}, {1e14, 1e15, 8.9e15}};
  int k = 0;
  for (const ImplantSet& step : setup.implantSets) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(step.DoseDistribution[i], expected[k][i]);
    EXPECT_EQ(step.ENERGY, 5000.0);
    ++k;
  }

  // Each case asks for more than the dose: 5e13 is below the first step of 1e14, 2e14 exceeds
  // 1e14, and 1e14 + 1e14 + 2e14 = 4e14 exceeds 3e14. Exit 501 is seen as 245.
  for (const char* text :
       {"DoseSplitting On Dose 5e13", "DoseSplitting On Dose 1e14 DoseDistribution 2e14 0.0",
        "DoseSplitting On Dose 3e14 DoseDistribution 1e14 1e14 2e14 0.0"}) {
    EXPECT_EXIT(Load(text), testing::ExitedWithCode(501 & 0xFF),
                "^# Error: Dose distribution greater than specified Dose\n$")
        << text;
  }
}

// NextSimulation starts a set that copies the previous one. A new Projectiles list overwrites only
// the entries it gives, so the second set reads 4, 2, 3, and the Dose of 2e14 carries over.
TEST_F(ParametersTest, ImplantSetsCarryValuesForward) {
  Load(Atoms4() +
       "Dose 2e14 ENERGY 1000 Projectiles 1 2 3 0.0 NextSimulation ENERGY 2000\n"
       "Projectiles 4 0.0");
  ASSERT_EQ(setup.implantSets.NumberOfElements(), 2);
  const ImplantSet& first = setup.implantSets.GoTo(1);
  const ImplantSet& second = setup.implantSets.GoTo(2);
  EXPECT_EQ(first.ENERGY, 1000.0);
  EXPECT_EQ(second.ENERGY, 2000.0);
  EXPECT_EQ(first.Dose, 2e14);
  EXPECT_EQ(second.Dose, 2e14);
  const int firstProjectiles[10] = {1, 2, 3};
  const int secondProjectiles[10] = {4, 2, 3};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(first.Projectiles[i], firstProjectiles[i]);
    EXPECT_EQ(second.Projectiles[i], secondProjectiles[i]);
  }
  EXPECT_EQ(setup.params.CurrentAtom, 0);  // atoms were given: no default projectile set here
}

TEST_F(ParametersTest, TemperatureOfTheLastSet) {
  // params.Temperature ends as the last set's 0 K, and the amplitudes are computed from that
  // value; even at 0 K the amplitude is not zero.
  Load("Temperature 1000 NextSimulation Temperature 0 Atom Si 14 28.086 645");
  EXPECT_EQ(setup.params.Temperature, 0.0);
  EXPECT_NEAR(setup.AtomByNumber(1).TAmp, 0.0448144, 1e-6);
  // With Therm Off the amplitude and the checked thermal table entry are both zero.
  Load("Therm Off Atom Si 14 28.086 645");
  EXPECT_EQ(setup.AtomByNumber(1).TAmp, 0.0);
  EXPECT_EQ(setup.thermal[kThermalTableSize + 1], 0.0);
}

TEST_F(ParametersTest, AtomLimit) {
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "Atom Si 14 28.086 645\n";
  Load(ten);
  EXPECT_EQ(setup.atoms.NumberOfElements(), 10);
  // The eleventh atom is refused after the whole file has been read.
  EXPECT_EXIT(Load(ten + "Atom Ge 32 72.6 374 Verbose maybe"), testing::ExitedWithCode(602 & 0xFF),
              "Boolean error");
  // With the rest of the file valid, the limit itself ends the run with 404, seen as 148. In the
  // case above, the bad Verbose value ends it first with 602, seen as 90.
  EXPECT_EXIT(Load(ten + "Atom Ge 32 72.6 374 Dose 1e14"), testing::ExitedWithCode(404 & 0xFF),
              "^Maximum number of atoms reached. Please recompile.\n$");
}

// Each refusal exits with 2 and names the set, or the layer and basis site, and the valid atom
// range. A fractional projectile such as 0.5 is reported as atom 0.
TEST_F(ParametersTest, RefusedRunDescriptions) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"Projectiles 3 0.0",
       "^# Error: Projectiles of implant set 1: atom number 3 is not in the atom list "
       "\\(1 to 2\\)\n$"},
      {"Projectiles 0.5 2 0.0", "implant set 1: atom number 0 is not in the atom list"},
      {"Projectiles -1 0.0", "atom number -1 is not in the atom list"},
      {Atoms4() + "NextSimulation Projectiles 5 0.0",
       "Projectiles of implant set 2: atom number 5 is not in the atom list \\(1 to 4\\)"},
      {"XTal 3 6 0 0 0 15",
       "^# Error: XTal basis site 1 of layer 1: atom number 3 is not in the atom list "
       "\\(1 to 2\\)\n$"},
      {"XTal2 1 0 0.5 6 0 0 0 15 15", "basis site 1 of layer 1: atom number 0 is not"},
      {"XTal 1 1 0 0 0 15 NextLayer XTal 2 1 0 0 0 15 XTal 7 1 0 0 0 1",
       "basis site 2 of layer 2: atom number 7 is not"},
      {"NumberOfImplants 0",
       "^# Error: NumberOfImplants of implant set 1 is 0; at least one ion must be followed\n$"},
      {"NextSimulation NumberOfImplants -5", "NumberOfImplants of implant set 2 is -5"},
      {"DoseSplitting On Dose 0",
       "^# Error: Input::ReadParameters, Dose value 0 is out of range: it must be above 0 and "
       "at most 1e\\+20 \\(line 1 of "},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(Load(c.text), testing::ExitedWithCode(2), c.message) << c.text;
  }
  // The echo path "D" + name + "/Parameters.out" must fit 255 characters.
  const std::string longest(239, 'p');
  // 1 ("D") + 239 + 15 ("/Parameters.out") = 255 characters, which is accepted; one more character
  // is refused. In the expected message, p+ is a regex that matches the run of p's.
  Load("", longest);
  EXPECT_EXIT(Load("", longest + "q"), testing::ExitedWithCode(2),
              "^# Error: the parameter echo path Dp+q/Parameters.out is longer than 255 "
              "characters\n$");
}

TEST_F(ParametersTest, OutputDirectory) {
  const std::pair<const char*, const char*> names[] = {
      {"dir/sub/run.in", "Drun.in"}, {"run.in", "Drun.in"}, {"/abs/x", "Dx"}, {"dir/", "D"}};
  // Only the last path component is kept, prefixed with D; a trailing slash leaves an empty
  // component and gives "D".
  for (const auto& [file, directory] : names) EXPECT_EQ(OutputDirectoryName(file), directory);

  std::filesystem::create_directories("dir/sub");
  // The output directory is made relative to the working directory, not beside the input file, as
  // the check on dir/sub/Drun.in confirms.
  ReadAll("HSTFile[ my profile ]", "dir/sub/run.in");
  EXPECT_EQ(setup.outputDirectory, "Drun.in");
  EXPECT_TRUE(std::filesystem::is_regular_file("Drun.in/Parameters.out"));
  EXPECT_FALSE(std::filesystem::exists("dir/sub/Drun.in"));
  EXPECT_EQ(setup.params.HSTFile, "my profile");  // the reader's trailing blank is gone
  // An existing directory is reused; an empty HSTFile stays empty.
  ReadAll("HSTFile[ ]", "dir/sub/run.in");
  EXPECT_EQ(setup.params.HSTFile, "");
  ReadAll("");
  EXPECT_EQ(setup.params.HSTFile, "Histo1D.");

  char program[] = "vantorel";
  // With argc 1 there is no input file name, so the run ends with 300, seen as 44.
  char* argv[] = {program, nullptr};
  EXPECT_EXIT(ReadSimulationParameters(setup, 1, argv), testing::ExitedWithCode(300 & 0xFF),
              "^# Error, I do not known the name of input file.\n$");
}

TEST_F(ParametersTest, MakeDirectories) {
  // Nested directories are created in one call, and an existing directory counts as success. A
  // regular file in the way fails, both as the target and as a parent.
  EXPECT_TRUE(MakeDirectories("a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory("a/b/c"));
  EXPECT_TRUE(MakeDirectories("a/b/c"));
  WriteText("file", "");
  EXPECT_FALSE(MakeDirectories("file"));
  EXPECT_FALSE(MakeDirectories("file/d"));
}

TEST_F(ParametersTest, EchoFailureDoesNotStopTheRun) {
  // A regular file named Drun.in blocks the output directory. Writing the echo then fails with
  // only a message on stderr, and the parsed values remain usable.
  WriteText("Drun.in", "a file where the directory should be");
  testing::internal::CaptureStderr();
  ReadAll("ENERGY 700");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Input::WriteParameters, Can't open Drun.in/Parameters.out\n");
  EXPECT_EQ(setup.implantSets.Front().ENERGY, 700.0);
}

}  // namespace
