#include "config/SimulationParameters.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/Error.h"
#include "species/Atom.h"
#include "species/Thermal.h"

namespace {

ImplantSet g_currentImplantSet;

constexpr std::size_t kOutputDirectoryLength = 319;
constexpr const char* kEchoFileName = "/Parameters.out";

std::string NumberText(double x) {
  std::ostringstream os;
  os << x;
  return os.str();
}

[[noreturn]] void Refuse(const std::string& text) {
  Fail(ExitCode::kBadInput, "# Error: " + text + "\n");
}

std::string OutsideAtomList(int number) {
  return "atom number " + std::to_string(number) + " is not in the atom list (1 to " +
         std::to_string(Atoms.NumberOfElements()) + ")";
}

bool IsAtomNumber(int number) {
  return number >= 1 && number <= Atoms.NumberOfElements();
}

}  // namespace

ImplantSet& CurrentImplantSet() {
  return g_currentImplantSet;
}

void SetDefaults() {
  Params = Parameters{};
  StoppingIndex = 2;
  IonizationIndex = 1;
  CurrentRs0 = 1.8;
  std::memset(SpecificPotentialTable, 0, sizeof SpecificPotentialTable);
  std::memset(ProjectileList, 0, sizeof ProjectileList);
  std::memset(LayerRs0, 0, sizeof LayerRs0);
  CurrentLayer = 0;
  OutputDirectory.clear();
  Atoms.Clear();
  Layers.Clear();
  ImplantSets.Clear();
  g_currentImplantSet = ImplantSet{};
}

void RegisterParameterTokens(Input& input) {
  using K = TokenKind;
  ImplantSet& set = g_currentImplantSet;
  Parameters& p = Params;
  Layer& layer = p.CurrentLayerBlock;
  const auto add = [&input](std::string_view name, TokenKind kind, void* target,
                            void* auxiliary = nullptr, int maxLength = kFileNameLength) {
    input.Register(MakeToken(name, kind, target, auxiliary, maxLength));
  };

  // Implant set.
  add("Projectiles", K::AtomNumbers, set.Projectiles);
  add("ENERGY", K::Real, &set.ENERGY);
  add("DIR", K::VectorValue, &set.DIR);
  add("Miller", K::Integer, &set.Miller);
  add("Tha", K::Real, &set.Tha);
  add("Phi", K::Real, &set.Phi);
  add("Divergence", K::Real, &set.Divergence);
  add("NumberOfImplants", K::Integer, &set.NumberOfImplants);
  add("Dose", K::Real, &set.Dose);
  add("Temperature", K::Real, &set.Temperature);
  add("RareEvent", K::Integer, &set.RareEvent);
  add("RS0", K::LayerValues, set.RS0);
  add("NextSimulation", K::ImplantSetEnd, &ImplantSets, &set);
  // Beam, engine and orientation.
  add("EnergySpread", K::Integer, &p.EnergySpread);
  add("EnergySigma", K::Real, &p.EnergySigma);
  add("EnergyPercentage", K::Real, &p.EnergyPercentage);
  add("POS", K::VectorValue, &p.POS);
  add("DivType", K::Integer, &p.DivType);
  add("InteractionRadius", K::Real, &p.InteractionRadius);
  add("ThresholdEnergy", K::Real, &p.ThresholdEnergy);
  add("GhiLimit", K::Real, &p.GhiLimit);
  add("SimultaneousDistance", K::Real, &p.SimultaneousDistance);
  add("SD2", K::Real, &p.SD2);
  add("Verbose", K::Switch, &p.Verbose);
  add("Seed1", K::Integer, &p.Seed1);
  add("Seed2", K::Integer, &p.Seed2);
  add("FastStream", K::Switch, &p.FastStream);
  add("Randomize", K::Integer, &p.Randomize);
  add("ABC", K::VectorValue, &p.ABC);
  add("FLAT", K::VectorValue, &p.FLAT);
  add("Cut_Tha", K::Real, &p.Cut_Tha);
  add("Cut_Phi", K::Real, &p.Cut_Phi);
  add("WinA", K::Real, &p.WinA);
  add("WinB", K::Real, &p.WinB);
  add("Therm", K::Switch, &p.Therm);
  add("MaxIterationsPerImplant", K::LimitValue, &p.MaxIterationsPerImplant);
  add("MaxDepth", K::Real, &p.MaxDepth);
  add("LevelOfSimulation", K::Integer, &p.LevelOfSimulation);
  // Species and layers.
  add("Atom", K::AtomEntry, &Atoms);
  add("SpecificPotential", K::PairSelector, SpecificPotentialTable);
  add("Amorphous", K::Integer, &layer.Amorphous);
  add("LatticeParameter", K::VectorValue, &layer.LatticeParameter);
  add("Angles", K::VectorValue, &layer.Angles);
  add("XTal", K::BasisShort, &layer.Basis);
  add("XTal2", K::BasisFull, &layer.Basis);
  add("XMin", K::Real, &layer.XMin);
  add("XMax", K::Real, &layer.XMax);
  add("EDTFile[", K::BracketText, &layer.EDTFile);
  add("EDTCreate", K::Integer, &layer.EDTCreate);
  add("NextLayer", K::LayerEnd, &Layers, &layer);
  // Rare events, output and plots.
  add("REThreshold", K::Integer, &p.REThreshold);
  add("REInterval", K::Integer, &p.REInterval);
  add("REShow", K::Switch, &p.REShow);
  add("REType", K::Integer, &p.REType);
  add("pE", K::Real, &p.pE);
  add("pX", K::Real, &p.pX);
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
  add("PAUSE", K::Integer, &p.PAUSE);
  // Damage model.
  add("RecombinationFactor", K::Real, &p.RecombinationFactor);
  add("KinchinPeaseConstant", K::Real, &p.KinchinPeaseConstant);
  add("AmorphizationDensity", K::Real, &p.AmorphizationDensity);
  add("CutOffEnergy", K::Real, &p.CutOffEnergy);
  add("DisplacementEnergy", K::Real, &p.DisplacementEnergy);
  add("PreviousDamageFile[", K::BracketText, &p.PreviousDamageFile);
  // Dose steps and the rest.
  add("DoseSplitting", K::Switch, &set.DoseSplitting);
  add("DoseDistribution", K::StepValues, set.DoseDistribution);
  add("ImplantationArea", K::Real, &p.ImplantationArea);
  add("ASCII", K::Switch, &p.ASCII);
  add("DoseRate", K::Real, &p.DoseRate);
}

