#include "driver/Cluster.h"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/Error.h"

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

// The thread that joins the processes beside the set-up. It stays until the run ends, since
// MPI is left by the thread that joined it; the main thread makes its calls in between, while
// this one waits (one call at a time: MPI_THREAD_SERIALIZED).
struct Cluster::Starter {
  std::mutex mutex;
  std::condition_variable changed;
  bool joined = false;    // Enter has returned
  bool leave = false;     // the run is over: Leave
  bool finished = false;  // Join has checked what the launcher said
  int rank = 0;           // as MPI numbers this process, once joined
  int size = 0;
  std::thread thread;
};

Cluster::Cluster() = default;

Cluster::Cluster(int* argc, char*** argv, bool overlap) {
#if defined(VANTOREL_WITH_MPI)
  if (!StartedByLauncher()) return;
  const auto environment = [](const char* name) { return std::getenv(name); };
  const bool sharedMemory = UseSharedMemoryOnly(environment);
  // Every process on this machine: the exchanges go through shared memory, and the start-up of
  // the network layers Open MPI would otherwise try first (a fifth of a second per process,
  // spent before any ion) buys nothing.
  if (sharedMemory) setenv("OMPI_MCA_pml", "ob1", 0);
  const char* rank = environment("OMPI_COMM_WORLD_RANK");
  const char* size = environment("OMPI_COMM_WORLD_SIZE");
  if (!overlap || !sharedMemory || rank == nullptr || size == nullptr || std::string(rank) != "0") {
    Enter(argc, argv, &rank_, &size_);
    return;
  }
  // Rank 0 reads the parameters and the tables while the processes meet: only the other
  // processes wait for it, as they do anyway. Through shared memory alone nothing needs the
  // hooks Open MPI would otherwise patch into the memory calls of the running process.
  setenv("OMPI_MCA_memory", "^patcher", 0);
  rank_ = 0;
  size_ = std::atoi(size);
  starter_ = std::make_unique<Starter>();
  CountThreadsBeside(1);
  starter_->thread = std::thread([this] {
    Enter(nullptr, nullptr, &starter_->rank, &starter_->size);
    std::unique_lock<std::mutex> lock(starter_->mutex);
    starter_->joined = true;
    starter_->changed.notify_all();
    starter_->changed.wait(lock, [this] { return starter_->leave; });
    Leave();
  });
#else
  (void)argc;
  (void)argv;
  (void)overlap;
#endif
}

void Cluster::Join() {
#if defined(VANTOREL_WITH_MPI)
  if (starter_ == nullptr || starter_->finished) return;
  {
    std::unique_lock<std::mutex> lock(starter_->mutex);
    starter_->changed.wait(lock, [this] { return starter_->joined; });
  }
  starter_->finished = true;
  if (starter_->rank != rank_ || starter_->size != size_) {
    Fail(ExitCode::kBadInput, "# Error: MPI gave this process rank " +
                                  std::to_string(starter_->rank) + " of " +
                                  std::to_string(starter_->size) + ", the launcher rank " +
                                  std::to_string(rank_) + " of " + std::to_string(size_) + "\n");
  }
#endif
}

void Cluster::Enter(int* argc, char*** argv, int* rank, int* size) {
#if defined(VANTOREL_WITH_MPI)
  // The threads of a process draw tickets one at a time; everything else is said by the main
  // thread while no other thread runs.
  MPI_Init_thread(argc, argv, MPI_THREAD_SERIALIZED, &threadLevel_);
  joined_ = true;
  MPI_Comm_rank(MPI_COMM_WORLD, rank);
  MPI_Comm_size(MPI_COMM_WORLD, size);
  window_ = std::make_unique<Window>();
  // The shared ticket counter lives on rank 0 and is read and advanced atomically.
  MPI_Win_allocate(*rank == 0 ? static_cast<MPI_Aint>(sizeof(int64_t)) : 0,
                   static_cast<int>(sizeof(int64_t)), MPI_INFO_NULL, MPI_COMM_WORLD,
                   &window_->value, &window_->counter);
  if (*rank == 0) *window_->value = 0;
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Win_lock_all(0, window_->counter);
#else
  (void)argc;
  (void)argv;
  (void)rank;
  (void)size;
#endif
}

void Cluster::Leave() {
#if defined(VANTOREL_WITH_MPI)
  if (!joined_) return;
  MPI_Win_unlock_all(window_->counter);
  MPI_Win_free(&window_->counter);
  MPI_Finalize();
#endif
}

Cluster::~Cluster() {
  if (starter_ == nullptr) {
    Leave();
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(starter_->mutex);
    starter_->leave = true;
  }
  starter_->changed.notify_all();
  starter_->thread.join();
  CountThreadsBeside(-1);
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
    MPI_Fetch_and_op(&one, &ticket, MPI_INT64_T, 0, 0, MPI_SUM, window_->counter);
    MPI_Win_flush(0, window_->counter);
    return ticket;
  }
#endif
  return localTickets_++;
}

bool Cluster::ThreadsMayDraw() const {
#if defined(VANTOREL_WITH_MPI)
  if (joined_) return threadLevel_ >= MPI_THREAD_SERIALIZED;
#endif
  return true;
}
