/*
 * Builds the layered target. Build checks every layer before anything is made. It then takes each
 * layer in order: it makes a Crystal from the layer's basis sites and cell, prints and pictures it
 * when verbose, builds its neighbour lists, names its density table, and either creates the table
 * or reads it, creating it when the read fails. DensityReadAhead starts reading the binary tables
 * of later layers on helper threads before that loop, and the loop takes each layer's result when
 * it reaches that layer. The crystals, depth ranges and layer pointers fill parallel vectors in
 * layer order, which FrontLayer, LayerAt and LayerSwitch then search by depth.
 */
#include "structure/LayerStack.h"

#include <cmath>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Error.h"
#include "base/TableDirs.h"
#include "physics/EDT.h"
#include "physics/EDT1D.h"
#include "species/Atom.h"

namespace {

// How often each atom number occurs on the basis, as first and as second species of a site
// (a pure site counts its atom twice).
void CountAtoms(const Layer& layer, int counts[kMaxAtoms + 1]) {
  // Zeroes all kMaxAtoms + 1 slots first, so the caller's array needs no set-up. A species outside
  // 1..kMaxAtoms, such as a second species of 0, is not counted.
  for (int k = 0; k <= kMaxAtoms; ++k) counts[k] = 0;
  for (const BasisSite& site : layer.Basis) {
    if (site.speciesA >= 1 && site.speciesA <= kMaxAtoms) ++counts[site.speciesA];
    if (site.speciesB >= 1 && site.speciesB <= kMaxAtoms) ++counts[site.speciesB];
  }
}

[[noreturn]] void Refuse(const std::string& text) {
  // Each input problem ends the run here with the bad-input exit code and a message naming the
  // build, so nothing after a refusal runs.
  Fail(ExitCode::kBadInput, "# Error: LayerStack::Build, " + text + "\n");
}

// Everything the build relies on, for every layer, before anything is built or written.
void Validate(const List<Layer>& layers, const List<Atom>& atomList, int densityTables) {
  const int count = layers.NumberOfElements();
  if (count == 0) Refuse("no layer is defined");
  if (count > kMaxLayers) {
    Refuse(std::to_string(count) + " layers are defined; at most " + std::to_string(kMaxLayers) +
           " are supported");
  }
  const int atoms = atomList.NumberOfElements();
  int number = 0;
  for (const Layer& layer : layers) {
    ++number;
    const std::string where = "layer " + std::to_string(number);
    const int sites = layer.Basis.NumberOfElements();
    if (sites == 0) Refuse(where + " has no basis site");
    if (sites > kMaxCrystalBasis) {
      // Too many basis sites gets its own exit code and the message MakeIt1 would give, but it is
      // reported here, before any crystal is built.
      Fail(ExitCode::kTooManyBasisSites,
           "# Error: Crystal::MakeIt1, Maximum number of lattice sites reached " +
               std::to_string(kMaxCrystalBasis) + " " + std::to_string(kMaxCrystalBasis) + "\n");
    }
    int index = 0;
    for (const BasisSite& site : layer.Basis) {
      ++index;
      const std::string at = where + ", basis site " + std::to_string(index) + ": ";
      if (site.type < PRIMITIVE || site.type > FACE_CENTERED) {
        Refuse(at + "lattice type " + std::to_string(site.type) + " is outside 1..6");
      }
      if (site.speciesA < 1 || site.speciesA > atoms) {
        Refuse(at + "atom number " + std::to_string(site.speciesA) + " is not defined");
      }
      // The second species may be 0 only when the first atom takes the whole site (share exactly
      // 1.0). A mixed site needs two defined atoms.
      const int lowestB = site.fraction != 1.0 ? 1 : 0;
      if (site.speciesB < lowestB || site.speciesB > atoms) {
        Refuse(at + "atom number " + std::to_string(site.speciesB) + " is not defined");
      }
      // Written as a negated range test so that a NaN share is refused as well.
      if (!(site.fraction >= 0.0 && site.fraction <= 1.0)) {
        std::ostringstream os;
        os << at << "the share " << site.fraction << " of the first atom is outside 0..1";
        Refuse(os.str());
      }
    }
    const Vector& p = layer.LatticeParameter;
    const Vector& a = layer.Angles;
    const std::string problem = Crystal::CellProblem(p.x, p.y, p.z, a.x, a.y, a.z);
    if (!problem.empty()) Refuse(where + ": " + problem);
    // The header check applies only to a layer whose table will be created or read. The path
    // tested is the one Build later uses: the directory, the table name and the binary suffix.
    if (layer.EDTCreate != 0 || densityTables != 0) {
      const std::string path =
          DensityDirectory() + LayerStack::TableName(layer, atomList) + EDT::BinarySuffix();
      if (!EDT::HeaderFits(path, p.x, kIadsPoints, p.y, kIadsPoints, p.z, kIadsPoints)) {
        Refuse(where +
               ": the density table path is too long for the 301-byte table header: " + path);
      }
    }
  }
}

// Reads the radial density of every atom of the layer into its slot.
void ReadRadialTables(const List<Atom>& atoms, const int counts[kMaxAtoms + 1], EDT1D* radial) {
  // Starts at 1 because slot 0 holds no atom. Each atom with a non-zero count is read, even when
  // an earlier layer already read it. The file name carries Z in at least two digits, e.g. Z = 14
  // gives N14.den and Z = 8 gives N08.den.
  for (int k = 1; k <= kMaxAtoms; ++k) {
    if (counts[k] == 0) continue;
    char name[16];
    std::snprintf(name, sizeof name, "N%02i.den", AtomByNumber(atoms, k).Z);
    std::cerr << "# Reading (" << name << ") ";
    radial[k].ReadTable(name, AtomByNumber(atoms, k).Z);
  }
}

}  // namespace

