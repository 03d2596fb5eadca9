// Threads that follow the ions of a batch in the per-ion random stream. Each thread works on its
// own copy of the transport state (random generator, working crystals, collision engine, cascade
// lists) and shares the tables; it reads the run's tallies as they stood at the start of the
// batch and writes nothing shared. What each ion left (its finished particles and its damage)
// is kept per ion, for the driver to book in ion order.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/List.h"
#include "damage/DamageModel.h"
#include "engine/Simulation.h"
#include "engine/Tallies.h"
#include "species/Particle.h"

// What one ion of a batch left.
struct IonRecord {
  List<Particle> finished;          // its particles that ended, in order
  std::vector<DamageEvent> damage;  // its defects, in the order they were made
};

class IonWorkers {
 public:
  // Makes `threads` copies of `sim` as it stands (the implant set's beam, layers and counters
  // cleared); the tables are shared, not copied.
  void Begin(const Simulation& sim, int threads);

  // Follows the ions k = part, part + parts, ... below `count` of the batch whose per-ion stream
  // indexes start at `first`, spread over the threads (one part per process of the run). The
  // result of an ion depends only on its index and on `tallies`, never on the thread or process.
  void Follow(const Tallies& tallies, uint64_t first, int count, int part = 0, int parts = 1);

  // The records of the ions of part `part` as bytes, and the records read back from such bytes.
  std::vector<char> Pack(int count, int part, int parts) const;
  void Unpack(const std::vector<char>& bytes, int count, int part, int parts);

  IonRecord& Record(int k) { return records_[static_cast<size_t>(k)]; }

  // Adds the threads' step counters (atoms per collision, dropped candidates, re-orientations)
  // to `sim` and clears them.
  void CollectCounters(Simulation& sim);

  int Threads() const { return static_cast<int>(workers_.size()); }

 private:
  void FollowShare(int worker, const Tallies& tallies, uint64_t first, int count, int part,
                   int parts);

  std::vector<Simulation> workers_;
  std::vector<std::vector<DamageEvent>> damage_;  // per worker, the ion being followed
  std::vector<IonRecord> records_;
  std::atomic<int> next_{0};  // next ion of the batch to take (shared by the threads)
};

// Ions in the batch that starts with ion number `counter` (1-based in the set) of a set of
// `implants` ions: the batch ends where the run looks back at the ions before (the splitting
// depths rebuilt every `reInterval` ions, the damage map written every 100) or at the set's end.
int BatchSize(unsigned counter, unsigned implants, int reInterval);
