#include "config/SimulationParameters.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

#include "base/Error.h"
#include "base/Indexes.h"
#include "species/Atom.h"
#include "species/Thermal.h"

namespace {

constexpr std::size_t kOutputDirectoryLength = 319;
constexpr double kMaxDose = 1.0e20;  // at/cm²
// 2^n splitting levels stand for about 10^RareEvent; the histograms hold at most 20 levels.
constexpr int kMaxRareEvent = 6;
constexpr const char* kEchoFileName = "/Parameters.out";

std::string NumberText(double x) {
  std::ostringstream os;
  os << x;
  return os.str();
}

[[noreturn]] void Refuse(const std::string& text) {
  Fail(ExitCode::kBadInput, "# Error: " + text + "\n");
}

std::string OutsideAtomList(const RunSetup& setup, int number) {
  return "atom number " + std::to_string(number) + " is not in the atom list (1 to " +
         std::to_string(setup.atoms.NumberOfElements()) + ")";
}

bool IsAtomNumber(const RunSetup& setup, int number) {
  return number >= 1 && number <= setup.atoms.NumberOfElements();
}

// Centring translations of the lattice types (PRIMITIVE .. FACE_CENTERED), in fractions of the
// cell edges, as the crystal builds its sites.
struct Centring {
  int count;
  Vector shift[4];
};
const Centring kCentrings[6] = {
    {1, {{0, 0, 0}}},
    {2, {{0, 0, 0}, {0.5, 0.5, 0.5}}},
    {2, {{0, 0, 0}, {0.5, 0.5, 0.0}}},
    {2, {{0, 0, 0}, {0.0, 0.5, 0.5}}},
    {2, {{0, 0, 0}, {0.5, 0.0, 0.5}}},
    {4, {{0, 0, 0}, {0.5, 0.5, 0.0}, {0.0, 0.5, 0.5}, {0.5, 0.0, 0.5}}},
};

// Distance of a fractional coordinate difference from the nearest whole number.
double FromLatticeTranslation(double d) {
  return std::fabs(d - std::nearbyint(d));
}

// Two basis sites that put an atom on the same place of the cell (after the centring of
// either): the crystal would hold two atoms at one point.
bool SitesCoincide(const BasisSite& a, const BasisSite& b) {
  constexpr double kTolerance = 1.0e-6;
  if (a.type < PRIMITIVE || a.type > FACE_CENTERED || b.type < PRIMITIVE ||
      b.type > FACE_CENTERED) {
    return false;
  }
  const Centring& ca = kCentrings[a.type - 1];
  const Centring& cb = kCentrings[b.type - 1];
  for (int i = 0; i < ca.count; ++i) {
    for (int j = 0; j < cb.count; ++j) {
      const Vector d = (a.position + ca.shift[i]) - (b.position + cb.shift[j]);
      if (FromLatticeTranslation(d.x) < kTolerance && FromLatticeTranslation(d.y) < kTolerance &&
          FromLatticeTranslation(d.z) < kTolerance) {
        return true;
      }
    }
  }
  return false;
}

// setup.layers: atoms of the list, a depth range of positive width, no two layers over one depth,
// no two basis sites on one place.
void CheckLayers(const RunSetup& setup) {
  int number = 0;
  for (const Layer& layer : setup.layers) {
    ++number;
    const std::string name = "layer " + std::to_string(number);
    int site = 0;
    for (const BasisSite& basis : layer.Basis) {
      ++site;
      for (int species : {basis.speciesA, basis.speciesB}) {
        if (!IsAtomNumber(setup, species)) {
          Refuse("XTal basis site " + std::to_string(site) + " of " + name + ": " +
                 OutsideAtomList(setup, species));
        }
      }
      int other = 0;
      for (const BasisSite& earlier : layer.Basis) {
        if (++other >= site) break;
        if (SitesCoincide(earlier, basis)) {
          Refuse("XTal basis sites " + std::to_string(other) + " and " + std::to_string(site) +
                 " of " + name + " put two atoms on one place of the cell");
        }
      }
    }
    if (!(layer.XMax > layer.XMin)) {
      Refuse("XMax " + NumberText(layer.XMax) + " of " + name + " must lie beyond its XMin " +
             NumberText(layer.XMin));
    }
    // A layer without basis sites (the default block a trailing NextLayer leaves) is refused
    // by the crystal set-up; it takes no depth range from the others here.
    int otherNumber = 0;
    for (const Layer& other : setup.layers) {
      if (++otherNumber >= number) break;
      if (layer.Basis.Empty() || other.Basis.Empty()) continue;
      if (layer.XMin < other.XMax && other.XMin < layer.XMax) {
        Refuse("layers " + std::to_string(otherNumber) + " (" + NumberText(other.XMin) + " to " +
               NumberText(other.XMax) + " A) and " + std::to_string(number) + " (" +
               NumberText(layer.XMin) + " to " + NumberText(layer.XMax) + " A) overlap");
      }
    }
  }
}

// The depth axis ABC and, when given, the lateral axis FLAT must be two perpendicular
// directions: the crystal axes are built from them without any correction.
void CheckOrientation(const RunSetup& setup) {
  if (setup.params.ABC == NullVector) {
    Fail(ExitCode::kOrientation, "# Error: ABC is 0 0 0: the depth axis needs a direction\n");
  }
  if (setup.params.FLAT == NullVector) return;
  const double cosine =
      Dot(setup.params.ABC, setup.params.FLAT) / (Norm(setup.params.ABC) * Norm(setup.params.FLAT));
  if (!(std::fabs(cosine) < 1.0e-6)) {
    Fail(ExitCode::kOrientation,
         "# Error: FLAT must be perpendicular to ABC (the angle between them is " +
             NumberText(std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / 3.141592653589793) +
             " degrees)\n");
  }
}

}  // namespace

