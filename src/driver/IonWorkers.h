// Threads that follow the ions of a batch in the per-ion random stream. Each thread works on its
// own copy of the transport state (random generator, working crystals, collision engine, cascade
// lists) and shares the tables; it reads the run's tallies as they stood at the start of the
// batch (or of the batch before, for an ion followed ahead and checked later) and writes nothing
// shared. What each ion left (its finished particles and its damage) is kept per ion, for the
// driver to book in ion order.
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
#include "engine/Trajectory.h"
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

// How threads (of one process, or of the processes of an MPI run) follow ahead into the next
// batch, and what came of it (in this process).
struct FollowAhead {
  // Tests: every ion of a batch after the first is followed ahead (against the state of the batch
  // before), as if the booking were slow, before the batch's own state is published (under
  // mpirun: before the exchange of the batch before).
  bool wholeBatches = false;
  // Ions followed ahead whose logged decisions held against their batch's state, and those
  // followed again.
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> rejected{0};
};

class IonWorkers {
 public:
  // Makes `threads` copies of `sim` as it stands (the implant set's beam, layers and counters
  // cleared); the tables are shared, not copied. Under mpirun every process calls it, with no
  // exchange: a process that sets up after rank 0 joins the first batch when it is ready, while
  // rank 0 already follows ions (the records of a batch say how many threads each process has).
  void Begin(const Simulation& sim, int threads);

  // Follows the ions of the batch of `count` ions whose per-ion stream indexes start at `first`,
  // spread over the threads. The result of an ion depends only on its index and on `tallies`,
  // never on the thread that followed it.
  void Follow(const Tallies& tallies, uint64_t first, int count);

  // Under mpirun: the batches of an implant set, whose ions every thread of every process draws
  // from the counter all processes share (Cluster::NextTicket; `counts` says where the set
  // starts on the shared counts and how many threads all processes have). A thread that finds
  // no ion of its batch left takes ions of the next batch while the batch is not complete, or
  // while other threads have not yet come to the exchange (Cluster::Count), and follows them
  // against its batch's state, logging every decision that read it; in the next batch it checks
  // the log against that batch's state and follows again the ions whose decisions would have
  // come out otherwise. A ticket it cannot follow yet (two batches on, or beyond the set) it
  // keeps for a later batch; at the set's end every thread of every process keeps one beyond
  // it. The caller, for each batch in turn: FollowShared with the batch's state (the run's
  // tallies) and the count of threads come to the exchange once all have (-1 if not known: the
  // threads then come as soon as the batch is complete), then exchanges and books its records
  // (Record, Pack, Unpack).
  void OpenShared(uint64_t first, std::vector<int> sizes, const SharedCounts& counts,
                  FollowAhead* ahead);
  void FollowShared(const Tallies& tallies, int batch, Cluster& cluster, int64_t everyone);

  // One process with several threads: the batches of an implant set, one after the other.
  // The threads start when the first batch's state is published and stay until the set's last
  // ion. A thread that finds no ion left in its batch takes ions of the next batch and follows
  // them against its batch's state, logging every decision that read it; once the next batch's
  // state is published it checks its logs against that state and follows again the ions whose
  // decisions would have come out otherwise. The caller, in turn for each batch b: builds its
  // state in one of two buffers taken by turns (after WaitLeft(b - 2): no thread reads the
  // buffer's earlier state any more), publishes it, and takes the records in ion order with
  // Wait, which returns once ion k's record is final. `sizes` are the batches' ion counts; the
  // first batch's ions have the per-ion stream indexes from `first` on.
  void Open(uint64_t first, std::vector<int> sizes, FollowAhead* ahead);
  void Publish(int batch, const Tallies& state);
  IonRecord& Wait(int batch, int k);
  // Tests: waits until every ion of `batch` (> 0) has been followed ahead.
  void WaitAhead(int batch);
  // Waits until no thread reads the state of `batch` any more (its buffer may then be rebuilt).
  void WaitLeft(int batch);
  // Joins the threads after the last batch.
  void Close();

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
  // Starts `used` threads, each running `work` with its number.
  void Launch(int used, const std::function<void(int)>& work);
  void Join();
  void FollowShare(int worker, const Tallies& tallies, uint64_t first, int count);
  // One thread's part of a batch shared among processes (see OpenShared).
  void FollowSharedShare(int worker, const Tallies& tallies, int batch, Cluster& cluster,
                         int64_t everyone);

