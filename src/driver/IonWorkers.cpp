#include "driver/IonWorkers.h"

#include <cstring>
#include <limits>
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
  for (int i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    workers_.back()->sim = sim;
  }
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

void IonWorkers::AdoptDamage(Worker& own, const Tallies& tallies) {
  // The damage of an ion is charged to grids of the thread's own that start every ion from the
  // depth range the map's per-ion grids had as the batch began.
  own.damage = tallies.damage;
  own.damage.ClearIon();
  own.damage.record = &own.events;
  own.start = own.damage.S.Range();
}

void IonWorkers::FollowInto(Worker& own, const Tallies& tallies, uint64_t index, IonRecord& record,
                            TallyReads* reads) {
  Simulation& w = own.sim;
  w.ionsStarted = index;
  own.events.clear();
  FollowIon(w, tallies, reads);
  std::swap(record.finished, w.finished);
  own.damage.TakeIon(record.damage, own.start);
  // Copied, not swapped: both lists keep their storage from ion to ion.
  record.events.assign(own.events.begin(), own.events.end());
}

void IonWorkers::FollowShare(int worker, const Tallies& tallies, uint64_t first, int count) {
  Worker& own = *workers_[static_cast<size_t>(worker)];
  AdoptDamage(own, tallies);
  for (;;) {
    const int k = next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= count) break;
    FollowInto(own, tallies, first + static_cast<uint64_t>(k), records_[static_cast<size_t>(k)],
               nullptr);
    own.followed.push_back(k);
  }
}

void IonWorkers::Launch(int used, const std::function<void(int)>& work) {
  for (auto& w : workers_) w->followed.clear();
  running_.clear();
  CountThreadsBeside(used);
  for (int t = 0; t < used; ++t) running_.emplace_back([work, t] { work(t); });
}

void IonWorkers::Join() {
  for (std::thread& t : running_) t.join();
  CountThreadsBeside(-static_cast<int>(running_.size()));
  running_.clear();
}

void IonWorkers::Follow(const Tallies& tallies, uint64_t first, int count) {
  if (records_.size() < static_cast<size_t>(count)) records_.resize(static_cast<size_t>(count));
  next_.store(0, std::memory_order_relaxed);
  const auto work = [&](int t) { FollowShare(t, tallies, first, count); };
  const int used = std::min(Threads(), count);
  if (used > 1) {
    // With several threads the calling thread only waits: a thread that fails ends the process
    // at once, and the calling thread is never the one to run the exit-time clean-up under them.
    Launch(used, work);
    Join();
    return;
  }
  Launch(0, work);
  work(0);
}

void IonWorkers::OpenShared(uint64_t first, std::vector<int> sizes, const SharedCounts& counts,
                            FollowAhead* ahead) {
  pipeFirst_ = first;
  followAhead_ = ahead != nullptr ? ahead : &ownAhead_;
  ticketBase_ = counts.tickets;
  doneBase_ = counts.done;
  batchStart_.assign(1, 0);
  int largest = 0;
  for (const int size : sizes) {
    batchStart_.push_back(batchStart_.back() + size);
    largest = std::max(largest, size);
  }
  for (std::vector<IonRecord>* records : {&records_, &aheadRecords_}) {
    if (records->size() < static_cast<size_t>(largest))
      records->resize(static_cast<size_t>(largest));
  }
  for (auto& w : workers_) {
    w->aheadCount = 0;
    w->held = -1;
  }
}

void IonWorkers::FollowShared(const Tallies& tallies, int batch, Cluster& cluster,
                              int64_t everyone) {
  // The records of the ions followed ahead of this batch become the batch's; the buffer of the
  // batch before (booked by now) takes those of the next.
  if (batch > 0) std::swap(records_, aheadRecords_);
  const auto work = [&](int t) { FollowSharedShare(t, tallies, batch, cluster, everyone); };
  // Every thread runs: each ends the set with a ticket beyond it, and the processes count on
  // that to find where the next set's tickets start.
  if (Threads() > 1) {
    Launch(Threads(), work);
    Join();
    return;
  }
  Launch(0, work);
  work(0);
}

