// Accumulated three-dimensional damage: every collision adds defects near the struck atom
// (modified Kinchin-Pease estimate reduced by recombination), every ion's damage is merged into
// the accumulated map over the implantation window, and the map saturates at the amorphization
// density. The trajectory asks for the amorphized share to re-orient the lattice at random.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Vector.h"
#include "damage/DamageGrid.h"

// One target atom's share of a collision, as AddCollision takes it: recorded by a thread that
// follows an ion apart from the map and charged to the map later, in ion order.
struct DamageEvent {
  Vector p;
  double d = 0.0;
  double w = 0.0;
  char kind = 'I';
};

// The damage one ion left in the per-ion grids, as the cells it changed: what a thread that follows
// the ion on grids of its own hands to the map, a small fraction of the size of the ion's
// collisions. The map can take it only into per-ion grids that start from the depth range
// `start`, as the thread's did; there it leaves the very floats the collisions would have.
struct IonDamage {
  struct Cell {
    int32_t index = 0;      // DamageGrid::Index of the cell
    float survival = 1.0f;  // S
    float created = 0.0f;   // N
  };
  DepthRange start;  // of the per-ion grids when the ion began
  DepthRange end;    // and when it ended (a collision deeper than the range widens it)
  // Lateral cells its collisions reached (empty while min > max).
  int yMin = kDamageNy;
  int yMax = 0;
  int zMin = kDamageNz;
  int zMax = 0;
  bool usable = true;       // false when the ion's grids disagreed on their range
  std::vector<Cell> cells;  // the cells that differ from the background
};

class DamageModel {
 public:
  DamageModel();

  // Start of implant set `setIndex` (counted from 0). `dose` is not used; `Na` is in atoms/Å³;
  // `previousDamageFile` is the bracketed text with its trailing blank (empty: none).
  void Initialize(double dose, double area, int level, double Rf, double KP, double NaPerA3,
                  double cutOff, double Ed, double winA, double winB, int setIndex,
                  const std::string& previousDamageFile);

  // One target atom taking part in a collision at target-frame position p: d is the deposited
  // energy (eV, already multiplied by the weight), kind 'B' for an atom that left its site, 'I'
  // for one that stayed; w is the statistical weight.
  void AddCollision(const Vector& p, double d, char kind, double w);
  // The same for recorded collisions, in their order.
  void AddCollisions(const std::vector<DamageEvent>& events);
  // When set, every collision charged is also recorded here (a thread that follows ions apart
  // from the map keeps them in case the compact record cannot be merged).
  std::vector<DamageEvent>* record = nullptr;

  // A thread's own model at the end of an ion: moves the per-ion grids' content into `out`,
  // clears them and gives them back the depth range `start` they had when the ion began.
  void TakeIon(IonDamage& out, const DepthRange& start);
  // Loads an ion taken by TakeIon into the per-ion grids, as its collisions would have left them,
  // ready for EndIon. Refused (false, nothing changed) unless the per-ion grids are clear and
  // cover the range the ion began with: its collisions must be charged then.
  bool LoadIon(const IonDamage& ion);
  bool CanLoadIon(const IonDamage& ion) const;
  // Clears the per-ion grids (keeps their depth range) and forgets the collisions since EndIon.
  void ClearIon();

  // End of one ion that entered at lateral coordinates (y0, z0): merges its damage into the
  // accumulated map and rewrites the damage file every 100 ions (when `writesFile`).
  void EndIon(double y0, double z0);
  // Cleared in the processes of an MPI run other than the one that writes the results: they keep
  // the map only for the ions to read.
  bool writesFile = true;

  // Accumulated defect density at p over the amorphization density; -1 in front of the surface
  // (so that a test "fraction > u" with u in [0, 1) fails) and 0 beyond the depth of the map.
  double Fraction(const Vector& p) const;

  // Writes the accumulated map to "<folder>/Target.damage3D.bin" (binary, little-endian).
  void WriteFile() const;
  // The result folder the map is written into.
  std::string folder;