std::string LayerStack::TableName(const Layer& layer, const List<Atom>& atoms) {
  // A given name loses its last character, the trailing blank. A name that is only that blank
  // falls through to the composition name.
  if (!layer.EDTFile.empty()) {
    std::string name = layer.EDTFile.substr(0, layer.EDTFile.size() - 1);
    if (!name.empty()) return name;
  }
  int counts[kMaxAtoms + 1];
  CountAtoms(layer, counts);
  // The counts are divided by their greatest common divisor; gcd(0, n) = n, so absent atoms leave
  // it unchanged. Counts 4 and 2 give 2 and 1, so the name is EDT_, then the first symbol with 2,
  // then the second symbol with no number. Symbols appear in atom-number order.
  int g = 0;
  for (int k = 1; k <= kMaxAtoms; ++k) g = std::gcd(g, counts[k]);
  std::string name = "EDT_";
  for (int k = 1; k <= kMaxAtoms; ++k) {
    if (counts[k] == 0) continue;
    name += AtomByNumber(atoms, k).Symbol;
    if (counts[k] / g >= 2) name += std::to_string(counts[k] / g);
  }
  return name;
}

namespace {

// The binary density tables of the layers after the first, read ahead on up to `threads` - 1
// other threads. A layer whose table an earlier layer also names reads it itself, since the
// earlier one may rebuild it first; so does a layer that makes its table. The threads are
// joined when the reading is destroyed.
class DensityReadAhead {
 public:
  // A layer is read ahead only if it is not the first, its name has not occurred earlier, it does
  // not create its table, and tables are read at all. Each layer gets a future, valid only for the
  // layers read ahead, so futures_ is indexed by layer while promises_ and wanted_ follow the
  // read-ahead layers only.
  DensityReadAhead(List<Layer>& layers, const List<Atom>& atoms, int densityTables, int threads) {
    std::vector<std::string> names;
    for (Layer& layer : layers) {
      const std::string name = LayerStack::TableName(layer, atoms);
      bool first = true;
      for (const std::string& earlier : names) first = first && earlier != name;
      const bool read = !names.empty() && first && layer.EDTCreate == 0 && densityTables != 0;
      names.push_back(name);
      futures_.emplace_back();
      if (!read) continue;
      promises_.emplace_back();
      futures_.back() = promises_.back().get_future();
      wanted_.push_back(name);
    }
    const size_t helpers =
        std::min(wanted_.size(), static_cast<size_t>(threads > 1 ? threads - 1 : 0));
    if (helpers == 0) {
      // Nothing is read ahead: every layer reads its own table.
      for (auto& future : futures_) future = {};
      promises_.clear();
      wanted_.clear();
      return;
    }
    // The helpers are passed to CountThreadsBeside here and withdrawn in the destructor.
    CountThreadsBeside(static_cast<int>(helpers));
    for (size_t h = 0; h < helpers; ++h) {
      // Helper h takes every helpers-th table starting from h: with five tables and two helpers,
      // helper 0 reads 0, 2 and 4 and helper 1 reads 1 and 3. The lambda captures this, which is
      // why the reading can be neither copied nor moved.
      running_.emplace_back([this, h, helpers] {
        for (size_t w = h; w < wanted_.size(); w += helpers) {
          promises_[w].set_value(std::make_unique<EDT::ReadAhead>(wanted_[w]));
        }
      });
    }
  }

