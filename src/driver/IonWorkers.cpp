#include "driver/IonWorkers.h"

#include <cstring>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/Error.h"
#include "driver/Cluster.h"
#include "driver/CommandLine.h"
#include "driver/Stages.h"
#include "engine/Trajectory.h"

void IonWorkers::Begin(const Simulation& sim, int threads) {
  const auto layer = sim.crystal - sim.stack.crystals.data();
  workers_.clear();
  for (int i = 0; i < threads; ++i)
    workers_.push_back(std::make_unique<Worker>(Worker{sim, {}, {}, {}, {}}));
  for (size_t i = 0; i < workers_.size(); ++i) {
    Simulation& w = workers_[i]->sim;
    // The copy's crystal is its own entry of its own stack, not the original's.
    w.crystal = &w.stack.crystals[static_cast<size_t>(layer)];
    w.target.damage = &workers_[i]->damage;
    w.target.damageEvents = nullptr;
    w.target.nSimSum = 0.0L;
    w.target.simultaneousCount = 0;
    w.rotations = 0;
  }
}

void IonWorkers::FollowShare(int worker, const Tallies& tallies, uint64_t first, int count,
                             TicketSource tickets, int64_t base) {
  Worker& own = *workers_[static_cast<size_t>(worker)];
  Simulation& w = own.sim;
  DamageModel& damage = own.damage;
  std::vector<int>& followed = own.followed;
  // The damage of an ion is charged to grids of the thread's own that start every ion from the
  // depth range the map's per-ion grids had as the batch began.
  damage = tallies.damage;
  damage.ClearIon();
  damage.record = &own.events;
  own.start = damage.S.Range();
  for (;;) {
    const int64_t k = tickets != nullptr ? tickets->NextTicket() - base
                                         : next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= count) break;
    if (k < 0) {
      Fail(ExitCode::kBadInput, "# Error: IonWorkers, a ticket of an earlier batch was drawn\n");
    }
    w.ionsStarted = first + static_cast<uint64_t>(k);
    own.events.clear();
    FollowIon(w, tallies);
    IonRecord& record = records_[static_cast<size_t>(k)];
    std::swap(record.finished, w.finished);
    damage.TakeIon(record.damage, own.start);
    // Copied, not swapped: both lists keep their storage from ion to ion.
    record.events.assign(own.events.begin(), own.events.end());
    followed.push_back(static_cast<int>(k));
    if (signalReady_) {
      ready_[static_cast<size_t>(k)].store(1, std::memory_order_release);
      ready_[static_cast<size_t>(k)].notify_one();
    }
  }
}

void IonWorkers::Launch(const Tallies& tallies, uint64_t first, int count, TicketSource tickets,
                        int64_t base, int used) {
  if (records_.size() < static_cast<size_t>(count)) records_.resize(static_cast<size_t>(count));
  next_.store(0, std::memory_order_relaxed);
  for (auto& w : workers_) w->followed.clear();
  running_.clear();
  CountThreadsBeside(used);
  for (int t = 0; t < used; ++t) {
    running_.emplace_back([this, t, &tallies, first, count, tickets, base] {
      FollowShare(t, tallies, first, count, tickets, base);
    });
  }
}

void IonWorkers::Start(const Tallies& tallies, uint64_t first, int count) {
  if (readyCapacity_ < static_cast<size_t>(count)) {
    readyCapacity_ = static_cast<size_t>(count);
    ready_ = std::make_unique<std::atomic<int>[]>(readyCapacity_);
  }
  for (size_t k = 0; k < static_cast<size_t>(count); ++k) ready_[k].store(0);
  signalReady_ = true;
  Launch(tallies, first, count, nullptr, 0, std::min(Threads(), count));
}

IonRecord& IonWorkers::Wait(int k) {
  ready_[static_cast<size_t>(k)].wait(0, std::memory_order_acquire);
  return records_[static_cast<size_t>(k)];
}

void IonWorkers::Finish() {
  for (std::thread& t : running_) t.join();
  CountThreadsBeside(-static_cast<int>(running_.size()));
  running_.clear();
}

void IonWorkers::Follow(const Tallies& tallies, uint64_t first, int count, TicketSource tickets,
                        int64_t base) {
  signalReady_ = false;
  // Every thread runs when the ions come from a shared counter: each must draw its one ticket
  // beyond the batch for the counts of the processes to stay in step.
  const int used = tickets != nullptr ? Threads() : std::min(Threads(), count);
  if (used > 1) {
    // With several threads the calling thread only waits: a thread that fails ends the process
    // at once, and the calling thread is never the one to run the exit-time clean-up under them.
    Launch(tallies, first, count, tickets, base, used);
    Finish();
    return;
  }
  Launch(tallies, first, count, tickets, base, 0);
  FollowShare(0, tallies, first, count, tickets, base);
}

