#include "driver/IonWorkers.h"

#include <cstring>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/Error.h"
#include "engine/Trajectory.h"

void IonWorkers::Begin(const Simulation& sim, int threads) {
  const auto layer = sim.crystal - sim.stack.crystals.data();
  workers_.assign(static_cast<size_t>(threads), sim);
  damage_.assign(static_cast<size_t>(threads), {});
  for (size_t i = 0; i < workers_.size(); ++i) {
    Simulation& w = workers_[i];
    // The copy's crystal is its own entry of its own stack, not the original's.
    w.crystal = &w.stack.crystals[static_cast<size_t>(layer)];
    w.target.damage = nullptr;
    w.target.damageEvents = &damage_[i];
    w.target.nSimSum = 0.0L;
    w.target.simultaneousCount = 0;
    w.rotations = 0;
  }
}

void IonWorkers::FollowShare(int worker, const Tallies& tallies, uint64_t first, int count,
                             int part, int parts) {
  Simulation& w = workers_[static_cast<size_t>(worker)];
  std::vector<DamageEvent>& damage = damage_[static_cast<size_t>(worker)];
  for (;;) {
    const int k = part + parts * next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= count) break;
    w.ionsStarted = first + static_cast<uint64_t>(k);
    damage.clear();
    FollowIon(w, tallies);
    IonRecord& record = records_[static_cast<size_t>(k)];
    std::swap(record.finished, w.finished);
    std::swap(record.damage, damage);
  }
}

void IonWorkers::Follow(const Tallies& tallies, uint64_t first, int count, int part, int parts) {
  if (records_.size() < static_cast<size_t>(count)) records_.resize(static_cast<size_t>(count));
  next_.store(0, std::memory_order_relaxed);
  const int mine = count > part ? (count - part + parts - 1) / parts : 0;
  const int used = std::min(Threads(), mine);
  if (used <= 1) {
    FollowShare(0, tallies, first, count, part, parts);
    return;
  }
  // With several threads the calling thread only waits: a thread that fails ends the process
  // at once, and the calling thread is never the one to run the exit-time clean-up under them.
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(used));
  for (int t = 0; t < used; ++t) {
    threads.emplace_back([this, t, &tallies, first, count, part, parts] {
      FollowShare(t, tallies, first, count, part, parts);
    });
  }
  for (std::thread& t : threads) t.join();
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

std::vector<char> IonWorkers::Pack(int count, int part, int parts) const {
  static_assert(std::is_trivially_copyable_v<Particle> &&
                std::is_trivially_copyable_v<DamageEvent>);
  std::vector<char> out;
  for (int k = part; k < count; k += parts) {
    const IonRecord& record = records_[static_cast<size_t>(k)];
    const uint64_t sizes[2] = {static_cast<uint64_t>(record.finished.NumberOfElements()),
                               record.damage.size()};
    Put(out, sizes, 2);
    for (const Particle& p : record.finished) Put(out, &p, 1);
    Put(out, record.damage.data(), record.damage.size());
  }
  return out;
}

void IonWorkers::Unpack(const std::vector<char>& bytes, int count, int part, int parts) {
  if (records_.size() < static_cast<size_t>(count)) records_.resize(static_cast<size_t>(count));
  size_t at = 0;
  for (int k = part; k < count; k += parts) {
    IonRecord& record = records_[static_cast<size_t>(k)];
    uint64_t sizes[2];
    Take(bytes, at, sizes, 2);
    record.finished.Clear();
    for (uint64_t i = 0; i < sizes[0]; ++i) {
      Particle p;
      Take(bytes, at, &p, 1);
      record.finished.Add(p);
    }
    if (sizes[1] > (bytes.size() - at) / sizeof(DamageEvent)) {
      Fail(ExitCode::kBadInput, "# Error: IonWorkers, an ion record from another process is cut\n");
    }
    record.damage.resize(sizes[1]);
    Take(bytes, at, record.damage.data(), record.damage.size());
  }
}

void IonWorkers::CollectCounters(Simulation& sim) {
  // Whole counts: their sums do not depend on how the ions were spread over the threads.
  for (Simulation& w : workers_) {
    sim.target.nSimSum += w.target.nSimSum;
    sim.target.simultaneousCount += w.target.simultaneousCount;
    sim.rotations += w.rotations;
    w.target.nSimSum = 0.0L;
    w.target.simultaneousCount = 0;
    w.rotations = 0;
  }
}

int BatchSize(unsigned counter, unsigned implants, int reInterval) {
  unsigned end = counter;
  while (end < implants && end % 100 != 0 &&
         !(reInterval > 0 && end % static_cast<unsigned>(reInterval) == 0)) {
    ++end;
  }
  return static_cast<int>(end - counter + 1);
}
