/*
 * Loads, validates, stores and generates nuclear scattering tables, one per ordered pair of
 * elements. Init tries each pair's binary ".lit" file, then its text ".dat" file, and converts an
 * accepted text table to binary. Either form is accepted only when its stamp matches the text
 * Inputs builds and every value is finite. Generate integrates trajectories with TC, writes and
 * stamps the text file, deletes the stale binary and reads the text back. Store publishes each
 * block through view_, and GenerateMissing fills absent pairs under fillMutex_; Init and the load
 * and save methods take 0-based indices, while Generate and GenerateMissing take 1-based atom
 * numbers.
 */
#include "physics/TBL.h"

#include <bit>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>

#include "base/AtomicFile.h"
#include "base/Console.h"
#include "base/Error.h"
#include "base/TableDirs.h"
#include "base/TableStamp.h"
#include "config/Parameters.h"
#include "physics/SSF.h"

// LoadBinary and SaveBinary copy the doubles as raw bytes, so the file layout is the host's byte
// order.
static_assert(std::endian::native == std::endian::little,
              "the binary tables are stored as little-endian doubles");

namespace {

// Replaces everything after the last dot: "X.dat" becomes "X.lit". A name without a dot just gets
// the extension appended.
std::string WithExtension(std::string name, const char* extension) {
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name + extension;
}

void Incomplete(const char* who, const std::string& path, size_t have, size_t need,
                const char* unit) {
  ReportRebuild(
      who, path,
      "is incomplete (" + std::to_string(have) + " of " + std::to_string(need) + " " + unit + ")");
}

// Returns null instead of throwing; each caller turns a null block into a kNoMemory failure.
std::unique_ptr<double[]> NewBlock() {
  return std::unique_ptr<double[]>(new (std::nothrow) double[kTableValues]);
}

// Empty when every value is finite; otherwise which one is not.
std::string NonFinite(const double* values) {
  for (int k = 0; k < kTableValues; ++k) {
    if (!std::isfinite(values[k])) {
      return "holds a non-finite number at value " + std::to_string(k);
    }
  }
  return "";
}

// Bump when the trajectory integration of TC changes its results.
constexpr int kIntegratorVersion = 1;

}  // namespace

// header_ holds one byte beyond kTableHeaderBytes for the terminator; the '%' fill is what remains
// after the grid text that SaveBinary writes.
TBL::TBL() {
  std::memset(header_, '%', kTableHeaderBytes);
  header_[kTableHeaderBytes] = '\0';
}

// a and i are 0-based and map to atom numbers a + 1 and i + 1. Charges, masses, screening values
// and grids (the last two by checksum) and the integrator version all enter the text, so changing
// any of them makes StampProblem reject stored files.
std::string TBL::Inputs(const RunSetup& setup, int a, int i) {
  const Atom& projectile = setup.AtomByNumber(a + 1);
  const Atom& target = setup.AtomByNumber(i + 1);
  // The screening function as the integration will see it (a specific table read from a file
  // included), through its tabulated values.
  const auto screening = std::make_unique<SSF>();
  const int z1 = projectile.Z;
  const int z2 = target.Z;
  const int code = setup.ScreeningCode(z1, z2);
  screening->Init(z1, z2, code);
  std::string text = "scattering Z1=" + std::to_string(z1) + " Z2=" + std::to_string(z2) +
                     " W1=" + ExactText(projectile.W) + " W2=" + ExactText(target.W) +
                     " screening=" + std::to_string(code) + ":" +
                     ChecksumText(screening->phi, sizeof screening->phi) +
                     ChecksumText(screening->dphi, sizeof screening->dphi);
  text += " grid=" + std::to_string(N_ENERGY) + "x" + std::to_string(N_S) + "x" +
          std::to_string(nV) + ":" + ChecksumText(EnergyGrid, sizeof(double) * N_ENERGY) +
          ChecksumText(ImpactGrid, sizeof(double) * N_S);
  text += " integrator=" + std::to_string(kIntegratorVersion);
  return text;
}

