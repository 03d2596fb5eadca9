/*
 * Drives the keyword reader Input directly. Each test registers one table of tokens, each binding
 * a keyword and a TokenKind to a field of Targets, feeds text through ReadParameters, and checks
 * the fields and the count of keywords handled. Fields start at sentinels such as -7, 9 and "old",
 * so a value the reader never touched shows as unchanged. Failing input is checked in death tests,
 * which match the exit status and the message written before the exit.
 */
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Scratch.h"
#include "config/Input.h"
#include "config/Parameters.h"
#include "species/Atom.h"

namespace {

// Targets of a small keyword table covering every kind.
struct Targets {
  int integer = -7;
  int limit = -7;
  double real = -7.0;
  double other = -7.0;
  std::string word = "old";
  Vector vector{9, 9, 9};
  List<Atom> atoms;
  Layer layer;
  List<Layer> layers;
  std::string text = "old";
  std::string shortText = "old";
  // Indexed by two atomic numbers from 0 to 99; each cell holds a selector from 0 to 65535, the
  // range of uint16_t.
  uint16_t table[100][100] = {};
  // The implant set being read; NextSimulation appends it to sets, as NextLayer appends layer to
  // layers.
  ImplantSet set;
  List<ImplantSet> sets;
  // Sizes match the list limits that the error messages give: MAXLAYER = 5 for RS0 and
  // DoseDistribution, N_ATOMS = 10 for Projectiles.
  double layerValues[5] = {9, 9, 9, 9, 9};
  double steps[5] = {9, 9, 9, 9, 9};
  int numbers[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  int flag = -7;
  double ranged = -7.0;
  int level = -7;
};

class ReaderTest : public testing::Test {
 protected:
  // Reads `text` as the file "params.in"; returns the number of keywords handled.
  int Read(const std::string& text, int noClose = 0, int caseSensitive = 1) {
    // noClose = 1 leaves the open layer and implant set unclosed at the end of the text, so most
    // tests see only the fields they name; caseSensitive = 0 matches keywords in any case.
    Input input("params.in", caseSensitive);
    using K = TokenKind;
    input.Register(MakeToken("Int", K::Integer, &t.integer));
    input.Register(MakeToken("Real", K::Real, &t.real));
    input.Register(MakeToken("Word", K::Word, &t.word));
    input.Register(MakeToken("Vec", K::VectorValue, &t.vector));
    input.Register(MakeToken("Limit", K::LimitValue, &t.limit));
    input.Register(MakeToken("Atom", K::AtomEntry, &t.atoms));
    input.Register(MakeToken("XTal", K::BasisShort, &t.layer.Basis));
    input.Register(MakeToken("NextLayer", K::LayerEnd, &t.layers, &t.layer));
    input.Register(MakeToken("Text[", K::BracketText, &t.text));
    // The last argument caps the text at 10 characters, blanks included.
    input.Register(MakeToken("Short[", K::BracketText, &t.shortText, nullptr, 10));
    input.Register(MakeToken("Pair", K::PairSelector, t.table));
    input.Register(MakeToken("ENERGY", K::Real, &t.set.ENERGY));
    input.Register(MakeToken("NextSimulation", K::ImplantSetEnd, &t.sets, &t.set));
    input.Register(MakeToken("RS0", K::LayerValues, t.layerValues));
    input.Register(MakeToken("XTal2", K::BasisFull, &t.layer.Basis));
    input.Register(MakeToken("Projectiles", K::AtomNumbers, t.numbers));
    input.Register(MakeToken("Verbose", K::Switch, &t.flag));
    input.Register(MakeToken("DoseDistribution", K::StepValues, t.steps));
    // Two tokens share the name Twice, so one occurrence feeds both targets in turn.
    input.Register(MakeToken("Twice", K::Real, &t.real));
    input.Register(MakeToken("Twice", K::Real, &t.other));
    // AboveUpTo(0, 5) accepts 0 < x <= 5.
    input.Register(MakeToken("Ranged", K::Real, &t.ranged, AboveUpTo(0.0, 5.0)));
    // The range's code becomes the exit code when a value falls outside it; Ranged, whose range
    // sets none, exits with 2.
    ValueRange levels = Closed(0, 6);
    levels.code = 402;
    input.Register(MakeToken("Level", K::Integer, &t.level, levels));
    input.Register(MakeToken("Steps", K::StepValues, t.steps, Above(0.0)));
    std::istringstream in(text);
    return input.ReadParameters(in, noClose);
  }