namespace {

template <typename T>
void Put(std::vector<char>& out, const T* values, size_t n) {
  const char* bytes = reinterpret_cast<const char*>(values);
  out.insert(out.end(), bytes, bytes + n * sizeof(T));
}

template <typename T>
void Take(std::span<const char> in, size_t& at, T* values, size_t n) {
  if (n > (in.size() - at) / sizeof(T)) {
    Fail(ExitCode::kBadInput, "# Error: IonWorkers, an ion record from another process is cut\n");
  }
  // (an empty list may have no storage at all)
  if (n == 0) return;
  std::memcpy(static_cast<void*>(values), in.data() + at, n * sizeof(T));
  at += n * sizeof(T);
}

}  // namespace

namespace {

// The fixed part of an ion's damage record.
struct DamageHead {
  DepthRange start;
  DepthRange end;
  int32_t yMin, yMax, zMin, zMax;
  int32_t usable;
};

[[noreturn]] void CutRecord() {
  Fail(ExitCode::kBadInput, "# Error: IonWorkers, an ion record from another process is cut\n");
}

}  // namespace

void IonWorkers::Pack(std::vector<char>& out) const {
  static_assert(std::is_trivially_copyable_v<Particle> &&
                std::is_trivially_copyable_v<IonDamage::Cell> &&
                std::is_trivially_copyable_v<DamageHead>);
  out.clear();
  const uint64_t threads = workers_.size();
  Put(out, &threads, 1);
  for (const auto& w : workers_) {
    for (const int k : w->followed) {
      const IonRecord& record = records_[static_cast<size_t>(k)];
      const IonDamage& d = record.damage;
      const uint64_t head[3] = {static_cast<uint64_t>(k),
                                static_cast<uint64_t>(record.finished.NumberOfElements()),
                                d.cells.size()};
      Put(out, head, 3);
      for (const Particle& p : record.finished) Put(out, &p, 1);
      const DamageHead dh{d.start, d.end, d.yMin, d.yMax, d.zMin, d.zMax, d.usable ? 1 : 0};
      Put(out, &dh, 1);
      Put(out, d.cells.data(), d.cells.size());
    }
  }
}

int IonWorkers::Unpack(std::span<const char> bytes, int count) {
  if (records_.size() < static_cast<size_t>(count)) records_.resize(static_cast<size_t>(count));
  size_t at = 0;
  uint64_t threads = 0;
  Take(bytes, at, &threads, 1);
  if (threads < 1 || threads > static_cast<uint64_t>(kMaxThreads)) CutRecord();
  while (at < bytes.size()) {
    uint64_t head[3];
    Take(bytes, at, head, 3);
    if (head[0] >= static_cast<uint64_t>(count)) CutRecord();
    IonRecord& record = records_[head[0]];
    record.finished.Clear();
    for (uint64_t i = 0; i < head[1]; ++i) {
      Particle p;
      Take(bytes, at, &p, 1);
      record.finished.Add(p);
    }
    DamageHead dh;
    Take(bytes, at, &dh, 1);
    IonDamage& d = record.damage;
    d.start = dh.start;
    d.end = dh.end;
    d.yMin = dh.yMin;
    d.yMax = dh.yMax;
    d.zMin = dh.zMin;
    d.zMax = dh.zMax;
    d.usable = dh.usable != 0;
    if (head[2] > (bytes.size() - at) / sizeof(IonDamage::Cell)) CutRecord();
    d.cells.resize(head[2]);
    Take(bytes, at, d.cells.data(), d.cells.size());
    record.events.clear();
  }
  return static_cast<int>(threads);
}

void IonWorkers::PackEvents(int from, std::vector<char>& out) const {
  static_assert(std::is_trivially_copyable_v<DamageEvent>);
  out.clear();
  size_t size = 0;
  for (const auto& w : workers_) {
    for (const int k : w->followed) {
      if (k >= from) {
        size += 2 * sizeof(uint64_t) +
                records_[static_cast<size_t>(k)].events.size() * sizeof(DamageEvent);
      }
    }
  }
  out.reserve(size);
  for (const auto& w : workers_) {
    for (const int k : w->followed) {
      if (k < from) continue;
      const std::vector<DamageEvent>& events = records_[static_cast<size_t>(k)].events;
      const uint64_t head[2] = {static_cast<uint64_t>(k), events.size()};
      Put(out, head, 2);
      Put(out, events.data(), events.size());
    }
  }
}

void IonWorkers::UnpackEvents(std::span<const char> bytes, int count) {
  size_t at = 0;
  while (at < bytes.size()) {
    uint64_t head[2];
    Take(bytes, at, head, 2);
    if (head[0] >= static_cast<uint64_t>(count) || head[0] >= records_.size()) CutRecord();
    if (head[1] > (bytes.size() - at) / sizeof(DamageEvent)) CutRecord();
    std::vector<DamageEvent>& events = records_[head[0]].events;
    events.resize(head[1]);
    Take(bytes, at, events.data(), events.size());
  }
}

