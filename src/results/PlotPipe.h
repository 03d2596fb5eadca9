// A gnuplot process fed text commands through a pipe to its standard input. Nothing is read
// back. A pipe that could not be opened, or whose process has gone away, is absent: everything
// sent to it is dropped, and the run never blocks on it or is killed by it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class PlotPipe {
 public:
  PlotPipe() = default;
  PlotPipe(const PlotPipe&) = delete;
  PlotPipe& operator=(const PlotPipe&) = delete;

  // Starts args[0] (looked up on PATH) with the remaining entries as its arguments, directly,
  // without a command interpreter. Returns false and leaves the pipe absent when the program
  // cannot be started or ends at once. A pipe that is already open is left open for its process
  // to keep running (its window stays up until the program ends).
  bool Open(const std::vector<std::string>& args);
  bool IsOpen() const { return fd_ >= 0; }
  // Queues a command text; it reaches the process at the next Flush.
  void Send(const std::string& text);
  // Writes everything queued. A failed write (the process has gone) makes the pipe absent.
  void Flush();
  pid_t Pid() const { return pid_; }

 private:
  void Drop();

  int fd_ = -1;
  pid_t pid_ = -1;
  std::string queued_;
};

// The doping-histogram window (also the show-only window) and the splitting-depth window.
extern PlotPipe HistogramPipe;
extern PlotPipe SplittingPipe;

// Argument lists of the plot windows: gnuplot with font 8x16, the given window geometry, point
// size 3 and the window title.
std::vector<std::string> PlotWindowArguments(const std::string& geometry, const std::string& title);
// "DOPING_HISTOGRAM:" + parameter file, 400x400+0+0.
bool OpenHistogramWindow(const std::string& parameterFile);
// "SPLITTING_DEPTHS:" + parameter file, 350x400+400+100.
bool OpenSplittingWindow(const std::string& parameterFile);
// "HISTOGRAM: " + profile name, 550x600+0+0 (show-only mode; replaces HistogramPipe).
bool OpenShowOnlyWindow(const std::string& profileName);