  // Loads the accumulated map from a text damage file (five numbers per cell) and takes its
  // geometry from the last cell. Malformed files are refused before the map is touched.
  void ReadPreviousFile(const std::string& name);

  // Model state (public so that the run summary and tests can inspect it).
  double alpha = 0.0;  // loss coefficient, 1/(eV/Å)
  double beta = 0.0;   // defect yield, defects/Å³ per (eV/Å)
  DamageGrid G;        // accumulated defect density, 1/Å³
  DamageGrid S;        // share of the earlier damage that survives the current ion
  DamageGrid N;        // defect density created by the current ion, 1/Å³
  double area = 0.0;   // implantation area, Å²
  double winY = 0.0;   // window widths, Å
  double winZ = 0.0;
  // Lateral cells reached by any collision so far (empty while min > max); they only widen.
  int touchedYMin = kDamageNy;
  int touchedYMax = 0;
  int touchedZMin = kDamageNz;
  int touchedZMax = 0;
  double cutOffEnergy = 0.0;
  double displacementEnergy = 0.0;  // Ed, eV
  double recombinationFactor = 0.0;
  double kinchinPeaseConstant = 0.0;
  double amorphizationDensity = 0.0;  // Na, atoms/Å³
  int levelOfSimulation = 1;
  int ionCounter = 0;

 private:
  // Merges the per-ion grids into the map over every cell of the lateral ranges touched so far.
  void MergeWholeRange(const int* shiftsY, int countY, const int* shiftsZ, int countZ);
  // The same over the lateral columns the current ion reached.
  void MergeIonColumns(const int* shiftsY, int countY, const int* shiftsZ, int countZ);
  void MarkColumn(int m);
  void MarkCell(int c) {
    if (cellMarked_[static_cast<size_t>(c)] != 0) return;
    cellMarked_[static_cast<size_t>(c)] = 1;
    ionCells_.push_back(c);
  }
  void ClearIonColumns();
  // Unmarks the ion's columns and empties its extent (the cells are left as they are).
  void ForgetIonExtent();

  double inverseNa_ = 0.0;
  // Lateral columns (iy * 21 + iz) where the current ion has charged a collision, each once.
  std::vector<int> ionColumns_;
  std::vector<unsigned char> columnMarked_ = std::vector<unsigned char>(kDamageColumns, 0);
  // Lateral cells the current ion reached.
  int ionYMin_ = kDamageNy;
  int ionYMax_ = 0;
  int ionZMin_ = kDamageNz;
  int ionZMax_ = 0;
  // Depth cells of the per-ion grids that may differ from the background (a widening rebins the
  // columns over every depth).
  int ionXMin_ = kDamageNx;
  int ionXMax_ = -1;
  // Cells (DamageGrid::Index) of the per-ion grids where the current ion charged a collision,
  // each once: while no widening has moved the ion's content between depth cells
  // (`ionCellsComplete_`), every cell of S or N that differs from its background is among them,
  // and the end of the ion visits them instead of whole columns.
  std::vector<int> ionCells_;
  std::vector<unsigned char> cellMarked_ = std::vector<unsigned char>(kDamageCells, 0);
  bool ionCellsComplete_ = true;
  // A widening rebins whole columns: the listed cells no longer cover what differs.
  void SpanAllDepths() {
    ionXMin_ = 0;
    ionXMax_ = kDamageNx - 1;
    ionCellsComplete_ = false;
  }
  void SpanDepth(int x) {
    ionXMin_ = std::min(ionXMin_, x);
    ionXMax_ = std::max(ionXMax_, x);
  }
  // The map may hold a negative zero, which the merge over the whole range turns into +0 (x·1+0)
  // where the merge over the ion's columns would leave it: the whole range is merged then.
  bool negativeZeroInMap_ = false;
  bool loadedMap_ = false;  // G was loaded from a previous damage file and keeps its geometry
};