void IonWorkers::CollectCounters(Simulation& sim, const Cluster& cluster) {
  // Whole counts: their sums do not depend on how the ions were spread over the threads.
  for (auto& worker : workers_) {
    Simulation& w = worker->sim;
    sim.target.nSimSum += w.target.nSimSum;
    sim.target.simultaneousCount += w.target.simultaneousCount;
    sim.rotations += w.rotations;
    w.target.nSimSum = 0.0L;
    w.target.simultaneousCount = 0;
    w.rotations = 0;
  }
  if (cluster.Size() > 1) {
    // Each process counted the steps of its own ions: the set's counts are their sums.
    Target& target = sim.target;
    target.nSimSum = static_cast<long double>(cluster.Sum(static_cast<uint64_t>(target.nSimSum)));
    target.simultaneousCount =
        static_cast<int>(cluster.Sum(static_cast<uint64_t>(target.simultaneousCount)));
    sim.rotations = static_cast<uint32_t>(cluster.Sum(sim.rotations));
  }
}

void FollowAndBook(Run& run, IonWorkers& workers, Tallies& atStart, int count,
                   const std::function<void()>& book) {
  const uint64_t first = run.sim.ionsStarted;
  run.sim.ionsStarted += static_cast<uint64_t>(count);
  const auto take = [&run, &book](IonRecord& record) {
    std::swap(run.sim.finished, record.finished);
    // The ion's cells when the map's per-ion grids start where the thread's did, else its
    // collisions one by one: the same floats either way.
    if (!run.tallies.damage.LoadIon(record.damage)) run.tallies.damage.AddCollisions(record.events);
    book();
  };
  Cluster& cluster = run.Processes();
  const int ranks = cluster.Size();
  if (ranks > 1) {
    // The threads of all processes draw the ions of the batch from one shared counter (a
    // process that meets long ions takes fewer); the records are exchanged so that every
    // process books all of them and keeps the same tallies.
    workers.Follow(run.tallies, first, count, &cluster, run.ticketBase);
    // The bytes of every process, rank after rank, and where each rank's begin (kept from
    // batch to batch, with their storage).
    std::vector<char>& mine = workers.sent;
    std::vector<char>& all = workers.received;
    std::vector<size_t>& at = workers.receivedAt;
    const auto ofRank = [&](int r) {
      return std::span<const char>(all.data() + at[static_cast<size_t>(r)],
                                   at[static_cast<size_t>(r) + 1] - at[static_cast<size_t>(r)]);
    };
    workers.Pack(mine);
    cluster.AllGather(mine, all, at);
    // Every thread of every process drew one ticket beyond the batch; each process's records
    // say how many threads it has.
    int64_t threads = 0;
    for (int r = 0; r < ranks; ++r) {
      threads += r != cluster.Rank() ? workers.Unpack(ofRank(r), count) : workers.Threads();
    }
    run.ticketBase += count + threads;
    // The records carry each ion's damage cell by cell, which the map can take only while its
    // per-ion grids start every ion where the threads' grids started the batch. After the first
    // ion that widened them, the processes exchange the collisions of the rest of the batch.
    // That ion is known from the records, so the exchange is made at once, while the processes
    // are still in step, not where the booking meets the first ion it cannot load (rank 0,
    // which writes files on the way, gets there later than the others).
    const auto exchangeEvents = [&](int from) {
      workers.PackEvents(from, mine);
      cluster.AllGather(mine, all, at);
      for (int r = 0; r < ranks; ++r) {
        if (r != cluster.Rank()) workers.UnpackEvents(ofRank(r), count);
      }
    };
    int eventsFrom = count;
    for (int k = 0; k < count; ++k) {
      const IonDamage& damage = workers.Record(k).damage;
      if (!damage.usable) {
        eventsFrom = k;
        break;
      }
      if (!(damage.end == damage.start)) {
        eventsFrom = k + 1;
        break;
      }
    }
    if (eventsFrom < count) exchangeEvents(eventsFrom);
    for (int k = 0; k < count; ++k) {
      IonRecord& record = workers.Record(k);
      // Should the map refuse an ion before that one, the exchange is made there, at the same
      // ion in every process (the map is the same in all of them).
      if (k < eventsFrom && !run.tallies.damage.CanLoadIon(record.damage)) {
        exchangeEvents(k);
        eventsFrom = k;
      }
      take(record);
    }
    return;
  } else if (workers.Threads() > 1) {
    for (int species = 0; species <= kMaxAtoms; ++species) {
      atStart.histograms[species].CopySplittingFrom(run.tallies.histograms[species]);
    }
    atStart.damage = run.tallies.damage;
    workers.Start(atStart, first, count);
    // The files of the batch before are written while the threads follow this one: they show
    // the tallies as they stood at its end, which nothing has changed yet.
    WritePendingProfiles(run);
    for (int k = 0; k < count; ++k) take(workers.Wait(k));
    workers.Finish();
    return;
  } else {
    workers.Follow(run.tallies, first, count);
  }
  for (int k = 0; k < count; ++k) take(workers.Record(k));
}

int BatchSize(unsigned counter, unsigned implants, int reInterval) {
  unsigned end = counter;
  while (end < implants && end % 100 != 0 &&
         !(reInterval > 0 && end % static_cast<unsigned>(reInterval) == 0)) {
    ++end;
  }
  return static_cast<int>(end - counter + 1);
}