void SetDefaults(RunSetup& setup) {
  setup = RunSetup{};
}

void RegisterParameterTokens(Input& input, RunSetup& setup) {
  using K = TokenKind;
  ImplantSet& set = setup.readingSet;
  Parameters& p = setup.params;
  Layer& layer = p.CurrentLayerBlock;
  const auto add = [&input](std::string_view name, TokenKind kind, void* target,
                            void* auxiliary = nullptr, int maxLength = kFileNameLength) {
    input.Register(MakeToken(name, kind, target, auxiliary, maxLength));
  };
  // A numeric keyword with the values it accepts (any finite number when no range is given).
  const auto number = [&input](std::string_view name, TokenKind kind, void* target,
                               const ValueRange& range = {}) {
    input.Register(MakeToken(name, kind, target, range));
  };
  // Scattering tables cover energies below their last grid point and impact parameters up to
  // theirs: a beam or a radius beyond them could only fail in the middle of the run.
  const ValueRange energy = Open(0.0, EnergyGrid[N_ENERGY - 1]);
  const ValueRange radius = AboveUpTo(0.0, ImpactGrid[N_S - 1]);
  // A tilt of 90 degrees or more never reaches the surface.
  const ValueRange tilt = Open(-90.0, 90.0);
  // Doses beyond 1e20 at/cm² (hundreds of monolayers per Å of depth) overflow the profiles.
  const ValueRange dose = AboveUpTo(0.0, kMaxDose);
  ValueRange rareEvent = Closed(0, kMaxRareEvent);
  rareEvent.code = ExitCode::kRareEventSetUp;
  const ValueRange positive = Above(0.0);
  const ValueRange notNegative = AtLeast(0.0);
  const ValueRange atLeastOne = AtLeast(1);
  const ValueRange fraction = Closed(0.0, 1.0);

  // Implant set.
  add("Projectiles", K::AtomNumbers, set.Projectiles);
  number("ENERGY", K::Real, &set.ENERGY, energy);
  number("DIR", K::VectorValue, &set.DIR);
  number("Miller", K::Integer, &set.Miller);
  number("Tha", K::Real, &set.Tha, tilt);
  number("Phi", K::Real, &set.Phi);
  number("Divergence", K::Real, &set.Divergence, ValueRange{0.0, 90.0, false, true});
  // NumberOfImplants is checked per implant set once the file is read (the message then names
  // the set).
  number("NumberOfImplants", K::Integer, &set.NumberOfImplants);
  number("Dose", K::Real, &set.Dose, dose);
  number("Temperature", K::Real, &set.Temperature, Closed(0.0, 1.0e4));
  number("RareEvent", K::Integer, &set.RareEvent, rareEvent);
  number("RS0", K::LayerValues, set.RS0, AboveUpTo(0.0, 100.0));
  add("NextSimulation", K::ImplantSetEnd, &setup.implantSets, &set);
  // Beam, engine and orientation.
  number("EnergySpread", K::Integer, &p.EnergySpread, Closed(0, 2));
  number("EnergySigma", K::Real, &p.EnergySigma, notNegative);
  number("EnergyPercentage", K::Real, &p.EnergyPercentage, Closed(0.0, 100.0));
  number("POS", K::VectorValue, &p.POS);
  number("DivType", K::Integer, &p.DivType, Closed(0, 2));
  number("InteractionRadius", K::Real, &p.InteractionRadius, radius);
  number("ThresholdEnergy", K::Real, &p.ThresholdEnergy, positive);
  number("GhiLimit", K::Real, &p.GhiLimit);
  number("SimultaneousDistance", K::Real, &p.SimultaneousDistance);
  number("SD2", K::Real, &p.SD2);
  add("Verbose", K::Switch, &p.Verbose);
  number("Seed1", K::Integer, &p.Seed1, Closed(0, 31328));
  number("Seed2", K::Integer, &p.Seed2, Closed(0, 30081));
  add("FastStream", K::Switch, &p.FastStream);
  number("Randomize", K::Integer, &p.Randomize);
  number("ABC", K::VectorValue, &p.ABC);
  number("FLAT", K::VectorValue, &p.FLAT);
  number("Cut_Tha", K::Real, &p.Cut_Tha, tilt);
  number("Cut_Phi", K::Real, &p.Cut_Phi);
  number("WinA", K::Real, &p.WinA, positive);
  number("WinB", K::Real, &p.WinB, positive);
  add("Therm", K::Switch, &p.Therm);
  number("MaxIterationsPerImplant", K::LimitValue, &p.MaxIterationsPerImplant, atLeastOne);
  number("MaxDepth", K::Real, &p.MaxDepth, positive);
  number("LevelOfSimulation", K::Integer, &p.LevelOfSimulation);
  // Species and layers.
  add("Atom", K::AtomEntry, &setup.atoms);
  add("SpecificPotential", K::PairSelector, setup.specificPotential);
  number("Amorphous", K::Integer, &layer.Amorphous, Closed(0, 2));
  number("LatticeParameter", K::VectorValue, &layer.LatticeParameter, AboveUpTo(0.0, 100.0));
  number("Angles", K::VectorValue, &layer.Angles, Open(0.0, 180.0));
  add("XTal", K::BasisShort, &layer.Basis);
  add("XTal2", K::BasisFull, &layer.Basis);
  number("XMin", K::Real, &layer.XMin, notNegative);
  number("XMax", K::Real, &layer.XMax, positive);
  add("EDTFile[", K::BracketText, &layer.EDTFile);
  number("EDTCreate", K::Integer, &layer.EDTCreate, Closed(0, 1));
  add("NextLayer", K::LayerEnd, &setup.layers, &layer);
  // Rare events, output and plots.
  number("REThreshold", K::Integer, &p.REThreshold, notNegative);
  number("REInterval", K::Integer, &p.REInterval, notNegative);
  add("REShow", K::Switch, &p.REShow);
  number("REType", K::Integer, &p.REType);
  number("pE", K::Real, &p.pE, fraction);
  number("pX", K::Real, &p.pX, notNegative);
  add("PearsonIV", K::Switch, &p.PearsonIV);
  add("ShowHisto1D", K::Switch, &p.ShowHisto1D);
  add("ShowDamage", K::Switch, &p.ShowDamage);
  add("FullDoseOutput", K::Switch, &p.FullDoseOutput);
  add("HSTFile[", K::BracketText, &p.HSTFile);
  add("GPInit[", K::BracketText, &p.GPInit);
  add("GPPlot[", K::BracketText, &p.GPPlot);
  add("GPInitDamage[", K::BracketText, &p.GPInitDamage);
  add("GPPlotDamage[", K::BracketText, &p.GPPlotDamage);
  add("Stopping[", K::BracketText, &p.Stopping, nullptr, kModelNameLength);
  add("Ionization[", K::BracketText, &p.Ionization, nullptr, kModelNameLength);
  number("PAUSE", K::Integer, &p.PAUSE);
  // Damage model.
  number("RecombinationFactor", K::Real, &p.RecombinationFactor, notNegative);
  number("KinchinPeaseConstant", K::Real, &p.KinchinPeaseConstant, notNegative);
  number("AmorphizationDensity", K::Real, &p.AmorphizationDensity, positive);
  number("CutOffEnergy", K::Real, &p.CutOffEnergy, notNegative);
  number("DisplacementEnergy", K::Real, &p.DisplacementEnergy, positive);
  add("PreviousDamageFile[", K::BracketText, &p.PreviousDamageFile);
  // Dose steps and the rest.
  add("DoseSplitting", K::Switch, &set.DoseSplitting);
  number("DoseDistribution", K::StepValues, set.DoseDistribution, dose);
  number("ImplantationArea", K::Real, &p.ImplantationArea, positive);
  add("ASCII", K::Switch, &p.ASCII);
  number("DoseRate", K::Real, &p.DoseRate, notNegative);
}

