#include "driver/JoinSplitting.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "config/Parameters.h"
#include "results/VarHst.h"
#include "species/Atom.h"

namespace {

constexpr int kAtomSlots = 11;  // atom numbers 1..10; slot 0 unused

// The header line of a depth profile: a character, the ions done, the real ions, the virtual
// ions and the concentration outside the target.
struct ProfileHeader {
  char mark = '#';
  int ions = 0;
  double realIons = 0.0;
  int virtualIons = 0;
  double outside = 0.0;
};

// Working storage of one atom number: the accumulated profile of the sequence, the profile of
// the step being added, their depth ranges (nm; 0 = no range) and the header of the last step
// file read for this atom.
struct JoinSlot {
  VarHst accumulated;
  VarHst step;
  double accumulatedRange = 0.0;
  double stepRange = 0.0;
  ProfileHeader header;
};

// Reads numbers from a text one after another, the way a scanf loop would.
class NumberReader {
 public:
  explicit NumberReader(const std::string& text) : p_(text.c_str()) {}
  bool Char(char& c) {
    if (*p_ == '\0') return false;
    c = *p_++;
    return true;
  }
  bool Int(int& value) {
    char* end = nullptr;
    const long v = std::strtol(p_, &end, 10);
    if (end == p_) return false;
    value = static_cast<int>(v);
    p_ = end;
    return true;
  }
  bool Real(double& value) {
    char* end = nullptr;
    const double v = std::strtod(p_, &end);
    if (end == p_) return false;
    value = v;
    p_ = end;
    return true;
  }

 private:
  const char* p_;
};

std::string StepFileName(const RunSetup& setup, int k, int atom) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "%02d_%02d", k, atom);
  return setup.outputDirectory + "/." + setup.params.HSTFile + suffix;
}

std::string JoinedFileName(const RunSetup& setup, int j, int atom) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "%02d_%02d", j, atom);
  return setup.outputDirectory + "/" + setup.params.HSTFile + suffix;
}

// Reads the step profile k of `atom` into `target`. Bins that the file does not provide stay 0,
// so a missing or short file contributes zeros for what it lacks. Returns the depth range in nm,
// or 0 when the file gives none (missing, fewer than two rows, or deepest row at depth <= 0).
double ReadStep(const RunSetup& setup, int k, int atom, bool laterStep, VarHst& target,
                ProfileHeader& header) {
  target = VarHst{};
  const std::string name = StepFileName(setup, k, atom);
  std::cout << "Reading ... " << name << std::endl;

  std::string text;
  if (!ReadWholeFile(name, text)) {
    if (laterStep) std::cerr << "Error\n";
    return 0.0;
  }

  NumberReader in(text);
  ProfileHeader read;
  if (!(in.Char(read.mark) && in.Int(read.ions) && in.Real(read.realIons) &&
        in.Int(read.virtualIons) && in.Real(read.outside))) {
    std::cerr << "# Warning: JoinSplitting, " << name
              << " has no valid header; its profile is left out\n";
    return 0.0;
  }
  header = read;
  std::cout << header.mark << " " << header.ions << " " << header.realIons << " "
            << header.virtualIons << " " << header.outside << std::endl;

  const int rowLimit = laterStep ? kVarHstBins + 1 : kVarHstBins;
  int rows = 0;
  double lastDepth = 0.0;
  while (rows < rowLimit) {
    double depth, conc, low, high;
    if (!(in.Real(depth) && in.Real(conc) && in.Real(low) && in.Real(high))) break;
    target.bins[rows] = static_cast<float>(conc);
    lastDepth = depth;
    ++rows;
  }
  std::cout << (laterStep ? "Perfil 2 (Prof= " : "Profile 1 (Prof= ") << lastDepth
            << " ) N=" << rows - 1 << std::endl;

  // The rows sit at the left bin edges 0, D/100, 2D/100, ...: with the full 100 rows the
  // deepest one is at 99 D/100. A short file keeps the same spacing.
  const double range = rows >= 2 ? lastDepth * kVarHstBins / (rows - 1) : 0.0;
  if (!(range > 0.0)) {
    std::cerr << "# Warning: JoinSplitting, " << name
              << " has no positive depth range; its profile is left out\n";
    target = VarHst{};
    return 0.0;
  }
  target.lower = 0.0f;
  target.upper = static_cast<float>(range);
  target.width = static_cast<float>(range / kVarHstBins);
  return range;
}

