// The processes of a run started by mpirun: which one this is, how many there are, and the few
// exchanges the run needs. Built without MPI, or started without mpirun, a run is one process
// of rank 0 and every exchange is a no-op.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cluster {

// Joins the processes when the program was started by mpirun; call once, first thing.
void Start(int* argc, char*** argv);
// Leaves them; call once, last thing (a no-op when Start did not join).
void Stop();

int Rank();
int Size();
bool Main();  // rank 0: reads, checks, builds the tables first, writes every file and prints

// Waits until every process has come here.
void Barrier();

// Every process gives its bytes; every process receives all of them, rank by rank.
std::vector<std::vector<char>> AllGather(const std::vector<char>& mine);

// Sums of whole counts over the processes (exact).
uint64_t Sum(uint64_t value);

// The next ticket of a counter that all processes share (0, 1, 2, ... over the run, each ticket
// to one caller); any thread may draw. Without other processes: a counter of this process.
int64_t NextTicket();
// Whether threads other than the main one may draw tickets.
bool ThreadsMayDraw();

}  // namespace cluster