// Covers all n² ordered pairs, both (A,B) and (B,A). A pair with no accepted file ends with a null
// slot, which GenerateMissing fills later.
void TBL::Init(const RunSetup& setup) {
  setup_ = &setup;
  directory_ = TablesDirectory();
  const int n = setup.atoms.NumberOfElements();
  assert(n <= kMaxAtoms);
  for (int a = 1; a <= n; ++a) {
    for (int i = 1; i <= n; ++i) {
      const int z1 = setup.AtomByNumber(a).Z;
      const int z2 = setup.AtomByNumber(i).Z;
      const std::string name = ScatteringTableName(z1, z2, setup.ScreeningCode(z1, z2));
      // A failed binary read leaves the slot untouched; LoadASCII then stores either the block or
      // null.
      if (LoadBinary(a - 1, i - 1, name)) continue;
      if (LoadASCII(a - 1, i - 1, name)) SaveBinary(a - 1, i - 1, name);
    }
  }
}

int TBL::LoadBinary(int a, int i, std::string name) {
  directory_ = TablesDirectory();
  const std::string path = directory_ + WithExtension(name, ".lit");
  std::string data;
  if (!ReadWholeFile(path, data)) return 0;
  // Longer files pass, and only the header plus the first kTableBytes after it are used; this
  // check keeps the memcpy inside data.
  if (data.size() < static_cast<size_t>(kBinaryTableBytes)) {
    Incomplete("TBL::LoadBinary", path, data.size(), kBinaryTableBytes, "bytes");
    return 0;
  }
  std::unique_ptr<double[]> block = NewBlock();
  if (!block) {
    Fail(ExitCode::kNoMemory, "\n# Error: TBL::LoadBinary, I Can't Allocate " +
                                  std::to_string(kTableBytes) + " bytes !!\n");
  }
  std::memcpy(block.get(), data.data() + kTableHeaderBytes, kTableBytes);
  // The stamp is checked against the whole file before finiteness is tested, and the first problem
  // found is the one reported.
  std::string problem = StampProblem(path, Inputs(*setup_, a, i), data);
  if (problem.empty()) problem = NonFinite(block.get());
  if (!problem.empty()) {
    ReportRebuild("TBL::LoadBinary", path, problem);
    return 0;
  }
  std::memcpy(header_, data.data(), kTableHeaderBytes);
  Store(a, i, std::move(block));
  const long read = kTableBytes;  // a shorter file is refused above
  std::fprintf(stderr, "# Found %s%s %s(%ld%%) OK. \n", errorColours ? "\33[34m" : "", path.c_str(),
               errorColours ? "\33[0m" : "", 100 * read / kTableBytes);
  return 1;
}

int TBL::LoadASCII(int a, int i, std::string name) {
  directory_ = TablesDirectory();
  const std::string path = directory_ + WithExtension(name, ".dat");
  std::string text;
  // Storing null gives the slot a defined state after Init even when no file exists.
  if (!ReadWholeFile(path, text)) {
    Store(a, i, nullptr);
    return 0;
  }
  std::unique_ptr<double[]> block = NewBlock();
  if (!block) {
    Fail(ExitCode::kNoMemory, "\n# Error: TBL::LoadASCII, Can't allocate " +
                                  std::to_string(kTableBytes) + " bytes !! \n\n");
  }
  int count = 0;
  if (text.size() >= static_cast<size_t>(kTableHeaderBytes)) {
    const char* p = text.c_str() + kTableHeaderBytes;
    // Reads at most kTableValues numbers after the header and stops at the first text that strtod
    // cannot parse; any values beyond the count are ignored.
    while (count < kTableValues) {
      char* end = nullptr;
      const double v = std::strtod(p, &end);
      if (end == p) break;
      block[count++] = v;
      p = end;
    }
  }
  // A text shorter than the header leaves count at 0 and is reported as incomplete.
  if (count < kTableValues) {
    Incomplete("TBL::LoadASCII", path, count, kTableValues, "values");
    Store(a, i, nullptr);
    return 0;
  }
  std::string problem = StampProblem(path, Inputs(*setup_, a, i), text);
  if (problem.empty()) problem = NonFinite(block.get());
  if (!problem.empty()) {
    ReportRebuild("TBL::LoadASCII", path, problem);
    Store(a, i, nullptr);
    return 0;
  }
  // header_ takes the text file's first bytes; SaveBinary later overwrites their start with its
  // grid text.
  std::memcpy(header_, text.data(), kTableHeaderBytes);
  Store(a, i, std::move(block));
  std::fprintf(stderr, "# Found ... %s\n", path.c_str());
  return 1;
}