std::string OutputDirectoryName(std::string_view parameterFile) {
  const std::size_t slash = parameterFile.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? parameterFile : parameterFile.substr(slash + 1);
  return "D" + std::string(last);
}

void ValidateParameters(const RunSetup& setup, std::string_view parameterFile) {
  int number = 0;
  for (const ImplantSet& set : setup.implantSets) {
    ++number;
    const std::string where = " of implant set " + std::to_string(number);
    // The list ends at its first 0; every entry up to the last non-zero one names an atom.
    int last = -1;
    for (int i = 0; i < kAtomNumberCount; ++i) {
      if (set.Projectiles[i] != 0) last = i;
    }
    for (int i = 0; i <= last; ++i) {
      if (!IsAtomNumber(setup, set.Projectiles[i])) {
        Refuse("Projectiles" + where + ": " + OutsideAtomList(setup, set.Projectiles[i]));
      }
    }
    if (set.NumberOfImplants < 1) {
      Refuse("NumberOfImplants" + where + " is " + std::to_string(set.NumberOfImplants) +
             "; at least one ion must be followed");
    }
    if (!(set.Dose > 0.0)) {
      Refuse("Dose" + where + " must be positive (read " + NumberText(set.Dose) + ")");
    }
    // A uniform spread draws energies within half its width of the beam energy.
    if (setup.params.EnergySpread == 1) {
      const double width = setup.params.EnergyPercentage != 0.0
                               ? setup.params.EnergyPercentage * set.ENERGY / 100.0
                               : setup.params.EnergySigma;
      if (!(set.ENERGY - width / 2.0 > 0.0) ||
          !(set.ENERGY + width / 2.0 < EnergyGrid[N_ENERGY - 1])) {
        Refuse("EnergySigma " + NumberText(width) + " eV" + where +
               " draws energies outside 0 to " + NumberText(EnergyGrid[N_ENERGY - 1]) +
               " eV around ENERGY " + NumberText(set.ENERGY));
      }
    }
    if (set.Miller != 0 && set.DIR == NullVector) {
      Refuse("DIR" + where + " is 0 0 0: with Miller on the beam needs a direction");
    }
  }
  CheckLayers(setup);
  CheckOrientation(setup);

  const std::string directory = OutputDirectoryName(parameterFile);
  if (directory.size() > kOutputDirectoryLength) {
    Refuse("the output directory name " + directory + " is longer than " +
           std::to_string(kOutputDirectoryLength) + " characters");
  }
  const std::string echo = directory + kEchoFileName;
  if (echo.size() > static_cast<std::size_t>(kFileNameLength)) {
    Refuse("the parameter echo path " + echo + " is longer than " +
           std::to_string(kFileNameLength) + " characters");
  }
}

