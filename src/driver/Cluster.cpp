#include "driver/Cluster.h"

#include <cstdlib>

#if defined(VANTOREL_WITH_MPI)
#include <mpi.h>
#endif

namespace cluster {
namespace {

bool g_joined = false;
int g_rank = 0;
int g_size = 1;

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
  int provided = 0;
  // Only the main thread of each process talks to the others.
  MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided);
  g_joined = true;
  MPI_Comm_rank(MPI_COMM_WORLD, &g_rank);
  MPI_Comm_size(MPI_COMM_WORLD, &g_size);
#else
  (void)argc;
  (void)argv;
#endif
}

void Stop() {
#if defined(VANTOREL_WITH_MPI)
  if (!g_joined) return;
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

}  // namespace cluster
