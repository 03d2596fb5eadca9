// Parameter values that make no sense, run through the program binary: each must be refused
// with a message naming it and a non-zero exit before the first implant set starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "RunFixture.h"

namespace {

namespace fs = std::filesystem;
using runfixture::Program;
using runfixture::ReadText;

// Boron into diamond silicon, a valid run of one ion; a case appends its text from line 6 on.
std::string ValidRun() {
  return runfixture::SiliconTarget() + "ENERGY 20000 Tha 7 Phi 22 NumberOfImplants 1\n";
}

const std::string kSite = "XTal 2 6 0 0 0 15 XTal 2 6 0.25 0.25 0.25 15 ";

TEST(BadParameters, AreRefusedBeforeTheFirstIon) {
  runfixture::UseSharedTables({5, 14});
  runfixture::EnterWorkFolder("bad-parameters");
  runfixture::WriteText("notafolder", "a file where the result folder should be\n");
  // A density table of the user's that holds a negative value (2 x 2 x 2 points).
  runfixture::WriteText(std::string(std::getenv("EDTDIR")) + "NegativeTable",
                        "a\nb\n3 2\n3 2 3\n2\n1 2 3 -4 5 6 7 8\n");
  struct Case {
    std::string text;  // appended to the valid run
    int code;          // exit code (a process keeps its low 8 bits)
    const char* message;
    std::vector<std::string> arguments = {"bad.in"};
  };
  const Case cases[] = {
      // Words that are not entirely a finite number of their kind.
      {"ENERGY 20keV", 2, R"(ENERGY value "20keV" is not a finite number \(line 6 of bad\.in\))"},
      {"\nENERGY 20,000", 2, R"(ENERGY value "20,000" is not a finite number \(line 7 )"},
      {"ENERGY nan", 2, R"(ENERGY value "nan" is not a finite number)"},
      {"Dose inf", 2, R"(Dose value "inf" is not a finite number)"},
      {"ENERGY 1e400", 2, R"(ENERGY value "1e400" is beyond the range of a number)"},
      {"NumberOfImplants 1 ENERGY", 2, "ENERGY has no value: the file ends after it"},
      {"Projectiles 1", 601, "Projectiles token must end with 0.0: the file ends first"},
      {"Seed1 12x", 2, R"(Seed1 value "12x" is not a finite number)"},
      // Values outside their physical range.
      {"ENERGY -20000", 2, "ENERGY value -20000 is out of range: it must be above 0"},
      {"ENERGY 1e7", 2, "ENERGY value 1e7 is out of range: it must be above 0 and below 8.25"},
      {"Dose 0", 2, "Dose value 0 is out of range: it must be above 0 and at most 1e\\+20"},
      {"Dose 1e300", 2, "Dose value 1e300 is out of range"},
      {"Dose -1e14", 2, "Dose value -1e14 is out of range"},
      {"DoseSplitting On Dose 1e15 DoseDistribution 1e14 -1e13 0.0", 2,
       "DoseDistribution value -1e\\+13 is out of range"},
      {"WinA 0", 2, "WinA value 0 is out of range: it must be above 0"},
      {"InteractionRadius 0", 2, "InteractionRadius value 0 is out of range"},
      {"InteractionRadius 7", 2, "InteractionRadius value 7 is out of range: .* at most 5"},
      {"EnergyPercentage 500", 2, "EnergyPercentage value 500 is out of range: .*0 and 100"},
      {"Tha 90", 2, "Tha value 90 is out of range: it must be above -90 and below 90"},
      {"Tha -95", 2, "Tha value -95 is out of range"},
      {"Temperature -5", 2, "Temperature value -5 is out of range"},
      {"RS0 -2 0.0", 2, "RS0 value -2 is out of range"},
      {"DivType 9", 2, "DivType value 9 is out of range: it must be between 0 and 2"},
      {"EnergySpread 7", 2, "EnergySpread value 7 is out of range: it must be between 0 and 2"},
      {"RareEvent 7", 402, "RareEvent value 7 is out of range: it must be between 0 and 6"},
      {"Seed2 40000", 2, "Seed2 value 40000 is out of range"},
      {"Atom Ge 32 72.6 -374", 2, "Atom Ge: the Debye temperature -374 K must lie between 0 and"},
      // Run descriptions that cannot make sense as a whole.
      {"ABC 0 0 0", 500, "ABC is 0 0 0"},
      {"FLAT 1 1 0", 500, "FLAT must be perpendicular to ABC"},
      {"Miller 1 DIR 0 0 0", 2, "DIR of implant set 1 is 0 0 0"},
      {"EnergySpread 1 EnergySigma 50000", 2,
       "EnergySigma 50000 eV of implant set 1 draws energies outside 0 to"},
      {"XMin 100 XMax 50", 2, "XMax 50 of layer 1 must lie beyond its XMin 100"},
      {"XMax 100 NextLayer " + kSite + "XMin 50", 2,
       R"(layers 1 \(0 to 100 A\) and 2 \(50 to 1e\+09 A\) overlap)"},
      {"XTal 2 6 0.5 0.5 0 15", 2,
       "XTal basis sites 1 and 3 of layer 1 put two atoms on one place of the cell"},
      {"NumberOfImplants 0", 2, "NumberOfImplants of implant set 1 is 0"},
      {"Randomize 0 POS 0 500 0", 2, "POS .* outside the implantation window"},
      // Inputs the run cannot read or write.
      {"", 2, "/dev/zero is longer than 4194304 bytes", {"/dev/zero"}},
      // With several threads the set-up still reads the layers' tables in order and ends on
      // the first that fails, also while it reads the later ones ahead.
      {"FastStream On XMax 100 NextLayer " + kSite + "XMin 100 EDTFile[ NegativeTable ]",
       2,
       "EDT_Si[\\s\\S]*# Error: EDT::ReadTable3D, .*NegativeTable holds a negative density at "
       "value 3; it is not a table this program can rebuild",
       {"-j", "2", "bad.in"}},
      {"FastStream On EDTFile[ NegativeTable ] XMax 100 NextLayer " + kSite + "XMin 100",
       2,
       "# Error: EDT::ReadTable3D, .*NegativeTable holds a negative density at value 3; it is not "
       "a table this program can rebuild",
       {"-j", "2", "bad.in"}},
      {"",
       301,
       "the result folder notafolder is not a folder that can be written",
       {"--output", "notafolder", "bad.in"}},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string tag = "case" + std::to_string(++index);
    runfixture::WriteText("bad.in", ValidRun() + c.text);
    Program program(tag, c.arguments);
    EXPECT_EQ(program.Finish(60.0), c.code & 0xFF) << c.text << "\n" << program.Err();
    EXPECT_TRUE(std::regex_search(program.Err(), std::regex(c.message))) << c.text << "\n"
                                                                         << program.Err();
    // The per-ion table header opens every implant set.
    EXPECT_EQ(program.Out().find("Depth (nm)"), std::string::npos) << c.text;
  }
  // The valid run itself runs.
  runfixture::WriteText("bad.in", ValidRun());
  Program valid("valid", {"-q", "bad.in"});
  EXPECT_EQ(valid.Finish(), 0) << valid.Err();
}

}  // namespace