void IonWorkers::FollowSharedShare(int worker, const Tallies& tallies, int batch, Cluster& cluster,
                                   int64_t everyone) {
  Worker& own = *workers_[static_cast<size_t>(worker)];
  AdoptDamage(own, tallies);
  const int last = static_cast<int>(batchStart_.size()) - 2;
  const int64_t begin = batchStart_[static_cast<size_t>(batch)];
  const int64_t end = BatchEnd(batch);
  // Ions up to here may be followed ahead (none in the set's last batch).
  const int64_t aheadEnd = batch < last ? BatchEnd(batch + 1) : end;
  // The shared count of completed ions once every ion of this batch is.
  const int64_t complete = doneBase_ + end;
  const bool wholeBatches = followAhead_->wholeBatches;
  using Count = Cluster::Count;
  int64_t done = 0;  // the counts as last seen
  int64_t arrivals = 0;
  bool arrived = false;
  if (own.aheadCount > 0) {
    for (size_t a = 0; a < own.aheadCount; ++a) {
      const int k = own.ahead[a].k;
      CheckAhead(own, own.ahead[a], tallies, pipeFirst_ + static_cast<uint64_t>(begin + k),
                 records_[static_cast<size_t>(k)]);
      own.followed.push_back(k);
    }
    done = cluster.Add(Count::kDone, static_cast<int64_t>(own.aheadCount));
    own.aheadCount = 0;
  }
  // Whether the thread stops following ions ahead. Once the batch is complete it comes to the
  // exchange, and follows ions of the next batch on only while threads of its own or other
  // processes have not come (a process that books its ions more slowly, as rank 0 that writes
  // the files does), if it knows how many they are.
  const auto stop = [&] {
    if (wholeBatches) return false;
    if (done < complete) done = cluster.Add(Count::kDone, 0);
    if (done < complete) return false;
    arrivals = cluster.Add(Count::kArrived, arrived ? 0 : 1);
    arrived = true;
    return everyone < 0 || arrivals >= everyone;
  };
  for (;;) {
    int64_t i = own.held;
    own.held = -1;
    if (i < 0) i = cluster.NextTicket() - ticketBase_;
    if (i < begin) {
      Fail(ExitCode::kBadInput, "# Error: IonWorkers, a ticket of an earlier batch was drawn\n");
    }
    if (i < end) {
      const int k = static_cast<int>(i - begin);
      FollowInto(own, tallies, pipeFirst_ + static_cast<uint64_t>(i),
                 records_[static_cast<size_t>(k)], nullptr);
      own.followed.push_back(k);
      done = cluster.Add(Count::kDone, 1);
      continue;
    }
    if (i >= aheadEnd || stop()) {
      // Kept for the batch it belongs to. (In the set's last batch every thread draws on to a
      // ticket beyond the set.)
      own.held = i;
      break;
    }
    // Ahead: against this batch's state, logging what the ion read of it.
    const int k = static_cast<int>(i - end);
    FollowOneAhead(own, tallies, batch + 1, k, pipeFirst_ + static_cast<uint64_t>(i),
                   aheadRecords_[static_cast<size_t>(k)]);
  }
  if (!arrived) cluster.Add(Count::kArrived, 1);
}

void IonWorkers::Open(uint64_t first, std::vector<int> sizes, FollowAhead* ahead) {
  pipeFirst_ = first;
  followAhead_ = ahead != nullptr ? ahead : &ownAhead_;
  batchStart_.assign(1, 0);
  int largest = 0;
  for (const int size : sizes) {
    batchStart_.push_back(batchStart_.back() + size);
    largest = std::max(largest, size);
  }
  for (int parity = 0; parity < 2; ++parity) {
    if (pipeRecords_[parity].size() < static_cast<size_t>(largest)) {
      pipeRecords_[parity].resize(static_cast<size_t>(largest));
    }
    pipeReady_[parity] = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(largest));
    for (int k = 0; k < largest; ++k) pipeReady_[parity][static_cast<size_t>(k)].store(0);
    aheadDone_[parity].store(0);
    states_[parity] = nullptr;
  }
  for (auto& w : workers_) {
    w->aheadCount = 0;
    w->at.store(0);
  }
  nextIon_.store(0);
  published_.store(-1);
}

