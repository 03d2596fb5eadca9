// The run description: implant sets, layers, basis sites and every parameter field of the run,
// with the tables that the parameter file fills.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "base/List.h"
#include "base/Matrix3.h"
#include "base/Vector.h"
#include "species/Atom.h"
#include "species/Thermal.h"

inline constexpr int kMaxLayers = 5;  // entries of the RS0 list (MAXLAYER)
inline constexpr int kMaxDoseSteps = 10;
inline constexpr int kMaxBasisSites = 30;

// Lattice centring of a basis site.
enum LatticeType : int {
  PRIMITIVE = 1,
  BODY_CENTERED = 2,
  A_END_CENTERED = 3,
  B_END_CENTERED = 4,
  C_END_CENTERED = 5,
  FACE_CENTERED = 6,
};
// "PRIMITIVE" ... "FACE CENTERED"; "UNKNOWN" outside 1..6.
const char* LatticeTypeName(int type);

struct BasisSite {
  Vector position;  // fractions of the cell edges
  int speciesA = 1;
  int speciesB = 1;
  double fraction = 1.0;
  int type = PRIMITIVE;
  double energyA = 0.0;  // displacement energies, eV
  double energyB = 0.0;
};

struct Layer {
  Vector LatticeParameter{5.431, 5.431, 5.431};
  Vector Angles{90.0, 90.0, 90.0};
  int Amorphous = 0;  // 0 crystalline, 1 polycrystalline, 2 amorphous
  double XMin = 0.0;
  double XMax = 1.0e9;
  std::string EDTFile;  // at most 255 characters
  int EDTCreate = 0;
  List<BasisSite> Basis;
};

struct ImplantSet {
  int DefaultAtom = 1;
  int Projectiles[10] = {};
  int Miller = 0;
  int RareEvent = 0;
  double ENERGY = 200.0;
  double Tha = 0.0;
  double Phi = 0.0;
  double Divergence = 0.0;
  double Dose = 1.0e13;
  double Temperature = 300.0;
  // rs0 of the effective charge in the non-local stopping. 2.9 (1.85 before the local loss took
  // Firsov's full value) keeps the random stopping: B in amorphous Si at 10 and 30 keV keeps its
  // mean depth within 0.5 %.
  double RS0[kMaxLayers] = {2.9, 2.9, 2.9, 2.9, 2.9};
  Vector DIR{1.0, 0.0, 0.0};
  int NumberOfImplants = 10;
  double DoseDistribution[kMaxDoseSteps] = {};
  int DoseSplitting = 0;
};

// Every parameter field of the run (global keywords, the copies of the implant set being run
// and the run-state fields). Defaults are those of SetDefaults.
struct Parameters {
  // Copies of the implant set being run (BeginImplantSet).
  double ENERGY = 0.0;
  double Tha = 0.0;
  double Phi = 0.0;
  double Divergence = 0.0;
  double Dose = 0.0;
  double Temperature = 0.0;
  int RareEvent = 0;
  int Miller = 0;
  int NumberOfImplants = 10;
  int DoseSplitting = 0;
  double DoseDistribution[kMaxDoseSteps] = {};
  Vector DIR{0.0, 0.0, 0.0};

  // Global keywords.
  int EnergySpread = 0;
  double EnergySigma = 0.0;
  double EnergyPercentage = 0.0;
  Vector POS{0.0, 0.0, 0.0};
  int DivType = 1;
  double InteractionRadius = 2.7155;
  double ThresholdEnergy = 10.0;
  double GhiLimit = 0.1;
  double SimultaneousDistance = 0.5;
  double SD2 = 0.25;
  int Verbose = 0;
  int Seed1 = 1234;
  int Seed2 = 5678;
  int FastStream = 0;  // per-ion random streams, drawn only where needed
  int Randomize = 1;
  Vector ABC{1.0, 0.0, 0.0};
  Vector FLAT{0.0, 0.0, 0.0};
  double Cut_Tha = 0.0;
  double Cut_Phi = 0.0;
  double WinA = 5.431;
  double WinB = 5.431;
  int Therm = 1;
  int MaxIterationsPerImplant = 100000;
  double MaxDepth = 1.0e10;
  int LevelOfSimulation = 1;
  int REThreshold = 100;
  int REInterval = 100;
  int REShow = 0;
  int REType = 0;
  double pE = 0.0;
  double pX = 0.0;
  int PearsonIV = 0;
  int ShowHisto1D = 0;
  int ShowDamage = 0;
  int FullDoseOutput = 1;
  std::string HSTFile = "Histo1D. ";
  std::string GPInit;
  std::string GPPlot = "t \"This work\" ";
  std::string GPInitDamage;
  std::string GPPlotDamage = "t \"This work\" ";
  std::string Stopping = "Our ";    // at most 79 characters
  std::string Ionization = "ZBL ";  // at most 79 characters
  int PAUSE = 0;
  double RecombinationFactor = 0.06;
  double KinchinPeaseConstant = 0.8;
  double AmorphizationDensity = 4.99e21;
  double CutOffEnergy = 0.15;
  double DisplacementEnergy = 15.0;
  std::string PreviousDamageFile;
  double ImplantationArea = 100.0;
  int ASCII = 0;
  double DoseRate = 1.0e11;

  // Run state.
  double LatticeExtent = 0.5;
  double WEffective = 1.0;
  double PeriodA = 0.0;
  double PeriodB = 0.0;
  int ProjectileCount = 0;
  int CurrentAtom = 0;
  int SecondIterationLimit = 50;
  Layer CurrentLayerBlock;
};

// Everything a run is set up from: the parameter fields, the layer, implant-set and atom lists
// and the pair table as the parameter file gives them, the model choices, the crystal axes, and
// the values of the implant set being run (projectiles, rs0 of every layer, thermal table). The
// reader fills it, the set-up completes it; while ions are followed it is only read.
struct RunSetup {
  Parameters params;
  List<Layer> layers;
  List<ImplantSet> implantSets;
  List<Atom> atoms;
  uint16_t specificPotential[100][100] = {};  // screening code of a pair of atomic numbers
  int stoppingIndex = 2;             // selected electronic stopping model (row of StoppingModels)
  int ionizationIndex = 1;           // selected ionization model (row of IonizationModels)
  double layerRs0[kMaxLayers] = {};  // rs0 of every layer in the implant set being run
  int projectiles[10] = {};          // projectile atom numbers of the implant set being run
  std::string outputDirectory;
  Matrix3 axes;                               // crystal frame to target frame
  double thermal[kThermalTableEntries] = {};  // thermal table of the implant set being run
  ImplantSet readingSet;  // the implant set the keywords of set scope fill while reading

  const Atom& AtomByNumber(int n) const { return ::AtomByNumber(atoms, n); }
  // Screening code of the pair of atomic numbers (0, the universal screening, outside the table).
  int ScreeningCode(int z1, int z2) const {
    const bool inTable = z1 >= 0 && z1 < 100 && z2 >= 0 && z2 < 100;
    return inTable ? specificPotential[z1][z2] : 0;
  }
};

// Layer listing (used by the verbose layer set-up and the parameter echo).
void PrintLayer(std::ostream& os, const Layer& layer);
void PrintBasisSite(std::ostream& os, const BasisSite& site);
// Implant-set listing of the parameter echo (numbers in the stream's current notation).
void PrintImplantSet(std::ostream& os, const ImplantSet& set);