void TBL::SaveBinary(int a, int i, std::string name) {
  assert(tables_[a][i] != nullptr);
  directory_ = TablesDirectory();
  const std::string path = directory_ + WithExtension(name, ".lit");
  char mark[kTableHeaderBytes];
  // The grid text is copied with its terminating NUL, and the remaining header bytes keep whatever
  // header_ held before.
  const int n = std::snprintf(mark, sizeof mark, "nE=%2d,n_S=%2d,nV=%1d", N_ENERGY, N_S, nV);
  std::memcpy(header_, mark, n + 1);
  std::string data(header_, kTableHeaderBytes);
  data.append(reinterpret_cast<const char*>(tables_[a][i].get()), kTableBytes);
  if (!WriteFileAtomic(path, data)) Fail(ExitCode::kCannotCreate, "# Error: TBL::SaveBinary\n");
  // The stamp is made from exactly the bytes written, the same bytes LoadBinary hands to
  // StampProblem.
  WriteStamp(path, Inputs(*setup_, a, i), data);
}

// a and i are 1-based atom numbers here, and the calls with a − 1, i − 1 convert them for Inputs
// and LoadASCII.
void TBL::Generate(int a, int i) {
  const Atom& projectile = setup_->AtomByNumber(a);
  const Atom& target = setup_->AtomByNumber(i);
  const int code = setup_->ScreeningCode(projectile.Z, target.Z);
  const std::string name = ScatteringTableName(projectile.Z, target.Z, code);
  std::ostringstream intro;
  intro << "# Generating nuclear stopping table " << name << "\n";
  directory_ = TablesDirectory();
  const std::string path = directory_ + name;
  intro << "# Z1 = " << projectile.Z << ",Z2 = " << target.Z << ",W1 = " << projectile.W
        << ",W2 = " << target.W << "\n";
  std::fputs(intro.str().c_str(), stderr);

  TC tc;
  tc.Init(projectile.Z, target.Z, projectile.W, target.W, N_ENERGY, code);
  // Every energy is integrated into TC's buffer before the single save below.
  for (int iE = 0; iE < N_ENERGY; ++iE) tc.Compute(iE);
  std::fputs("\n", stderr);
  tc.SAVE_ASCII(path, N_ENERGY);
  std::string text;
  // The stamp is written only if the file reads back; if it does not, the LoadASCII call below
  // fails and ends the run.
  if (ReadWholeFile(path, text)) WriteStamp(path, Inputs(*setup_, a - 1, i - 1), text);
  // A binary form left beside it belongs to an older text form: the next run's initialisation
  // makes it again from this one.
  const std::string binary = directory_ + WithExtension(name, ".lit");
  std::remove(binary.c_str());
  std::remove(StampPath(binary).c_str());
  // The table in use is the one read back, with the precision of the text form.
  if (!LoadASCII(a - 1, i - 1, name)) {
    Fail(ExitCode::kCannotOpen, "# Error: TBL::Generate, I can't read back " + path + "\n");
  }
}

// a and i are 1-based; the returned pointer is the one LoadASCII published inside Generate.
const double* TBL::GenerateMissing(int a, int i) {
  // Several threads may meet a missing pair at once: one makes the table, the others wait for
  // it and then read the same one.
  const std::lock_guard<std::mutex> lock(fillMutex_);
  const double* table = view_[a - 1][i - 1].load(std::memory_order_acquire);
  if (table != nullptr) return table;
  Generate(a, i);
  return view_[a - 1][i - 1].load(std::memory_order_acquire);
}

// The release store pairs with the acquire loads in GenerateMissing, so a thread that sees the
// pointer also sees the block's contents.
void TBL::Store(int a, int i, std::unique_ptr<double[]> block) {
  tables_[a][i] = std::move(block);
  view_[a][i].store(tables_[a][i].get(), std::memory_order_release);
}

// Does not return; the message gives E in eV and p in Å, with the grid indices reached.
void TBL::BeyondTables(double E, double p, int iE, int iS) {
  std::ostringstream message;
  message << "# Error: Maximum energy tabulated reached\n"
          << "# E= " << E << " eV, p=" << p << " angstroms\n"
          << "# nE= " << iE << ", np=" << iS << "\n";
  Fail(ExitCode::kBeyondTables, message.str());
}
