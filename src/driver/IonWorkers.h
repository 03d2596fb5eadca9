// Threads that follow the ions of a batch in the per-ion random stream. Each thread works on its
// own copy of the transport state (random generator, working crystals, collision engine, cascade
// lists) and shares the tables; it reads the run's tallies as they stood at the start of the
// batch and writes nothing shared. What each ion left (its finished particles and its damage)
// is kept per ion, for the driver to book in ion order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "base/List.h"
#include "damage/DamageModel.h"
#include "driver/Cluster.h"
#include "driver/Run.h"
#include "engine/Simulation.h"
#include "engine/Tallies.h"
#include "species/Particle.h"

// What one ion of a batch left.
struct IonRecord {
  List<Particle> finished;  // its particles that ended, in order
  IonDamage damage;         // its damage, cell by cell
  // Its collisions' defects in the order they were made, for the map to charge one by one when
  // the cells cannot be merged (an ion before it in the batch widened the per-ion grids). A
  // record from another process arrives without them until they are asked for.
  std::vector<DamageEvent> events;
};

class IonWorkers {
 public:
  // Makes `threads` copies of `sim` as it stands (the implant set's beam, layers and counters
  // cleared); the tables are shared, not copied. Under mpirun every process calls it, with no
  // exchange: a process that sets up after rank 0 joins the first batch when it is ready, while
  // rank 0 already follows ions (the records of a batch say how many threads each process has).
  void Begin(const Simulation& sim, int threads);

  // Hands out the ions of a batch across processes: the counter shared by all processes
  // (Cluster::NextTicket; tickets are whole numbers counted from 0 over the run).
  using TicketSource = Cluster*;

  // Follows ions of the batch of `count` ions whose per-ion stream indexes start at `first`,
  // spread over the threads: every ion when `tickets` is null; otherwise the ions k = ticket -
  // `base` that this process's threads draw from the shared counter (every thread draws until
  // it gets a ticket beyond the batch: one such ticket per thread). The result of an ion depends
  // only on its index and on `tallies`, never on the thread or process that followed it.
  void Follow(const Tallies& tallies, uint64_t first, int count, TicketSource tickets = nullptr,
              int64_t base = 0);

  // The same without waiting (one process only): the threads start on the batch and the caller
  // takes the records in ion order with Wait, which returns as soon as ion k is done, then ends
  // the batch with Finish. `tallies` must not change until Finish.
  void Start(const Tallies& tallies, uint64_t first, int count);
  IonRecord& Wait(int k);
  void Finish();

  // The records of the ions this process followed in the last batch, as bytes (without the
  // collisions), after the number of its threads, into `out` (its storage is kept); and records
  // of other processes read back from such bytes (returns the number of threads of the process
  // that packed them).
  void Pack(std::vector<char>& out) const;
  int Unpack(std::span<const char> bytes, int count);
  // The same for the collisions of the ions from `from` on.
  void PackEvents(int from, std::vector<char>& out) const;
  void UnpackEvents(std::span<const char> bytes, int count);

  IonRecord& Record(int k) { return records_[static_cast<size_t>(k)]; }

  // Under mpirun: the bytes this process sends and those it receives from all (the records of
  // a batch, then the collisions), kept from batch to batch with their storage.
  std::vector<char> sent;
  std::vector<char> received;
  std::vector<size_t> receivedAt;

  // Adds the threads' step counters (atoms per collision, dropped candidates, re-orientations)
  // to `sim` and clears them; under mpirun `sim` then holds the sums over all processes.
  void CollectCounters(Simulation& sim, const Cluster& cluster);

  int Threads() const { return static_cast<int>(workers_.size()); }

 private:
  // Readies the records for a batch and starts `used` threads on it.
  void Launch(const Tallies& tallies, uint64_t first, int count, TicketSource tickets, int64_t base,
              int used);
  void FollowShare(int worker, const Tallies& tallies, uint64_t first, int count,
                   TicketSource tickets, int64_t base);

  // What one thread writes while it follows ions, on cache lines of its own (the end pointer of
  // the damage list changes at every collision).
  struct alignas(64) Worker {
    Simulation sim;
    // Its own per-ion damage grids (the map's copy as the batch began; the map itself is read
    // from the tallies) and the depth range they had then.
    DamageModel damage;
    DepthRange start;
    std::vector<DamageEvent> events;  // of the ion being followed
    std::vector<int> followed;        // the ions it followed in the batch
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<IonRecord> records_;
  std::atomic<int> next_{0};  // next ion of the batch to take (shared by the threads)
  std::unique_ptr<std::atomic<int>[]> ready_;  // per ion of the batch: its record is complete
  size_t readyCapacity_ = 0;
  bool signalReady_ = false;  // the batch was started with Start: mark every ion when done
  std::vector<std::thread> running_;
};

// Follows the `count` ions of a batch of the run's per-ion stream on `workers` and books each in
// ion order with `book`, after its end points are in `run.sim.finished` and its damage is in the
// map. With several threads of one process they follow the batch reading `atStart`, a copy of
// what they need of the tallies as they stood at the batch's start, while the calling thread
// books the ions as they come in. Under mpirun the processes share out the batch and exchange
// their records first.
void FollowAndBook(Run& run, IonWorkers& workers, Tallies& atStart, int count,
                   const std::function<void()>& book);

// Ions in the batch that starts with ion number `counter` (1-based in the set) of a set of
// `implants` ions: the batch ends where the run looks back at the ions before (the splitting
// depths rebuilt every `reInterval` ions, the damage map written every 100) or at the set's end.
int BatchSize(unsigned counter, unsigned implants, int reInterval);
