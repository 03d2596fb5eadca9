#include "driver/IonWorkers.h"

#include <cstring>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/Error.h"
#include "driver/Cluster.h"
#include "engine/Trajectory.h"

void IonWorkers::Begin(const Simulation& sim, int threads, const Cluster& cluster) {
  const auto layer = sim.crystal - sim.stack.crystals.data();
  workers_.clear();
  for (int i = 0; i < threads; ++i)
    workers_.push_back(std::make_unique<Worker>(Worker{sim, {}, {}}));
  for (size_t i = 0; i < workers_.size(); ++i) {
    Simulation& w = workers_[i]->sim;
    // The copy's crystal is its own entry of its own stack, not the original's.
    w.crystal = &w.stack.crystals[static_cast<size_t>(layer)];
    w.target.damage = nullptr;
    w.target.damageEvents = &workers_[i]->damage;
    w.target.nSimSum = 0.0L;
    w.target.simultaneousCount = 0;
    w.rotations = 0;
  }
  allThreads_ = static_cast<int64_t>(cluster.Sum(static_cast<uint64_t>(threads)));
}

void IonWorkers::FollowShare(int worker, const Tallies& tallies, uint64_t first, int count,
                             TicketSource tickets, int64_t base) {
  Worker& own = *workers_[static_cast<size_t>(worker)];
  Simulation& w = own.sim;
  std::vector<DamageEvent>& damage = own.damage;
  std::vector<int>& followed = own.followed;
  for (;;) {
    const int64_t k = tickets != nullptr ? tickets->NextTicket() - base
                                         : next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= count) break;
    if (k < 0) {
      Fail(ExitCode::kBadInput, "# Error: IonWorkers, a ticket of an earlier batch was drawn\n");
    }
    w.ionsStarted = first + static_cast<uint64_t>(k);
    damage.clear();
    FollowIon(w, tallies);
    IonRecord& record = records_[static_cast<size_t>(k)];
    std::swap(record.finished, w.finished);
    std::swap(record.damage, damage);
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
void Take(const std::vector<char>& in, size_t& at, T* values, size_t n) {
  if (n > (in.size() - at) / sizeof(T)) {
    Fail(ExitCode::kBadInput, "# Error: IonWorkers, an ion record from another process is cut\n");
  }
  std::memcpy(static_cast<void*>(values), in.data() + at, n * sizeof(T));
  at += n * sizeof(T);
}

}  // namespace

std::vector<char> IonWorkers::Pack() const {
  static_assert(std::is_trivially_copyable_v<Particle> &&
                std::is_trivially_copyable_v<DamageEvent>);
  std::vector<char> out;
  for (const auto& w : workers_) {
    for (const int k : w->followed) {
      const IonRecord& record = records_[static_cast<size_t>(k)];
      const uint64_t head[3] = {static_cast<uint64_t>(k),
                                static_cast<uint64_t>(record.finished.NumberOfElements()),
                                record.damage.size()};
      Put(out, head, 3);
      for (const Particle& p : record.finished) Put(out, &p, 1);
      Put(out, record.damage.data(), record.damage.size());
    }
  }
  return out;
}

void IonWorkers::Unpack(const std::vector<char>& bytes, int count) {
  if (records_.size() < static_cast<size_t>(count)) records_.resize(static_cast<size_t>(count));
  size_t at = 0;
  while (at < bytes.size()) {
    uint64_t head[3];
    Take(bytes, at, head, 3);
    if (head[0] >= static_cast<uint64_t>(count)) {
      Fail(ExitCode::kBadInput, "# Error: IonWorkers, an ion record from another process is cut\n");
    }
    IonRecord& record = records_[head[0]];
    record.finished.Clear();
    for (uint64_t i = 0; i < head[1]; ++i) {
      Particle p;
      Take(bytes, at, &p, 1);
      record.finished.Add(p);
    }
    if (head[2] > (bytes.size() - at) / sizeof(DamageEvent)) {
      Fail(ExitCode::kBadInput, "# Error: IonWorkers, an ion record from another process is cut\n");
    }
    record.damage.resize(head[2]);
    Take(bytes, at, record.damage.data(), record.damage.size());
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
    run.tallies.damage.AddCollisions(record.damage);
    book();
  };
  Cluster& cluster = run.Processes();
  const int ranks = cluster.Size();
  if (ranks > 1) {
    // The threads of all processes draw the ions of the batch from one shared counter (a
    // process that meets long ions takes fewer); the records are exchanged so that every
    // process books all of them and keeps the same tallies.
    workers.Follow(run.tallies, first, count, &cluster, run.ticketBase);
    // Every thread of every process drew one ticket beyond the batch.
    run.ticketBase += count + workers.AllThreads();
    const auto all = cluster.AllGather(workers.Pack());
    for (int r = 0; r < ranks; ++r) {
      if (r != cluster.Rank()) workers.Unpack(all[static_cast<size_t>(r)], count);
    }
  } else if (workers.Threads() > 1) {
    for (int species = 0; species <= kMaxAtoms; ++species) {
      atStart.histograms[species].CopySplittingFrom(run.tallies.histograms[species]);
    }
    atStart.damage = run.tallies.damage;
    workers.Start(atStart, first, count);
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
