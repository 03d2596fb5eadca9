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

  // Hands out the ions of a batch across processes: returns the next ticket of a counter shared
  // by all processes (tickets are whole numbers counted from 0 over the run).
  using TicketSource = int64_t (*)();

  // Follows ions of the batch of `count` ions whose per-ion stream indexes start at `first`,
  // spread over the threads: every ion when `tickets` is null; otherwise the ions k = ticket -
  // `base` that this process's threads draw from the shared counter (every thread draws until
  // it gets a ticket beyond the batch: one such ticket per thread). The result of an ion depends
  // only on its index and on `tallies`, never on the thread or process that followed it.
  void Follow(const Tallies& tallies, uint64_t first, int count, TicketSource tickets = nullptr,
              int64_t base = 0);

  // The records of the ions this process followed in the last batch, as bytes; and records of
  // other processes read back from such bytes.
  std::vector<char> Pack() const;
  void Unpack(const std::vector<char>& bytes, int count);

  IonRecord& Record(int k) { return records_[static_cast<size_t>(k)]; }

  // Adds the threads' step counters (atoms per collision, dropped candidates, re-orientations)
  // to `sim` and clears them.
  void CollectCounters(Simulation& sim);

  int Threads() const { return static_cast<int>(workers_.size()); }

 private:
  void FollowShare(int worker, const Tallies& tallies, uint64_t first, int count,
                   TicketSource tickets, int64_t base);

  std::vector<Simulation> workers_;
  std::vector<std::vector<DamageEvent>> damage_;  // per worker, the ion being followed
  std::vector<IonRecord> records_;
  std::vector<std::vector<int>> followed_;  // per worker, the ions it followed in the batch
  std::atomic<int> next_{0};                // next ion of the batch to take (shared by the threads)
};

// Ions in the batch that starts with ion number `counter` (1-based in the set) of a set of
// `implants` ions: the batch ends where the run looks back at the ions before (the splitting
// depths rebuilt every `reInterval` ions, the damage map written every 100) or at the set's end.
int BatchSize(unsigned counter, unsigned implants, int reInterval);