  ~DensityReadAhead() {
    // Joins every helper before lowering the count again, so a table that no layer took is still
    // read to the end.
    for (std::jthread& t : running_) t.join();
    CountThreadsBeside(-static_cast<int>(running_.size()));
  }
  DensityReadAhead(const DensityReadAhead&) = delete;
  DensityReadAhead& operator=(const DensityReadAhead&) = delete;

  // What was read for layer `index` (counted from 0), or null when it reads its own table.
  std::unique_ptr<EDT::ReadAhead> Take(size_t index) {
    // get may be called once per future, and it waits until the helper has set the value.
    if (index >= futures_.size() || !futures_[index].valid()) return nullptr;
    return futures_[index].get();
  }

 private:
  std::vector<std::future<std::unique_ptr<EDT::ReadAhead>>> futures_;  // one per layer
  std::vector<std::promise<std::unique_ptr<EDT::ReadAhead>>> promises_;
  std::vector<std::string> wanted_;  // the table names read ahead, in layer order
  std::vector<std::jthread> running_;
};

}  // namespace

void LayerStack::Build(List<Layer>& layers, const RunSetup& setup, int densityTables, int verbose,
                       int threads) {
  // Validation runs first, so a bad layer ends the run before any crystal is made or any table is
  // written.
  Validate(layers, setup.atoms, densityTables);
  // Resets the stack so a repeated Build starts from nothing; the sentinels are replaced by the
  // first layer's range.
  front = 1e10;
  back = -1e10;
  crystals.clear();
  xMin.clear();
  xMax.clear();
  descriptions.clear();
  crystals.reserve(layers.NumberOfElements());
  // The radial density of every atom number met so far, read when a layer's table is made.
  std::vector<EDT1D> radial(kMaxAtoms + 1);
  // Constructed before the loop so that the helper reads overlap the building of the earlier
  // layers; its destructor joins them when Build returns.
  DensityReadAhead ahead(layers, setup.atoms, densityTables, threads);

  int number = 0;
  for (Layer& layer : layers) {
    descriptions.push_back(&layer);
    // Starts with a zero lattice vector. Finish stores the layer's own lattice parameters once the
    // neighbour lists are made.
    Crystal crystal(m, interactionRadius, NullVector, ghiLimit, simultaneousDistance);
    crystal.UseSetup(setup);
    if (layer.XMin < front) front = layer.XMin;
    if (layer.XMax > back) back = layer.XMax;
    for (const BasisSite& site : layer.Basis) {
      crystal.MakeIt1(site.position, site.type, site.speciesA, site.speciesB, site.fraction);
    }
    const Vector& p = layer.LatticeParameter;
    const Vector& a = layer.Angles;
    crystal.MakeCell(p.x, p.y, p.z, a.x, a.y, a.z);

    ++number;
    char picture[32];
    // Pictures are numbered from 1 in two digits, e.g. the third layer writes Layer_03.xyz.
    std::snprintf(picture, sizeof picture, "Layer_%02d.xyz", number);
    if (verbose != 0) {
      PrintLayer(std::cout, layer);
      std::cout << "    Cell volume        = " << crystal.CellVolume() << " A^3"
                << "\n";
      std::cout << "    Mean atomic radius = " << std::sqrt(crystal.MeanRadius2()) << " A"
                << "\n";
      std::cout << "    Theorical density  = " << crystal.TheoreticalDensity() << " at/cm^3"
                << "\n";
      std::cout << "\n";
      crystal.ShowToXMol(picture);
    }
    // The neighbour lists are built in basis order after MakeCell, and Finish then makes the first
    // of them the working environment.
    for (const BasisSite& site : layer.Basis) crystal.MakeNeighbors(site.position);
    crystal.Finish(m, interactionRadius, layer.LatticeParameter, ghiLimit, simultaneousDistance);

    // A table under the name the program gives the composition is the program's own cache; one
    // under a name the user chose may be the user's own table.
    const std::string givenName = TableName(layer, setup.atoms);
    // With EDTFile cleared, TableName gives the composition name, so comparing it with givenName
    // shows whether the table has the program's own name. A user name equal to it counts as
    // program-named. The stored name no longer has its trailing blank.
    layer.EDTFile.clear();
    const bool programNamed = givenName == TableName(layer, setup.atoms);
    layer.EDTFile = givenName;
    int counts[kMaxAtoms + 1];
    CountAtoms(layer, counts);
    if (layer.EDTCreate != 0) {
      ReadRadialTables(setup.atoms, counts, radial.data());
      std::cerr << "# Creating IADS in " << layer.EDTFile << "\n";
      crystal.CreateIADS(layer.EDTFile, radial.data());
    } else if (densityTables != 0) {
      EDT::Expectation expectation;
      expectation.buildInputs = crystal.IadsInputs();
      expectation.programNamed = programNamed;
      expectation.edges[0] = p.x;
      expectation.edges[1] = p.y;
      expectation.edges[2] = p.z;
      // number has already been raised, so number - 1 is this layer's index from 0. A null result
      // makes ReadTable3D read the file itself.
      const std::unique_ptr<EDT::ReadAhead> read = ahead.Take(number - 1);
      // Any non-zero result makes the layer build and write its table instead. When neither
      // EDTCreate nor densityTables is set, no table is read or made.
      if (crystal.Iads().ReadTable3D(layer.EDTFile, 1, expectation, read.get()) != 0) {
        ReadRadialTables(setup.atoms, counts, radial.data());
        std::cerr << "# Creating Isolate Atom Density Superposition in " << layer.EDTFile << "\n";
        crystal.CreateIADS(layer.EDTFile, radial.data());
      }
    }
    crystals.push_back(std::move(crystal));
    xMin.push_back(layer.XMin);
    xMax.push_back(layer.XMax);
  }
  if (verbose != 0) {
    std::cout << "    Front surface at " << front << " A"
              << "\n";
    std::cout << "    Back surface at " << back << " A"
              << "\n";
    std::cout << "\n";
  }
}

