#include "driver/Cluster.h"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#if defined(VANTOREL_WITH_MPI)
#include <mpi.h>
#endif

#if defined(VANTOREL_WITH_MPI)
struct Cluster::Window {
  MPI_Win counter = MPI_WIN_NULL;
  int64_t* value = nullptr;
};
#else
struct Cluster::Window {};
#endif

namespace {

#if defined(VANTOREL_WITH_MPI)
// The counters of the window: tickets, completed ions, threads that came to an exchange.
constexpr int kCounters = 3;
constexpr MPI_Aint kTickets = 0;
constexpr MPI_Aint kDone = 1;
constexpr MPI_Aint kArrived = 2;

// mpirun (Open MPI, or a PMI/PMIx launcher) leaves these in the environment of every process
// it starts. A program started on its own does not initialise MPI: that keeps a plain run free
// of the launcher's start-up and of its demands on the machine.
bool StartedByLauncher() {
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}
#endif

}  // namespace

bool UseSharedMemoryOnly(const std::function<const char*(const char*)>& environment) {
  const char* size = environment("OMPI_COMM_WORLD_SIZE");
  const char* local = environment("OMPI_COMM_WORLD_LOCAL_SIZE");
  if (size == nullptr || local == nullptr || environment("OMPI_MCA_pml") != nullptr) return false;
  return std::string(size) == local;
}

Cluster::Cluster() = default;

Cluster::Cluster(int* argc, char*** argv) {
#if defined(VANTOREL_WITH_MPI)
  if (!StartedByLauncher()) return;
  // Every process on this machine: the exchanges go through shared memory, and the start-up of
  // the network layers Open MPI would otherwise try first (a fifth of a second per process,
  // spent before any ion) buys nothing.
  if (UseSharedMemoryOnly([](const char* name) { return std::getenv(name); })) {
    setenv("OMPI_MCA_pml", "ob1", 0);
  }
  // The threads of a process draw tickets one at a time; everything else is said by the main
  // thread while no other thread runs.
  MPI_Init_thread(argc, argv, MPI_THREAD_SERIALIZED, &threadLevel_);
  joined_ = true;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
  window_ = std::make_unique<Window>();
  // The shared counters live on rank 0 and are read and advanced
  // atomically.
  MPI_Win_allocate(rank_ == 0 ? static_cast<MPI_Aint>(kCounters * sizeof(int64_t)) : 0,
                   static_cast<int>(sizeof(int64_t)), MPI_INFO_NULL, MPI_COMM_WORLD,
                   &window_->value, &window_->counter);
  if (rank_ == 0) {
    for (int i = 0; i < kCounters; ++i) window_->value[i] = 0;
  }
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Win_lock_all(0, window_->counter);
#else
  (void)argc;
  (void)argv;
#endif
}

Cluster::~Cluster() {
#if defined(VANTOREL_WITH_MPI)
  if (!joined_) return;
  MPI_Win_unlock_all(window_->counter);
  MPI_Win_free(&window_->counter);
  MPI_Finalize();
#endif
}

void Cluster::Barrier() const {
#if defined(VANTOREL_WITH_MPI)
  if (joined_) MPI_Barrier(MPI_COMM_WORLD);
#endif
}

void Cluster::AllGather(const std::vector<char>& mine, std::vector<char>& all,
                        std::vector<size_t>& at) const {
  at.assign(static_cast<size_t>(size_) + 1, 0);
#if defined(VANTOREL_WITH_MPI)
  if (joined_ && size_ > 1) {
    const int count = static_cast<int>(mine.size());
    std::vector<int> counts(static_cast<size_t>(size_));
    MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
    std::vector<int> offsets(static_cast<size_t>(size_));
    int total = 0;
    for (int r = 0; r < size_; ++r) {
      offsets[static_cast<size_t>(r)] = total;
      total += counts[static_cast<size_t>(r)];
      at[static_cast<size_t>(r) + 1] = static_cast<size_t>(total);
    }
    // (grown only: the bytes beyond the last rank's are left as they are)
    if (all.size() < static_cast<size_t>(total)) all.resize(static_cast<size_t>(total));
    MPI_Allgatherv(mine.data(), count, MPI_CHAR, all.data(), counts.data(), offsets.data(),
                   MPI_CHAR, MPI_COMM_WORLD);
    return;
  }
#endif
  all.assign(mine.begin(), mine.end());
  at[1] = all.size();
}

uint64_t Cluster::Sum(uint64_t value) const {
#if defined(VANTOREL_WITH_MPI)
  if (joined_ && size_ > 1) {
    uint64_t total = 0;
    MPI_Allreduce(&value, &total, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    return total;
  }
#endif
  return value;
}

int64_t Cluster::NextTicket() {
  const std::lock_guard<std::mutex> lock(tickets_);
#if defined(VANTOREL_WITH_MPI)
  if (joined_ && size_ > 1) {
    const int64_t one = 1;
    int64_t ticket = 0;
    MPI_Fetch_and_op(&one, &ticket, MPI_INT64_T, 0, kTickets, MPI_SUM, window_->counter);
    MPI_Win_flush(0, window_->counter);
    return ticket;
  }
#endif
  return localTickets_++;
}

int64_t Cluster::Add(Count count, int64_t n) {
  const std::lock_guard<std::mutex> lock(tickets_);
#if defined(VANTOREL_WITH_MPI)
  if (joined_ && size_ > 1) {
    int64_t before = 0;
    const MPI_Aint at = count == Count::kDone ? kDone : kArrived;
    MPI_Fetch_and_op(&n, &before, MPI_INT64_T, 0, at, n != 0 ? MPI_SUM : MPI_NO_OP,
                     window_->counter);
    MPI_Win_flush(0, window_->counter);
    return before + n;
  }
#endif
  int64_t& local = localCounts_[count == Count::kDone ? 0 : 1];
  local += n;
  return local;
}

bool Cluster::ThreadsMayDraw() const {
#if defined(VANTOREL_WITH_MPI)
  if (joined_) return threadLevel_ >= MPI_THREAD_SERIALIZED;
#endif
  return true;
}