// Adds the step profile of a slot to its accumulated profile on the larger of the two ranges.
void AddStep(JoinSlot& s) {
  if (!(s.stepRange > 0.0)) return;  // nothing to place on a depth scale
  if (!(s.accumulatedRange > 0.0)) {
    // Nothing accumulated yet: its bins are all 0 and simply take the step's scale.
    s.accumulated = VarHst{};
    s.accumulated.upper = s.step.upper;
    s.accumulated.width = s.step.width;
    s.accumulatedRange = s.stepRange;
  } else if (s.accumulatedRange > s.stepRange) {
    s.step.Rebin(0.0, s.accumulatedRange);
    s.stepRange = s.accumulatedRange;
  } else {
    s.accumulated.Rebin(0.0, s.stepRange);
    s.accumulatedRange = s.stepRange;
  }
  for (int r = 0; r < kVarHstBins; ++r) s.accumulated.bins[r] += s.step.bins[r];
}

void WriteJoined(const RunSetup& setup, int j, int atom, const JoinSlot& s) {
  const std::string name = JoinedFileName(setup, j, atom);
  std::cout << "Writting ... " << name << std::endl;

  int n = 1;
  for (int r = kVarHstBins; r >= 1; --r) {
    if (s.accumulated.bins[r] != 0.0f) {
      n = r + 1;
      break;
    }
  }

  std::ostringstream out;
  const ProfileHeader& h = s.header;
  out << h.mark << " " << h.ions << " " << h.realIons << " " << h.virtualIons << " " << h.outside
      << "\n";
  const double width = s.accumulated.width;
  for (int r = 0; r < n; ++r) out << r * width << " " << s.accumulated.bins[r] << "\n";
  out << "# The two first numbers after the # means:\n"
         "#  Trajectories, Real ions = NumberOfImplants*EffectiveWeigth, Virtual ions\n"
         "# Next numbers are:\n"
         "#  Depth(nm), Conc. (at/cm^3)\n";
  WriteFileAtomic(name, out.str());  // a file that cannot be created is skipped
}

// The projectiles of a record as the run uses them: the distinct entries up to the first 0, or
// the default atom when the list is empty. An atom named twice (BF2) has one profile per step.
int RecordProjectiles(const ImplantSet& set, int atoms[kMaxAtoms]) {
  int count = DistinctAtoms(set.Projectiles, atoms);
  if (count == 0) atoms[count++] = set.DefaultAtom;
  for (int i = 0; i < count; ++i) {
    if (atoms[i] < 1 || atoms[i] >= kAtomSlots) {
      Fail(ExitCode::kBadInput,
           "# Error: JoinSplitting, atom number " + std::to_string(atoms[i]) + " outside 1..10\n");
    }
  }
  return count;
}

}  // namespace

void JoinSplitting(const RunSetup& setup) {
  std::vector<JoinSlot> slots(kAtomSlots);

  int atoms[kMaxAtoms];
  int k = 1;  // implant-set number of the record (dose steps counted)
  int j = 1;  // number of the declared implant set
  for (auto* node = setup.implantSets.BeginNode(); node != nullptr; node = node->next, ++k, ++j) {
    for (JoinSlot& s : slots) s = JoinSlot{};  // every sequence starts from empty profiles
    const ImplantSet* record = &node->value;
    int count = RecordProjectiles(*record, atoms);
    for (int i = 0; i < count; ++i) {
      JoinSlot& s = slots[atoms[i]];
      s.accumulatedRange = ReadStep(setup, k, atoms[i], false, s.accumulated, s.header);
    }
    while (record->DoseSplitting == 1) {
      ++k;
      node = node->next;
      if (node == nullptr)
        Fail(ExitCode::kDoseStepSequence, "# Error en MAINLOOP: JoinSplitting()\n");
      record = &node->value;
      count = RecordProjectiles(*record, atoms);
      for (int i = 0; i < count; ++i) {
        JoinSlot& s = slots[atoms[i]];
        s.stepRange = ReadStep(setup, k, atoms[i], true, s.step, s.header);
        AddStep(s);
      }
    }
    for (int i = 0; i < count; ++i) WriteJoined(setup, j, atoms[i], slots[atoms[i]]);
  }
}