void ExpandDoseSplitting(RunSetup& setup) {
  List<ImplantSet> expanded;
  for (const ImplantSet& set : setup.implantSets) {
    if (set.DoseSplitting == 0) {
      expanded.Add(set);
      continue;
    }
    // Steps without a given dose grow by factors of 10 from 1e14 until the remaining dose is
    // smaller than the next factor; a given dose followed by none makes the next step take
    // all that remains.
    ImplantSet step = set;
    double remaining = step.Dose;
    double automatic = 1.0e14;
    for (int k = 0; remaining > 0.0 && k < kMaxDoseSteps; ++k) {
      if (step.DoseDistribution[k] != 0.0) {
        remaining -= step.DoseDistribution[k];
        automatic = remaining;
      } else {
        step.DoseDistribution[k] = automatic;
        remaining -= automatic;
        automatic *= 10.0;
        if (remaining < automatic) automatic = remaining;
      }
      if (remaining < 0.0) {
        Fail(ExitCode::kDoseDistribution,
             "# Error: Dose distribution greater than specified Dose\n");
      }
      step.Dose = step.DoseDistribution[k];
      step.DoseSplitting = remaining == 0.0 ? 0 : 1;
      expanded.Add(step);
    }
    // Dose left after the last step could never be implanted: the sequence would end without
    // its last step.
    if (remaining > 0.0) {
      Fail(ExitCode::kDoseStepSequence,
           "# Error: DoseSplitting of Dose " + NumberText(set.Dose) + " needs more than " +
               std::to_string(kMaxDoseSteps) + " dose steps (" + NumberText(remaining) +
               " at/cm^2 left); give larger steps in DoseDistribution\n");
    }
  }
  setup.implantSets.Clear();
  for (const ImplantSet& set : expanded) setup.implantSets.Add(set);
}