int LayerStack::FrontLayer() const {
  // Ties keep the earlier layer because the test is strict; with no layers the result is 0.
  int front = 0;
  for (size_t i = 1; i < xMin.size(); ++i) {
    if (xMin[i] < xMin[static_cast<size_t>(front)]) front = static_cast<int>(i);
  }
  return front;
}

int LayerStack::LayerAt(double depth) const {
  for (size_t i = 0; i < xMin.size(); ++i) {
    // Both ends are open, so a depth exactly at a layer's XMin or XMax is not in that layer.
    if (xMin[i] < depth && depth < xMax[i]) return static_cast<int>(i);
  }
  return -1;
}

int LayerStack::LayerSwitch(const Vector& targetPosition, const Layer& current) const {
  const double depth = targetPosition.x;
  // The target's range is open and the current layer's range is closed. With a current layer of
  // [0, 10], a depth of exactly 10 keeps it, and only a depth beyond 10 looks for another layer.
  if (!(front < depth && depth < back)) return -1;
  if (!(depth < current.XMin || depth > current.XMax)) return -1;
  // A depth inside the target that no open layer range holds ends the run. Examples are a gap
  // between layers, or a boundary shared by two layers other than the current one.
  const int index = LayerAt(depth);
  if (index < 0) {
    std::ostringstream os;
    os << "MAIN: No layers found at " << targetPosition << "\n";
    Fail(ExitCode::kNoLayer, os.str());
  }
  return index;
}