  // An ion followed ahead of its batch's state: where it is, its log and its counters' part.
  struct Ahead {
    int batch = 0;
    int k = 0;
    TallyReads reads;
    long double nSimSum = 0.0L;
    int simultaneousCount = 0;
    uint32_t rotations = 0;
  };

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
    std::vector<Ahead> ahead;         // ions followed ahead, the first `aheadCount` in use
    size_t aheadCount = 0;
    // Under mpirun: a ticket drawn for a later batch (its ion in the set), else -1.
    int64_t held = -1;
    // The batch whose state it reads (and the one after, for ions followed ahead); no longer any
    // before it. The largest int once it is done with the set.
    std::atomic<int> at{0};
  };

  // Starts a thread's per-ion damage grids from the map of `tallies`.
  static void AdoptDamage(Worker& own, const Tallies& tallies);
  // Follows ion `index` of the stream into `record` (with `reads`, logging what it read).
  static void FollowInto(Worker& own, const Tallies& tallies, uint64_t index, IonRecord& record,
                         TallyReads* reads);

  // The batches of the set and their state (see Open).
  int64_t BatchEnd(int batch) const { return batchStart_[static_cast<size_t>(batch) + 1]; }
  IonRecord& RecordOf(int batch, int k) {
    return pipeRecords_[static_cast<size_t>(batch % 2)][static_cast<size_t>(k)];
  }
  std::atomic<int>& ReadyOf(int batch, int k) {
    return pipeReady_[static_cast<size_t>(batch % 2)][static_cast<size_t>(k)];
  }
  void MarkReady(int batch, int k);
  // A thread's work from the first batch to the last; its checks of the ions it followed ahead
  // once `batch`'s state is published.
  void FollowBatches(int worker);
  void Validate(Worker& own, int batch);
  // Follows ion k of `batch` (stream index `index`) ahead against `state` into `record`, logging
  // what it read; and checks such an ion against its batch's `state`, following it again when a
  // logged decision comes out otherwise.
  void FollowOneAhead(Worker& own, const Tallies& state, int batch, int k, uint64_t index,
                      IonRecord& record);
  void CheckAhead(Worker& own, const Ahead& ahead, const Tallies& state, uint64_t index,
                  IonRecord& record);
  // Moves a thread on to `batch` (its state published): it then checks its ions followed ahead.
  void Advance(Worker& own, int batch);
  uint64_t pipeFirst_ = 0;
  std::vector<int64_t> batchStart_;  // per batch, its first ion (from 0 in the set); then the end
  std::vector<IonRecord> pipeRecords_[2];  // by batch parity
  std::unique_ptr<std::atomic<int>[]> pipeReady_[2];
  std::atomic<int> aheadDone_[2];  // ions of the batch followed ahead, by parity
  const Tallies* states_[2] = {nullptr, nullptr};
  std::atomic<int> published_{-1};   // the last batch whose state is published
  std::atomic<int64_t> nextIon_{0};  // the next ion of the set to take
  FollowAhead* followAhead_ = nullptr;
  FollowAhead ownAhead_;

  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<IonRecord> records_;
  // Under mpirun: the records of the ions of the next batch followed ahead, and where the set
  // starts on the shared counts.
  std::vector<IonRecord> aheadRecords_;
  int64_t ticketBase_ = 0;
  int64_t doneBase_ = 0;
  std::atomic<int> next_{0};  // next ion of the batch to take (shared by the threads)
  std::vector<std::thread> running_;
};

// Follows the `count` ions of a batch of the run's per-ion stream on `workers` (one process) and
// books each in ion order with `book`, after its end points are in `run.sim.finished` and its
// damage is in the map.
void FollowAndBook(Run& run, IonWorkers& workers, int count, const std::function<void()>& book);

// The same for the batches of `sizes` (a whole implant set) under mpirun: the processes share
// out the ions of each batch (and follow ahead into the next) and exchange their records, so
// that every process books all of them in ion order and keeps the same tallies.
void FollowAndBookShared(Run& run, IonWorkers& workers, const std::vector<int>& sizes,
                         const std::function<void()>& book, FollowAhead* ahead);

// The same for the batches of `sizes` (a whole implant set) with several threads of one process:
// they follow each batch reading a copy of what they need of the tallies as they stood at its
// start (and follow ahead into the next), while the calling thread books the ions as they come.
void FollowAndBookAhead(Run& run, IonWorkers& workers, const std::vector<int>& sizes,
                        const std::function<void()>& book, FollowAhead* ahead);

// Ions in the batch that starts with ion number `counter` (1-based in the set) of a set of
// `implants` ions: the batch ends where the run looks back at the ions before (the splitting
// depths rebuilt every `reInterval` ions, the damage map written every 100) or at the set's end.
int BatchSize(unsigned counter, unsigned implants, int reInterval);
