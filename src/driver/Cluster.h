// The processes of a run started by mpirun: which one this is, how many there are, and the few
// exchanges the run needs. Built without MPI, or started without mpirun, a run is one process
// of rank 0 and every exchange is a no-op.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Whether the processes of an Open MPI run all share this machine and the user left the choice
// of point-to-point layer open, read from the environment mpirun gave the process: the run then
// asks for the layer that sends through shared memory (ob1) instead of a network one.
bool UseSharedMemoryOnly(const std::function<const char*(const char*)>& environment);

// Where an implant set starts on the counts the processes of a run share (Cluster::NextTicket
// and Cluster::Count), and the threads of all processes (0 until the first exchange).
struct SharedCounts {
  int64_t tickets = 0;    // its first ticket
  int64_t done = 0;       // completed ions before it
  int64_t exchanges = 0;  // exchanges before it (every thread comes to each)
  int64_t threads = 0;
};

class Cluster {
 public:
  // One process on its own.
  Cluster();
  // Joins the processes when the program was started by mpirun, else one process on its own.
  // MPI may be joined once in a process: the program entry makes this one object, first thing.
  Cluster(int* argc, char*** argv);
  // Leaves the processes (nothing when none were joined).
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  int Rank() const { return rank_; }
  int Size() const { return size_; }
  bool Main() const { return rank_ == 0; }  // reads, checks, builds the tables first, writes

  // Waits until every process has come here.
  void Barrier() const;

  // Every process gives its bytes; every process receives all of them, rank by rank, in `all`:
  // those of rank r are all[at[r]] up to all[at[r + 1]]. `all` keeps its storage from call to
  // call, so that exchanges of megabytes do not fault in fresh pages every time.
  void AllGather(const std::vector<char>& mine, std::vector<char>& all,
                 std::vector<size_t>& at) const;

  // Sums of whole counts over the processes (exact).
  uint64_t Sum(uint64_t value) const;

  // The next ticket of a counter that all processes share (0, 1, 2, ... over the run, each
  // ticket to one caller); any thread may draw. Without other processes: a counter of this
  // process.
  int64_t NextTicket();
  // Counts that all processes share besides the tickets: adds `n` to one and returns its new
  // total (n = 0 reads it). Without other processes: counts of this process.
  enum class Count { kDone, kArrived };
  int64_t Add(Count count, int64_t n);
  // Whether threads other than the main one may draw tickets.
  bool ThreadsMayDraw() const;

 private:
  struct Window;  // the shared counters of the joined processes

  bool joined_ = false;
  int rank_ = 0;
  int size_ = 1;
  int threadLevel_ = 0;
  std::mutex tickets_;  // draws of tickets come one at a time from the threads of a process
  int64_t localTickets_ = 0;
  int64_t localCounts_[2] = {0, 0};
  std::unique_ptr<Window> window_;
};