std::string OutputDirectoryName(std::string_view parameterFile) {
  const std::size_t slash = parameterFile.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? parameterFile : parameterFile.substr(slash + 1);
  return "D" + std::string(last);
}

void ValidateParameters(std::string_view parameterFile) {
  int number = 0;
  for (const ImplantSet& set : ImplantSets) {
    ++number;
    const std::string where = " of implant set " + std::to_string(number);
    // The list ends at its first 0; every entry up to the last non-zero one names an atom.
    int last = -1;
    for (int i = 0; i < kAtomNumberCount; ++i) {
      if (set.Projectiles[i] != 0) last = i;
    }
    for (int i = 0; i <= last; ++i) {
      if (!IsAtomNumber(set.Projectiles[i])) {
        Refuse("Projectiles" + where + ": " + OutsideAtomList(set.Projectiles[i]));
      }
    }
    if (set.NumberOfImplants < 1) {
      Refuse("NumberOfImplants" + where + " is " + std::to_string(set.NumberOfImplants) +
             "; at least one ion must be followed");
    }
    if (set.DoseSplitting != 0 && !(set.Dose > 0.0)) {
      Refuse("DoseSplitting" + where + " needs a positive Dose (read " + NumberText(set.Dose) +
             ")");
    }
  }
  number = 0;
  for (const Layer& layer : Layers) {
    ++number;
    int site = 0;
    for (const BasisSite& basis : layer.Basis) {
      ++site;
      for (int species : {basis.speciesA, basis.speciesB}) {
        if (!IsAtomNumber(species)) {
          Refuse("XTal basis site " + std::to_string(site) + " of layer " + std::to_string(number) +
                 ": " + OutsideAtomList(species));
        }
      }
    }
  }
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

void ExpandDoseSplitting() {
  List<ImplantSet> expanded;
  for (const ImplantSet& set : ImplantSets) {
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
  }
  ImplantSets.Clear();
  for (const ImplantSet& set : expanded) ImplantSets.Add(set);
}

void LoadSimulationParameters(Input& input, std::string_view parameterFile) {
  g_currentImplantSet = ImplantSet{};
  RegisterParameterTokens(input);
  input.ReadParameters(0);

  if (Atoms.NumberOfElements() == 0) {
    Atoms.Add(Atom("B", 11.0, 5, 519.0));
    Atoms.Add(Atom("Si", 28.086, 14, 519.0));
    Params.CurrentAtom = 1;
  }
  if (Atoms.NumberOfElements() > kMaxAtoms) {
    Fail(ExitCode::kTooManyAtoms, "Maximum number of atoms reached. Please recompile.\n");
  }
  ValidateParameters(parameterFile);

  // The Y axis of the crystal follows from the depth axis for the two usual cuts.
  if (Params.FLAT == NullVector) {
    if (Params.ABC == Vector{1.0, 0.0, 0.0}) {
      Params.FLAT = {0.0, 1.0, 0.0};
    } else if (Params.ABC == Vector{1.0, 1.0, 0.0}) {
      Params.FLAT = {0.0, 0.0, 1.0};
    } else {
      Fail(ExitCode::kOrientation, "# Error: You must define de Y axe with FLAT token\n");
    }
  }

  Params.Temperature = g_currentImplantSet.Temperature;
  ThermalSetUp(ThermalTable, Atoms, Params.Therm != 0 ? Params.Temperature : -1.0);

  ExpandDoseSplitting();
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

void ReadSimulationParameters(int argc, char** argv, const ParameterOverrides& overrides) {
  if (argc < 2) {
    Fail(ExitCode::kCannotOpen, "# Error, I do not known the name of input file.\n");
  }
  Input input(argv[1], 1);
  LoadSimulationParameters(input, argv[1]);

  if (overrides.numberOfImplants) {
    for (ImplantSet& set : ImplantSets) set.NumberOfImplants = *overrides.numberOfImplants;
    CurrentImplantSet().NumberOfImplants = *overrides.numberOfImplants;  // for the echo
  }
  if (overrides.seeds) {
    Params.Seed1 = overrides.seeds->first;
    Params.Seed2 = overrides.seeds->second;
  }
  if (!overrides.outputDirectory.empty()) {
    const std::string echo = overrides.outputDirectory + kEchoFileName;
    if (echo.size() > static_cast<std::size_t>(kFileNameLength)) {
      Fail(ExitCode::kBadInput, "# Error: the result folder " + overrides.outputDirectory +
                                    " is longer than the file names can hold\n");
    }
  }

  // A directory that cannot be made shows up as the echo's "Can't open" message below.
  OutputDirectory =
      overrides.outputDirectory.empty() ? OutputDirectoryName(argv[1]) : overrides.outputDirectory;
  MakeDirectories(OutputDirectory);
  input.SetFileName(OutputDirectory + kEchoFileName);
  input.WriteParameters();

  if (!Params.HSTFile.empty()) Params.HSTFile.pop_back();
}