void IonWorkers::Publish(int batch, const Tallies& state) {
  states_[batch % 2] = &state;
  // The records and marks of the batch after it were those of the batch before, booked by now.
  const int batches = static_cast<int>(batchStart_.size()) - 1;
  if (batch + 1 < batches) {
    const int64_t size = BatchEnd(batch + 1) - BatchEnd(batch);
    for (int k = 0; k < size; ++k) ReadyOf(batch + 1, k).store(0, std::memory_order_relaxed);
    aheadDone_[(batch + 1) % 2].store(0, std::memory_order_relaxed);
  }
  published_.store(batch, std::memory_order_release);
  published_.notify_all();
  if (batch == 0) {
    running_.clear();
    CountThreadsBeside(Threads());
    for (int t = 0; t < Threads(); ++t) running_.emplace_back([this, t] { FollowBatches(t); });
  }
}

IonRecord& IonWorkers::Wait(int batch, int k) {
  ReadyOf(batch, k).wait(0, std::memory_order_acquire);
  return RecordOf(batch, k);
}

void IonWorkers::WaitAhead(int batch) {
  const int64_t size = BatchEnd(batch) - BatchEnd(batch - 1);
  std::atomic<int>& done = aheadDone_[batch % 2];
  for (int seen = done.load(std::memory_order_acquire); seen < size;
       seen = done.load(std::memory_order_acquire)) {
    done.wait(seen, std::memory_order_acquire);
  }
}

void IonWorkers::Close() {
  Join();
}

void IonWorkers::MarkReady(int batch, int k) {
  ReadyOf(batch, k).store(1, std::memory_order_release);
  ReadyOf(batch, k).notify_one();
}

void IonWorkers::FollowBatches(int worker) {
  Worker& own = *workers_[static_cast<size_t>(worker)];
  const int last = static_cast<int>(batchStart_.size()) - 2;
  int batch = 0;  // published before the threads start
  own.at.store(0, std::memory_order_relaxed);
  AdoptDamage(own, *states_[0]);
  for (;;) {
    // An ion of this batch, else one of the next.
    const int64_t limit = BatchEnd(batch < last ? batch + 1 : batch);
    int64_t t = nextIon_.load(std::memory_order_relaxed);
    while (t < limit && !nextIon_.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) {
    }
    if (t >= limit) {
      if (batch == last) {
        own.at.store(std::numeric_limits<int>::max(), std::memory_order_release);
        own.at.notify_all();
        break;
      }
      for (int seen = published_.load(std::memory_order_acquire); seen <= batch;
           seen = published_.load(std::memory_order_acquire)) {
        published_.wait(seen, std::memory_order_acquire);
      }
      Advance(own, ++batch);
      continue;
    }
    if (t >= BatchEnd(batch) && published_.load(std::memory_order_acquire) > batch) {
      Advance(own, ++batch);
    }
    const int64_t begin = batchStart_[static_cast<size_t>(batch)];
    if (t < BatchEnd(batch)) {
      const int k = static_cast<int>(t - begin);
      FollowInto(own, *states_[batch % 2], pipeFirst_ + static_cast<uint64_t>(t),
                 RecordOf(batch, k), nullptr);
      MarkReady(batch, k);
      continue;
    }
    // Ahead: against this batch's state, logging what the ion read of it.
    const int k = static_cast<int>(t - BatchEnd(batch));
    FollowOneAhead(own, *states_[batch % 2], batch + 1, k, pipeFirst_ + static_cast<uint64_t>(t),
                   RecordOf(batch + 1, k));
    aheadDone_[(batch + 1) % 2].fetch_add(1, std::memory_order_release);
    aheadDone_[(batch + 1) % 2].notify_all();
  }
}

