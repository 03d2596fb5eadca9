/*
 * Runs the full parameter reader on a small input file written to disk and compares the echo it
 * writes to Drun.in/Parameters.out, an output directory named after the input file. The empty-file
 * case fixes every default value, its layout and the order of the entries. The second case fixes
 * how dose splitting, mixed basis sites, pair selectors and a second implant set show up in the
 * echo.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Scratch.h"
#include "config/SimulationParameters.h"

namespace {

// One echo entry: the keyword right-aligned in 25 characters, " = " and the value text.
std::string Entry(const std::string& keyword, const std::string& value) {
  // Worked: Entry("Dose", " 1.000e+13") pads with 25 - 4 = 21 blanks before the keyword.
  return std::string(25 - keyword.size(), ' ') + keyword + " = " + value + "\n";
}

// The RS0 line of each implant-set block: five values and the closing 0.0.
const std::string kRs0Set = "RS0            = 2.900,2.900,2.900,2.900,2.900,0.0\n";

// Each test writes run.in through WriteText and reads the echo back through ReadText, both taken
// from the fixture base.
class EchoTest : public InScratchDirectory {
 protected:
  // Builds argv as a command line would pass it, program name then the file, with argc 2 and a
  // null end; the arrays are writable because argv holds non-const char pointers.
  static std::string Echo(const std::string& text) {
    WriteText("run.in", text);
    const auto setup = std::make_unique<RunSetup>();
    char program[] = "vantorel";
    char file[] = "run.in";
    char* argv[] = {program, file, nullptr};
    ReadSimulationParameters(*setup, 2, argv);
    return ReadText("Drun.in/Parameters.out");
  }
};

// With nothing set, each entry still appears with its default. The blocks closed at the end of the
// file, one implant set and one layer, are printed after the NextSimulation and NextLayer entries.
TEST_F(EchoTest, EmptyParameterFile) {
  const std::string defaultSet =
      "Implanted atom = 1\n"
      "Energy         = 200.0 eV\n"
      "Tha, Phi       = 0.000, 0.000\tDivergency     = 0.000\n"
      "Implants       = 10\t\tDose           = 1.000e+13at/cm^2\n"
      "DoseSplitting  Off\n"
      "Temperature    = 300.0\t\tRare Event     = 0\n" +
      kRs0Set + "\n";
  // The default layer runs from 0 to 1e9 A, is crystalline with the 5.431 A cubic lattice and 90
  // degree angles, and shows its density file as old, not newly created.
  const std::string defaultLayer =
      "\n==> CRISTALLINE layer ( 0.000 to 1.000e+09 ) A\n"
      "    LatticeParameter (     5.431,     5.431,     5.431 ) A\n"
      "    Angles           (     90.00,     90.00,     90.00 )\n"
      "    EDTFile          ' ' (old)\n"
      "\n\n";
  // Numbers are printed right-aligned in ten characters. The Projectiles, RS0 and DoseDistribution
  // lists end with a comma, bracket texts keep a trailing blank, and the two default atoms B and
  // Si follow the Atom entry with their thermal amplitude filled in.
  const std::string expected =
      Entry("Projectiles", "0,0,0,0,0,0,0,0,0,0,") +                                         //
      Entry("ENERGY", "     200.0") +                                                        //
      Entry("DIR", "(     1.000,     0.000,     0.000 )") + Entry("Miller", "         0") +  //
      Entry("Tha", "     0.000") +                                                           //
      Entry("Phi", "     0.000") +                                                           //
      Entry("Divergence", "     0.000") +                                                    //
      Entry("NumberOfImplants", "        10") +                                              //
      Entry("Dose", " 1.000e+13") +                                                          //
      Entry("Temperature", "     300.0") +                                                   //
      Entry("RareEvent", "         0") +                                                     //
      Entry("RS0", "2.900,2.900,2.900,2.900,2.900,") + Entry("NextSimulation", "") + defaultSet +
      "\n\n" +                                                                                //
      Entry("EnergySpread", "         0") +                                                   //
      Entry("EnergySigma", "     0.000") +                                                    //
      Entry("EnergyPercentage", "     0.000") +                                               //
      Entry("POS", "(     0.000,     0.000,     0.000 )") + Entry("DivType", "         1") +  //
      Entry("InteractionRadius", "     2.716") +                                              //
      Entry("ThresholdEnergy", "     10.00") +                                                //
      Entry("GhiLimit", "    0.1000") +                                                       //
      Entry("SimultaneousDistance", "    0.5000") +                                           //
      Entry("SD2", "    0.2500") +                                                            //
      Entry("Verbose", "Off") +                                                               //
      Entry("Seed1", "      1234") +                                                          //
      Entry("Seed2", "      5678") +                                                          //
      Entry("FastStream", "Off") +                                                            //
      Entry("Randomize", "         1") +                                                      //
      Entry("ABC", "(     1.000,     0.000,     0.000 )") +
      Entry("FLAT", "(     0.000,     1.000,     0.000 )") + Entry("Cut_Tha", "     0.000") +  //
      Entry("Cut_Phi", "     0.000") +                                                         //
      Entry("WinA", "     5.431") +                                                            //
      Entry("WinB", "     5.431") +                                                            //
      Entry("Therm", "On") +                                                                   //
      Entry("MaxIterationsPerImplant", "    100000") +                                         //
      Entry("MaxDepth", " 1.000e+10") +                                                        //
      Entry("LevelOfSimulation", "         1") +                                               //
      Entry("Atom", "") +                                                                      //
      "[B]\tW =     11.00 amu, Z =   5, TDebye = 519.0 K, TAmp =     0.1262 A\n"
      "[Si]\tW =     28.09 amu, Z =  14, TDebye = 519.0 K, TAmp =    0.07897 A\n"
      "\n\n" +
      Entry("SpecificPotential", "") +  //
      Entry("Amorphous", "         0") +
      Entry("LatticeParameter", "(     5.431,     5.431,     5.431 )") +
      Entry("Angles", "(     90.00,     90.00,     90.00 )") +  //
      Entry("XTal", "") + "\n\n" +                              //
      Entry("XMin", "     0.000") +                             //
      Entry("XMax", " 1.000e+09") +                             //
      Entry("EDTFile[", "") +                                   //
      Entry("EDTCreate", "         0") +                        //
      Entry("NextLayer", "") + defaultLayer + "\n\n" +          //
      Entry("REThreshold", "       100") +                      //
      Entry("REInterval", "       100") +                       //
      Entry("REShow", "Off") +                                  //
      Entry("REType", "         0") +                           //
      Entry("pE", "     0.000") +                               //
      Entry("pX", "     0.000") +                               //
      Entry("PearsonIV", "Off") +                               //
      Entry("ShowHisto1D", "Off") +                             //
      Entry("ShowDamage", "Off") +                              //
      Entry("FullDoseOutput", "On") +                           //
      Entry("HSTFile[", "Histo1D. ") +                          //
      Entry("GPInit[", "") +                                    //
      Entry("GPPlot[", "t \"This work\" ") +                    //
      Entry("GPInitDamage[", "") +                              //
      Entry("GPPlotDamage[", "t \"This work\" ") +              //
      Entry("Stopping[", "Our ") +                              //
      Entry("Ionization[", "ZBL ") +                            //
      Entry("PAUSE", "         0") +                            //
      Entry("RecombinationFactor", "   0.06000") +              //
      Entry("KinchinPeaseConstant", "    0.8000") +             //
      Entry("AmorphizationDensity", " 4.990e+21") +             //
      Entry("CutOffEnergy", "    0.1500") +                     //
      Entry("DisplacementEnergy", "     15.00") +               //
      Entry("PreviousDamageFile[", "") +                        //
      Entry("DoseSplitting", "Off") +                           //
      Entry("DoseDistribution", "0.000,0.000,0.000,0.000,0.000,") +
      Entry("ImplantationArea", "     100.0") +  //
      Entry("ASCII", "Off") +                    //
      Entry("DoseRate", " 1.000e+11");
  // The whole echo must match byte for byte, so any change of a default, a format or the order
  // fails here.
  EXPECT_EQ(Echo(""), expected);
}

// The XTal2 line puts species 2 and 3 on one site with fraction 0.25 for the first. The
// DoseSplitting On set with a dose of 1e16 is followed by a set with two projectile species,
// Miller 1, a DIR and a dose of 2e14.
TEST_F(EchoTest, DoseStepsMixedSitesAndPairs) {
  const std::string echo = Echo(
      "Atom B 5 11 519 Atom Si 14 28.086 645 Atom As 33 74.92 282\n"
      "XTal 2 6 0 0 0 15 XTal2 2 3 0.25 6 0.25 0.25 0.25 15 20 EDTFile[ si.edt ] EDTCreate 1\n"
      "SpecificPotential 14 5 1 SpecificPotential 5 14 3 GPInit[ set key ]\n"
      "DoseSplitting On Dose 1e16 NextSimulation\n"
      "DoseSplitting Off Projectiles 2 3 0.0 Miller 1 DIR 1 1 0 Dose 2e14\n");

  // Sites are listed in the order read. The mixed site shows 25% for species 2 and the remaining
  // 75% for species 3, with one displacement energy each.
  const std::string sites =
      "    Atom 2 : FACE CENTERED(     0.000,     0.000,     0.000 ) 15.00 eV\n"
      "    Atom 2 (25.00%)/3 (75.00%) : FACE CENTERED(    0.2500,    0.2500,    0.2500 ) "
      "15.00/20.00 eV\n";
  EXPECT_NE(echo.find(Entry("XTal", "") + sites + "\n\n" + Entry("XMin", "     0.000")),
            std::string::npos);
  // XTal2 has no entry of its own: its site is listed with those of XTal.
  EXPECT_EQ(echo.find("XTal2"), std::string::npos);
  // EDTCreate 1 marks the density file new, and the layer block repeats its sites.
  EXPECT_NE(echo.find("    EDTFile          ' si.edt ' (new)\n\n" + sites + "\n"),
            std::string::npos);
  // The pairs appear with Z1 = 5 first, the reverse of the order in which they were read.
  EXPECT_NE(echo.find(Entry("SpecificPotential", "") + " Z1 = 5, Z2 = 14, Type = 3\n" +
                      " Z1 = 14, Z2 = 5, Type = 1\n" + Entry("Amorphous", "         0")),
            std::string::npos);
  EXPECT_NE(echo.find(Entry("GPInit[", "set key ")), std::string::npos);

  // Three dose steps, then the set with its own projectiles and beam direction.
  const std::string step =
      "Implanted atom = 1\n"
      "Energy         = 200.0 eV\n"
      "Tha, Phi       = 0.000, 0.000\tDivergency     = 0.000\n"
      "Implants       = 10\t\tDose           = ";
  const std::string tail = "Temperature    = 300.0\t\tRare Event     = 0\n" + kRs0Set + "\n";
  // Dose splitting of the 1e16 set gives three blocks: 1e14, then 1e15, then the rest, 1e16 - 1e14
  // - 1e15 = 8.9e15, with splitting off. Each split block lists the doses so far, then 0.0. The
  // last set shows its projectile list in place of the single implanted atom, and a DIR line in
  // place of Tha, Phi, with the direction as written and not normalised.
  const std::string sets =
      Entry("NextSimulation", "") +  //
      step + "1.000e+14at/cm^2\nDoseSplitting  On\nDoseDistribution = 1.000e+14,0.0\n" + tail +
      step + "1.000e+15at/cm^2\nDoseSplitting  On\nDoseDistribution = 1.000e+14,1.000e+15,0.0\n" +
      tail + step + "8.900e+15at/cm^2\nDoseSplitting  Off\n" + tail +
      "Implanted atoms 2, 3, 0, 0, 0, 0, 0, 0, 0, 0\n"
      "Energy         = 200.0 eV\n"
      "DIR            = (     1.000,     1.000,     0.000 )\tDivergency     = 0.000\n"
      "Implants       = 10\t\tDose           = 2.000e+14at/cm^2\n"
      "DoseSplitting  Off\n" +
      tail + "\n\n" + Entry("EnergySpread", "         0");
  EXPECT_NE(echo.find(sets), std::string::npos) << echo;
  // The set-scope entries show the last set read.
  EXPECT_NE(echo.find(Entry("Projectiles", "2,3,0,0,0,0,0,0,0,0,")), std::string::npos);
  // Miller 1 and Dose 2e14 come from the second set, read after NextSimulation.
  EXPECT_NE(echo.find(Entry("Miller", "         1")), std::string::npos);
  EXPECT_NE(echo.find(Entry("Dose", " 2.000e+14")), std::string::npos);
}

}  // namespace