  // Tests reset t by assignment, which keeps the addresses that the registered tokens point to.
  Targets t;
};

// Integer kinds accept any real form and truncate toward zero: 1000.75 gives 1000, -2.9 gives -2
// and 1e3 gives 1000. A leading plus sign, a bare leading dot and a trailing dot are accepted for
// reals.
TEST_F(ReaderTest, NumbersAndWords) {
  struct Case {
    const char* text;
    int integer, limit;
    double real;
  };
  const Case cases[] = {
      {"Int 1000.75", 1000, -7, -7.0},
      {"Int -2.9", -2, -7, -7.0},
      {"Int 1e3 Limit 12", 1000, 12, -7.0},
      {"Real 1e14", -7, -7, 1.0e14},
      {"Real 5.431", -7, -7, 5.431},
      {"Int 3 Int 4", 4, -7, -7.0},  // the last value wins
      {"Real +2.5 Int +7", 7, -7, 2.5},
      {"Real -.5e-3", -7, -7, -0.5e-3},
      {"Real 5.", -7, -7, 5.0},
  };
  for (const Case& c : cases) {
    t = Targets{};
    Read(c.text, 1);
    EXPECT_EQ(t.integer, c.integer) << c.text;
    EXPECT_EQ(t.limit, c.limit) << c.text;
    EXPECT_EQ(t.real, c.real) << c.text;
  }
  t = Targets{};
  EXPECT_EQ(Read("Word hello Vec 1 -2 3.5", 1), 2);
  EXPECT_EQ(t.word, "hello");
  EXPECT_EQ(t.vector, (Vector{1, -2, 3.5}));
}

TEST_F(ReaderTest, RangesKeepTheirEnds) {
  // Integer kinds are checked after truncation.
  const std::tuple<const char*, double, int> cases[] = {
      {"Ranged 5", 5.0, -7},  {"Ranged 1e-300", 1e-300, -7}, {"Level 0", -7.0, 0},
      {"Level 6.9", -7.0, 6}, {"Level -0.5", -7.0, 0},
  };
  for (const auto& [text, ranged, level] : cases) {
    t = Targets{};
    Read(text, 1);
    EXPECT_EQ(t.ranged, ranged) << text;
    EXPECT_EQ(t.level, level) << text;
  }
}

// A keyword matches only a whole word of exactly its name: Real=1e14, Rea, Reall and a word of 28
// characters are skipped, and the value words after them are skipped too, since they are no
// keywords.
TEST_F(ReaderTest, WordsThatAreNotKeywords) {
  // Comments, glued keywords and over-long words are skipped without a message.
  struct Case {
    const char* text;
    int hits;
    double real;
  };
  const Case cases[] = {
      {"a comment line\nanother one", 0, -7.0},
      {"Real=1e14 Real 2", 1, 2.0},
      {"real 4", 0, -7.0},  // case-sensitive
      {"RealRealRealRealRealRealReal 3 Real 4", 1, 4.0},
      {"Rea 1 Reall 2", 0, -7.0},
      {"Twice 1 2", 2, 1.0},  // two tokens with one name both read a value
  };
  for (const Case& c : cases) {
    t = Targets{};
    EXPECT_EQ(Read(c.text, 1), c.hits) << c.text;
    EXPECT_EQ(t.real, c.real) << c.text;
  }
  // other keeps the second value of the last case, Twice 1 2.
  EXPECT_EQ(t.other, 2.0);
  t = Targets{};
  // The switch word Yes is accepted here as well.
  EXPECT_EQ(Read("real 4 VERBOSE Yes", 1, 0), 2);  // case-insensitive reader
  EXPECT_EQ(t.real, 4.0);
  EXPECT_EQ(t.flag, 1);
}

TEST_F(ReaderTest, Switches) {
  const std::pair<const char*, int> cases[] = {{"On", 1}, {"Off", 0}, {"Yes", 1},
                                               {"No", 0}, {"1", 1},   {"0", 0}};
  for (const auto& [word, value] : cases) {
    t = Targets{};
    Read(std::string("Verbose ") + word, 1);
    EXPECT_EQ(t.flag, value) << word;
  }
}

// RS0 fills the slots after its last value with that value (1 2 gives 1 2 2 2 2), and
// DoseDistribution fills them with 0. Projectiles leaves them untouched and truncates each number
// toward zero (3.7 gives 3, -1.5 gives -1). The closing 0.0 is never stored, and a full list of 5
// or 10 values still needs it.
TEST_F(ReaderTest, Lists) {
  struct Case {
    const char* text;
    std::array<double, 5> layerValues, steps;
    std::array<int, 10> numbers;
  };
  const std::array<double, 5> kOld5 = {9, 9, 9, 9, 9};
  const std::array<int, 10> kOld10 = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  const Case cases[] = {
      {"RS0 2.0 0.0", {2, 2, 2, 2, 2}, kOld5, kOld10},
      {"RS0 1 2 0.0", {1, 2, 2, 2, 2}, kOld5, kOld10},
      {"RS0 1 2 3 4 5 0.0", {1, 2, 3, 4, 5}, kOld5, kOld10},
      {"DoseDistribution 1e14 0.0", kOld5, {1e14, 0, 0, 0, 0}, kOld10},
      {"DoseDistribution 0.0", kOld5, {0, 0, 0, 0, 0}, kOld10},
      {"Projectiles 1 2 0.0", kOld5, kOld5, {1, 2, 9, 9, 9, 9, 9, 9, 9, 9}},
      {"Projectiles 3.7 -1.5 0.0", kOld5, kOld5, {3, -1, 9, 9, 9, 9, 9, 9, 9, 9}},
      {"Projectiles 0.0", kOld5, kOld5, kOld10},
      {"Projectiles 1 2 3 4 5 6 7 8 9 10 0.0", kOld5, kOld5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    t = Targets{};
    Read(c.text, 1);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(t.layerValues[i], c.layerValues[i]) << c.text << " [" << i << "]";
      EXPECT_EQ(t.steps[i], c.steps[i]) << c.text << " [" << i << "]";
    }
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(t.numbers[i], c.numbers[i]) << c.text << " [" << i << "]";
  }
}

// The words between Text[ and ] are joined, each followed by one blank, whatever blanks, tabs or
// line ends lie between them. A word glued to the closing ] does not join the text, Text[ ] gives
// empty text, and a 40-character word, which would be skipped outside, is kept.
TEST_F(ReaderTest, BracketTexts) {
  const std::string longWord(40, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {"Text[ a b ]", "a b "},
      {"Text[ a ]b Real 1", "a "},
      {"Text[ ]", ""},
      {"Text[\n  Histo \t]", "Histo "},
      {"Text[ " + longWord + " ]", longWord + " "},
      {"Text[ Int 5 ]", "Int 5 "},  // keywords inside a text are text
  };
  for (const auto& [text, value] : cases) {
    t = Targets{};
    Read(text, 1);
    EXPECT_EQ(t.text, value) << text;
  }
  // The Int 5 inside the last text left integer untouched.
  EXPECT_EQ(t.integer, -7);
  t = Targets{};
  Read("Short[ abcd efgh ]", 1);  // 10 characters with the blanks: just fits
  EXPECT_EQ(t.shortText, "abcd efgh ");
}

// Six keywords: two Atom, one XTal, one XTal2 and two Pair. XTal gives a pure site with both
// species, and both energies, the same and fraction 1. XTal2 reads species A, species B, the
// fraction of A, the type, the position and two energies.
TEST_F(ReaderTest, AtomsBasisSitesAndPairs) {
  EXPECT_EQ(Read("Atom Si 14 28.086 645 Atom Ge 32 72.6 374\n"
                 "XTal 1 6 0 0 0 15\n"
                 "XTal2 1 2 0.25 2 0.5 0.25 0 15 20\n"
                 "Pair 5 14 3 Pair 0 99 65535",
                 1),
            6);
  ASSERT_EQ(t.atoms.NumberOfElements(), 2);
  // GoTo counts from 1; the reader leaves TAmp at 0.
  const Atom& ge = t.atoms.GoTo(2);
  EXPECT_STREQ(ge.Symbol, "Ge");
  EXPECT_EQ(ge.Z, 32);
  EXPECT_EQ(ge.W, 72.6);
  EXPECT_EQ(ge.TDebye, 374.0);
  EXPECT_EQ(ge.TAmp, 0.0);

  ASSERT_EQ(t.layer.Basis.NumberOfElements(), 2);
  const BasisSite& pure = t.layer.Basis.GoTo(1);
  EXPECT_EQ(pure.speciesA, 1);
  EXPECT_EQ(pure.speciesB, 1);
  EXPECT_EQ(pure.fraction, 1.0);
  EXPECT_EQ(pure.type, 6);
  EXPECT_EQ(pure.energyA, 15.0);
  EXPECT_EQ(pure.energyB, 15.0);
  const BasisSite& mixed = t.layer.Basis.GoTo(2);
  EXPECT_EQ(mixed.speciesA, 1);
  EXPECT_EQ(mixed.speciesB, 2);
  EXPECT_EQ(mixed.fraction, 0.25);
  EXPECT_EQ(mixed.type, 2);
  EXPECT_EQ(mixed.position, (Vector{0.5, 0.25, 0}));
  EXPECT_EQ(mixed.energyA, 15.0);
  EXPECT_EQ(mixed.energyB, 20.0);

  // The pair table is indexed [first][second] as written and not mirrored.
  EXPECT_EQ(t.table[5][14], 3);
  EXPECT_EQ(t.table[14][5], 0);  // not symmetric
  EXPECT_EQ(t.table[0][99], 65535);
}

TEST_F(ReaderTest, LayerAndImplantSetBlocks) {
  // Only comments: the end of the file closes one default layer and one default set.
  EXPECT_EQ(Read("nothing to see here"), 0);
  ASSERT_EQ(t.layers.NumberOfElements(), 1);
  ASSERT_EQ(t.sets.NumberOfElements(), 1);
  // The closed blocks carry the defaults: cubic lattice 5.431 A and ENERGY 200.
  EXPECT_EQ(t.layers.Front().LatticeParameter, (Vector{5.431, 5.431, 5.431}));
  EXPECT_EQ(t.sets.Front().ENERGY, 200.0);

  // NextLayer hands the basis sites over and resets the block; as the last word it leaves an
  // extra default layer. NextSimulation keeps the values as the start of the next set.
  t = Targets{};
  // Set before reading, this value goes with the first layer. The block is reset to defaults after
  // each NextLayer, so the second layer shows 0.
  t.layer.Amorphous = 2;
  Read(
      "XTal 1 1 0 0 0 15 NextLayer XTal 2 1 0 0 0 15 XTal 1 1 .5 .5 .5 15 NextLayer\n"
      "ENERGY 1000 NextSimulation ENERGY 3000");
  // Three layers: one site, two sites, and the empty default closed at the end of the text; the
  // working basis is empty after the last hand-over.
  ASSERT_EQ(t.layers.NumberOfElements(), 3);
  EXPECT_EQ(t.layers.GoTo(1).Basis.NumberOfElements(), 1);
  EXPECT_EQ(t.layers.GoTo(1).Amorphous, 2);
  EXPECT_EQ(t.layers.GoTo(2).Basis.NumberOfElements(), 2);
  EXPECT_EQ(t.layers.GoTo(2).Amorphous, 0);
  EXPECT_EQ(t.layers.GoTo(3).Basis.NumberOfElements(), 0);
  EXPECT_EQ(t.layer.Basis.NumberOfElements(), 0);
  // NextSimulation closes ENERGY 1000 as set 1; ENERGY 3000 then goes to set 2, closed at the end
  // of the text.
  ASSERT_EQ(t.sets.NumberOfElements(), 2);
  EXPECT_EQ(t.sets.GoTo(1).ENERGY, 1000.0);
  EXPECT_EQ(t.sets.GoTo(2).ENERGY, 3000.0);

  // With the no-close flag the open blocks stay open.
  t = Targets{};
  Read("ENERGY 5", 1);
  EXPECT_EQ(t.layers.NumberOfElements(), 0);
  EXPECT_EQ(t.sets.NumberOfElements(), 0);
}

// Each case runs in a child process, which must exit with the code and print a message matching
// the pattern. An error ends the process even after valid keywords, as in Verbose On Verbose 2.
TEST_F(ReaderTest, Errors) {
  struct Case {
    std::string text;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"Verbose yes", 602, "^# Boolean error \\(Verbose\\) in: params\\.in\n$"},
      {"Verbose On Verbose 2", 602, "^# Boolean error \\(Verbose\\) in: params\\.in\n$"},
      {"RS0 1 2 3 4 5 6 0.0", 601,
       "^# Error: Input::ReadParameters, RS0 token must end with 0\\.0\nMAXLAYER = 5\n$"},
      {"DoseDistribution 1 2 3 4 5 6", 601,
       "^# Error: Input::ReadParameters, DoseDistribution token must end with 0\\.0\n"
       "MAXLAYER = 5\n$"},
      {"Projectiles 1 2 3 4 5 6 7 8 9 10 11 0.0", 601,
       "^# Error: Input::ReadParameters, Projectiles token must end with 0\\.0\nN_ATOMS = 10\n$"},
      {"Text[ a b", 600, "^# Error: Input::ReadParameters, Incomplete string in params\\.in\n$"},
      {"Text[ a b\n\n", 600, "Incomplete string in params\\.in"},
      {"Text[", 600, "Incomplete string in params\\.in"},
      {"RS0 0.0", 2, "^# Error: Input::ReadParameters, RS0 list starts with 0\\.0"},
      {"Short[ abcd efghi ]", 2, "^# Error: .*Short\\[ text longer than 10 characters"},
      {"Text[ " + std::string(300, 'y') + " ]", 2, "Text\\[ text longer than 255 characters"},
      {"Pair 100 5 1", 2, "^# Error: .*Pair 100 5: both atomic numbers must lie between 0 and 99"},
      {"Pair 5 -1 1", 2, "between 0 and 99"},
      {"Pair 5 14 70000", 2, "selector 70000 must lie between 0 and 65535"},
      {"Atom si 14 28.086 645", 2, "^# Error: .*Atom symbol 'si' must start with an upper-case"},
      {"Atom 1H 1 1 0", 2, "upper-case letter"},
      {"Atom Xx 103 1 0", 2, "^# Error: .*Z must lie between 1 and 102"},
      {"Atom B 5 0 519", 2, "^# Error: .*the mass must be positive"},
      {"Int 1e20", 2, "^# Error: .*Int value 1e\\+20 does not fit a 32-bit integer"},
      {"Projectiles 3e9 0.0", 2, "Projectiles value 3e\\+09 does not fit"},
      // Every value is a whole word that is a finite number of its kind; the message names
      // the keyword, the word and its line.
      {"Real abc Int 5", 2,
       "^# Error: .*Real value \"abc\" is not a finite number \\(line 1 of params\\.in\\)\n$"},
      {"Real 20keV", 2, "Real value \"20keV\" is not a finite number"},
      {"\n\nReal 20,000", 2, "Real value \"20,000\" is not a finite number \\(line 3 "},
      {"Real nan", 2, "Real value \"nan\" is not a finite number"},
      {"Real -inf", 2, "Real value \"-inf\" is not a finite number"},
      {"Real 0x10", 2, "Real value \"0x10\" is not a finite number"},
      {"Real +-1", 2, "Real value \"\\+-1\" is not a finite number"},
      {"Pair 5 14 +-3", 2, "Pair selector \"\\+-3\" is not an integer"},
      {"Real 1e400", 2, "Real value \"1e400\" is beyond the range of a number"},
      {"Int 5\nReal", 2, "Real has no value: the file ends after it \\(line 2 "},
      {"Verbose", 2, "Verbose has no value"},
      {"Vec 1 2 x Real 3", 2, "Vec value \"x\" is not a finite number"},
      {"Int 1.5.2", 2, "Int value \"1.5.2\" is not a finite number"},
      {"RS0 1 2 abc", 2, "RS0 value \"abc\" is not a finite number"},
      {"Projectiles 1 2", 601, "Projectiles token must end with 0\\.0: the file ends first"},
      {"Projectiles 1 2 \n\n", 601, "Projectiles token must end with 0\\.0"},
      {"DoseDistribution 1e14", 601, "DoseDistribution token must end with 0\\.0"},
      {"Atom Si 14 heavy 645", 2, "Atom value \"heavy\" is not a finite number"},
      {"Atom Si 14.0 28 645", 2, "Atom atomic number \"14.0\" is not an integer"},
      {"Atom Si 14 28 -1", 2, "the Debye temperature -1 K must lie between 0 and 100000"},
      {"Atom Si 14 1e300 519", 2, "the mass 1e\\+300 amu is beyond any element"},
      {"XTal 1 6 0 0", 2, "XTal has no value"},
      {"XTal 1 7 0 0 0 15", 2, "XTal lattice type 7 must lie between 1 and 6"},
      {"XTal 1 6 0 0 0 -15", 2, "XTal displacement energy must not be negative"},
      {"XTal2 1 2 1.5 6 0 0 0 15 15", 2, "XTal2 fraction 1.5 must lie between 0 and 1"},
      {"Pair 5 14 3.5", 2, "Pair selector \"3.5\" is not an integer"},
      // Values outside the keyword's range, with the range's own exit code.
      {"Ranged 0", 2,
       "^# Error: .*Ranged value 0 is out of range: it must be above 0 and at most 5 \\(line 1"},
      {"Ranged 5.0001", 2, "Ranged value 5.0001 is out of range"},
      {"Level 7", 402, "Level value 7 is out of range: it must be between 0 and 6"},
      {"Level -1", 402, "Level value -1 is out of range"},
      {"Steps 1e14 -1e13 0.0", 2, "Steps value -1e\\+13 is out of range: it must be above 0"},
  };
  // Exit statuses keep only the low 8 bits of the code.
  for (const Case& c : cases) {
    // Worked: 601 & 0xFF = 89, 602 gives 90, 600 gives 88 and 402 gives 146; code 2 stays 2.
    EXPECT_EXIT(Read(c.text), testing::ExitedWithCode(c.code & 0xFF), c.message) << c.text;
  }
}

// A missing file and a directory both fail to open and exit with 300 & 0xFF = 44. A name of 256
// characters is refused in the constructor, before any read, with exit code 2.
TEST(ReaderFileTest, MissingFileOrDirectory) {
  const std::string directory = ScratchDirectory();
  const std::string missing = directory + "/missing.in";
  EXPECT_EXIT(Input(missing).ReadParameters(0), testing::ExitedWithCode(300 & 0xFF),
              "^# Error: Input::ReadParameters, Can't open " + missing + "\n$");
  EXPECT_EXIT(Input(directory).ReadParameters(0), testing::ExitedWithCode(300 & 0xFF),
              "Can't open");
  EXPECT_EXIT(Input(std::string(256, 'n')), testing::ExitedWithCode(2),
              "^# Error: Input, the file name n+ is longer than 255 characters\n$");

  // A file read from disk, ending without a line end.
  const std::string path = directory + "/params.in";
  WriteText(path, "Real 2.5");
  double real = 0.0;
  Input input(path);
  input.Register(MakeToken("Real", TokenKind::Real, &real));
  // This overload reads the file at the path; 1 keeps the blocks open, and the last value is read
  // though no line end follows it.
  EXPECT_EQ(input.ReadParameters(1), 1);
  EXPECT_EQ(real, 2.5);
}

}  // namespace
