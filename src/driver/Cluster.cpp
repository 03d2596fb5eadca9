#include "driver/Cluster.h"

#include <cstdlib>
#include <mutex>

#if defined(VANTOREL_WITH_MPI)
#include <mpi.h>
#endif

namespace cluster {
namespace {

bool g_joined = false;
int g_rank = 0;
int g_size = 1;
int g_threadLevel = 0;
std::mutex g_tickets;  // draws of tickets come one at a time from the threads of a process
int64_t g_localTickets = 0;
#if defined(VANTOREL_WITH_MPI)
MPI_Win g_counter = MPI_WIN_NULL;
int64_t* g_counterValue = nullptr;
#endif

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

void Start(int* argc, char*** argv) {
#if defined(VANTOREL_WITH_MPI)
  if (g_joined || !StartedByLauncher()) return;
  // The threads of a process draw tickets one at a time; everything else is said by the main
  // thread while no other thread runs.
  MPI_Init_thread(argc, argv, MPI_THREAD_SERIALIZED, &g_threadLevel);
  g_joined = true;
  MPI_Comm_rank(MPI_COMM_WORLD, &g_rank);
  MPI_Comm_size(MPI_COMM_WORLD, &g_size);
  // The shared ticket counter lives on rank 0 and is read and advanced atomically.
  MPI_Win_allocate(g_rank == 0 ? static_cast<MPI_Aint>(sizeof(int64_t)) : 0,
                   static_cast<int>(sizeof(int64_t)), MPI_INFO_NULL, MPI_COMM_WORLD,
                   &g_counterValue, &g_counter);
  if (g_rank == 0) *g_counterValue = 0;
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Win_lock_all(0, g_counter);
#else
  (void)argc;
  (void)argv;
#endif
}

void Stop() {
#if defined(VANTOREL_WITH_MPI)
  if (!g_joined) return;
  MPI_Win_unlock_all(g_counter);
  MPI_Win_free(&g_counter);
  MPI_Finalize();
  g_joined = false;
#endif
}

int Rank() {
  return g_rank;
}

int Size() {
  return g_size;
}

bool Main() {
  return g_rank == 0;
}

void Barrier() {
#if defined(VANTOREL_WITH_MPI)
  if (g_joined) MPI_Barrier(MPI_COMM_WORLD);
#endif
}

std::vector<std::vector<char>> AllGather(const std::vector<char>& mine) {
  std::vector<std::vector<char>> all(static_cast<size_t>(g_size));
#if defined(VANTOREL_WITH_MPI)
  if (g_joined && g_size > 1) {
    const int count = static_cast<int>(mine.size());
    std::vector<int> counts(static_cast<size_t>(g_size));
    MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
    std::vector<int> offsets(static_cast<size_t>(g_size));
    int total = 0;
    for (int r = 0; r < g_size; ++r) {
      offsets[static_cast<size_t>(r)] = total;
      total += counts[static_cast<size_t>(r)];
    }
    std::vector<char> joined(static_cast<size_t>(total));
    MPI_Allgatherv(mine.data(), count, MPI_CHAR, joined.data(), counts.data(), offsets.data(),
                   MPI_CHAR, MPI_COMM_WORLD);
    for (int r = 0; r < g_size; ++r) {
      const auto begin = joined.begin() + offsets[static_cast<size_t>(r)];
      all[static_cast<size_t>(r)].assign(begin, begin + counts[static_cast<size_t>(r)]);
    }
    return all;
  }
#endif
  all[0] = mine;
  return all;
}

uint64_t Sum(uint64_t value) {
#if defined(VANTOREL_WITH_MPI)
  if (g_joined && g_size > 1) {
    uint64_t total = 0;
    MPI_Allreduce(&value, &total, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    return total;
  }
#endif
  return value;
}

int64_t NextTicket() {
  const std::lock_guard<std::mutex> lock(g_tickets);
#if defined(VANTOREL_WITH_MPI)
  if (g_joined && g_size > 1) {
    const int64_t one = 1;
    int64_t ticket = 0;
    MPI_Fetch_and_op(&one, &ticket, MPI_INT64_T, 0, 0, MPI_SUM, g_counter);
    MPI_Win_flush(0, g_counter);
    return ticket;
  }
#endif
  return g_localTickets++;
}

bool ThreadsMayDraw() {
#if defined(VANTOREL_WITH_MPI)
  if (g_joined) return g_threadLevel >= MPI_THREAD_SERIALIZED;
#endif
  return true;
}

}  // namespace cluster