void LoadSimulationParameters(Input& input, RunSetup& setup, std::string_view parameterFile) {
  setup.readingSet = ImplantSet{};
  RegisterParameterTokens(input, setup);
  input.ReadParameters(0);

  if (setup.atoms.NumberOfElements() == 0) {
    setup.atoms.Add(Atom("B", 11.0, 5, 519.0));
    setup.atoms.Add(Atom("Si", 28.086, 14, 519.0));
    setup.params.CurrentAtom = 1;
  }
  if (setup.atoms.NumberOfElements() > kMaxAtoms) {
    Fail(ExitCode::kTooManyAtoms, "Maximum number of atoms reached. Please recompile.\n");
  }
  ValidateParameters(setup, parameterFile);

  // The Y axis of the crystal follows from the depth axis for the two usual cuts.
  if (setup.params.FLAT == NullVector) {
    if (setup.params.ABC == Vector{1.0, 0.0, 0.0}) {
      setup.params.FLAT = {0.0, 1.0, 0.0};
    } else if (setup.params.ABC == Vector{1.0, 1.0, 0.0}) {
      setup.params.FLAT = {0.0, 0.0, 1.0};
    } else {
      Fail(ExitCode::kOrientation, "# Error: You must define de Y axe with FLAT token\n");
    }
  }

  setup.params.Temperature = setup.readingSet.Temperature;
  ThermalSetUp(setup.thermal, setup.atoms,
               setup.params.Therm != 0 ? setup.params.Temperature : -1.0);

  ExpandDoseSplitting(setup);
}

bool MakeDirectories(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return false;
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void ReadSimulationParameters(RunSetup& setup, int argc, char** argv,
                              const ParameterOverrides& overrides) {
  if (argc < 2) {
    Fail(ExitCode::kCannotOpen, "# Error, I do not known the name of input file.\n");
  }
  Input input(argv[1], 1);
  LoadSimulationParameters(input, setup, argv[1]);

  if (overrides.numberOfImplants) {
    for (ImplantSet& set : setup.implantSets) set.NumberOfImplants = *overrides.numberOfImplants;
    setup.readingSet.NumberOfImplants = *overrides.numberOfImplants;  // for the echo
  }
  if (overrides.seeds) {
    setup.params.Seed1 = overrides.seeds->first;
    setup.params.Seed2 = overrides.seeds->second;
  }
  if (!overrides.outputDirectory.empty()) {
    const std::string echo = overrides.outputDirectory + kEchoFileName;
    if (echo.size() > static_cast<std::size_t>(kFileNameLength)) {
      Fail(ExitCode::kBadInput, "# Error: the result folder " + overrides.outputDirectory +
                                    " is longer than the file names can hold\n");
    }
  }

  // A directory that cannot be made shows up as the echo's "Can't open" message below.
  setup.outputDirectory =
      overrides.outputDirectory.empty() ? OutputDirectoryName(argv[1]) : overrides.outputDirectory;
  MakeDirectories(setup.outputDirectory);
  input.SetFileName(setup.outputDirectory + kEchoFileName);
  input.WriteParameters();

  if (!setup.params.HSTFile.empty()) setup.params.HSTFile.pop_back();
}