void IonWorkers::FollowOneAhead(Worker& own, const Tallies& state, int batch, int k, uint64_t index,
                                IonRecord& record) {
  if (own.ahead.size() <= own.aheadCount) own.ahead.emplace_back();
  Ahead& ahead = own.ahead[own.aheadCount++];
  ahead.batch = batch;
  ahead.k = k;
  ahead.reads.Clear();
  Target& target = own.sim.target;
  const long double nSimSum = target.nSimSum;
  const int simultaneous = target.simultaneousCount;
  const uint32_t rotations = own.sim.rotations;
  FollowInto(own, state, index, record, &ahead.reads);
  ahead.nSimSum = target.nSimSum - nSimSum;
  ahead.simultaneousCount = target.simultaneousCount - simultaneous;
  ahead.rotations = own.sim.rotations - rotations;
}

void IonWorkers::CheckAhead(Worker& own, const Ahead& ahead, const Tallies& state, uint64_t index,
                            IonRecord& record) {
  if (ahead.reads.HoldFor(state, own.sim.setup->params)) {
    followAhead_->accepted.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Followed again against this state; the counts of the first pass are taken back (whole
  // numbers: exact).
  followAhead_->rejected.fetch_add(1, std::memory_order_relaxed);
  own.sim.target.nSimSum -= ahead.nSimSum;
  own.sim.target.simultaneousCount -= ahead.simultaneousCount;
  own.sim.rotations -= ahead.rotations;
  FollowInto(own, state, index, record, nullptr);
}

void IonWorkers::Advance(Worker& own, int batch) {
  // The state of the batch before is no longer read by this thread: its buffer may take another.
  own.at.store(batch, std::memory_order_release);
  own.at.notify_all();
  Validate(own, batch);
}

void IonWorkers::WaitLeft(int batch) {
  for (auto& w : workers_) {
    for (int at = w->at.load(std::memory_order_acquire); at <= batch;
         at = w->at.load(std::memory_order_acquire)) {
      w->at.wait(at, std::memory_order_acquire);
    }
  }
}

void IonWorkers::Validate(Worker& own, int batch) {
  const Tallies& state = *states_[batch % 2];
  AdoptDamage(own, state);
  for (size_t i = 0; i < own.aheadCount; ++i) {
    const int k = own.ahead[i].k;
    CheckAhead(own, own.ahead[i], state,
               pipeFirst_ + static_cast<uint64_t>(batchStart_[static_cast<size_t>(batch)] + k),
               RecordOf(batch, k));
    MarkReady(batch, k);
  }
  own.aheadCount = 0;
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

namespace {

void Book(Run& run, IonRecord& record, const std::function<void()>& book) {
  std::swap(run.sim.finished, record.finished);
  // The ion's cells when the map's per-ion grids start where the thread's did, else its
  // collisions one by one: the same floats either way.
  if (!run.tallies.damage.LoadIon(record.damage)) run.tallies.damage.AddCollisions(record.events);
  book();
}

}  // namespace

void FollowAndBook(Run& run, IonWorkers& workers, int count, const std::function<void()>& book) {
  const uint64_t first = run.sim.ionsStarted;
  run.sim.ionsStarted += static_cast<uint64_t>(count);
  workers.Follow(run.tallies, first, count);
  for (int k = 0; k < count; ++k) Book(run, workers.Record(k), book);
}

void FollowAndBookShared(Run& run, IonWorkers& workers, const std::vector<int>& sizes,
                         const std::function<void()>& book, FollowAhead* ahead) {
  if (sizes.empty()) return;
  const uint64_t first = run.sim.ionsStarted;
  int64_t ions = 0;
  for (const int size : sizes) ions += size;
  run.sim.ionsStarted += static_cast<uint64_t>(ions);
  Cluster& cluster = run.Processes();
  const int ranks = cluster.Size();
  SharedCounts& counts = run.shared;
  workers.OpenShared(first, sizes, counts, ahead);
  // The bytes of every process, rank after rank, and where each rank's begin (kept from batch to
  // batch, with their storage).
  std::vector<char>& mine = workers.sent;
  std::vector<char>& all = workers.received;
  std::vector<size_t>& at = workers.receivedAt;
  const auto ofRank = [&](int r) {
    return std::span<const char>(all.data() + at[static_cast<size_t>(r)],
                                 at[static_cast<size_t>(r) + 1] - at[static_cast<size_t>(r)]);
  };
  for (int batch = 0; batch < static_cast<int>(sizes.size()); ++batch) {
    const int count = sizes[static_cast<size_t>(batch)];
    // The run's tallies are the batch's state: nothing changes them until its ions are booked.
    // Every thread of every process comes to each exchange once: the count of those come to this
    // one once all have (known from the first exchange of the run on).
    const int64_t everyone =
        counts.threads > 0 ? (counts.exchanges + batch + 1) * counts.threads : -1;
    workers.FollowShared(run.tallies, batch, cluster, everyone);
    workers.Pack(mine);
    cluster.AllGather(mine, all, at);
    // Each process's records say how many threads it has.
    int64_t threads = 0;
    for (int r = 0; r < ranks; ++r) {
      threads += r != cluster.Rank() ? workers.Unpack(ofRank(r), count) : workers.Threads();
    }
    counts.threads = threads;
    // The records carry each ion's damage cell by cell, which the map can take only while its
    // per-ion grids start every ion where the threads' grids started (an ion followed ahead
    // started from those of the batch before). After the first ion that widened them, the
    // processes exchange the collisions of the rest of the batch. That ion is known from the
    // records, so the exchange is made at once, while the processes are still in step, not
    // where the booking meets the first ion it cannot load (rank 0, which writes files on the
    // way, gets there later than the others).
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
      // ion in every process (the map and the records are the same in all of them).
      if (k < eventsFrom && !run.tallies.damage.CanLoadIon(record.damage)) {
        exchangeEvents(k);
        eventsFrom = k;
      }
      Book(run, record, book);
    }
  }
  // Every thread ended the set holding one ticket beyond it, and came to every exchange.
  counts.tickets += ions + counts.threads;
  counts.done += ions;
  counts.exchanges += static_cast<int64_t>(sizes.size());
}

void FollowAndBookAhead(Run& run, IonWorkers& workers, const std::vector<int>& sizes,
                        const std::function<void()>& book, FollowAhead* ahead) {
  if (sizes.empty()) return;
  const uint64_t first = run.sim.ionsStarted;
  for (const int size : sizes) run.sim.ionsStarted += static_cast<uint64_t>(size);
  workers.Open(first, sizes, ahead);
  // What the threads read of the tallies, by batch parity: a batch's state stays as it is while
  // threads follow the next batch's ions ahead against it.
  const std::unique_ptr<Tallies> states[2] = {std::make_unique<Tallies>(),
                                              std::make_unique<Tallies>()};
  for (int batch = 0; batch < static_cast<int>(sizes.size()); ++batch) {
    if (batch > 0 && ahead != nullptr && ahead->wholeBatches) workers.WaitAhead(batch);
    // No thread reads the state of two batches before any more.
    if (batch > 1) workers.WaitLeft(batch - 2);
    Tallies& state = *states[batch % 2];
    for (int species = 0; species <= kMaxAtoms; ++species) {
      state.histograms[species].CopySplittingFrom(run.tallies.histograms[species]);
    }
    state.damage = run.tallies.damage;
    workers.Publish(batch, state);
    // The files of the batch before are written while the threads follow this one: they show
    // the tallies as they stood at its end, which nothing has changed yet.
    WritePendingProfiles(run);
    for (int k = 0; k < sizes[static_cast<size_t>(batch)]; ++k) {
      Book(run, workers.Wait(batch, k), book);
    }
  }
  workers.Close();
}

int BatchSize(unsigned counter, unsigned implants, int reInterval) {
  unsigned end = counter;
  while (end < implants && end % 100 != 0 &&
         !(reInterval > 0 && end % static_cast<unsigned>(reInterval) == 0)) {
    ++end;
  }
  return static_cast<int>(end - counter + 1);
}
