#include "driver/IonWorkers.h"

#include <thread>
#include <utility>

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

void IonWorkers::FollowShare(int worker, const Tallies& tallies, uint64_t first, int count) {
  Simulation& w = workers_[static_cast<size_t>(worker)];
  std::vector<DamageEvent>& damage = damage_[static_cast<size_t>(worker)];
  for (;;) {
    const int k = next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= count) break;
    w.ionsStarted = first + static_cast<uint64_t>(k);
    damage.clear();
    FollowIon(w, tallies);
    IonRecord& record = records_[static_cast<size_t>(k)];
    std::swap(record.finished, w.finished);
    std::swap(record.damage, damage);
  }
}

void IonWorkers::Follow(const Tallies& tallies, uint64_t first, int count) {
  if (records_.size() < static_cast<size_t>(count)) records_.resize(static_cast<size_t>(count));
  next_.store(0, std::memory_order_relaxed);
  const int helpers = std::min(Threads(), count) - 1;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(helpers > 0 ? helpers : 0));
  for (int t = 1; t <= helpers; ++t) {
    threads.emplace_back(
        [this, t, &tallies, first, count] { FollowShare(t, tallies, first, count); });
  }
  FollowShare(0, tallies, first, count);
  for (std::thread& t : threads) t.join();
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
