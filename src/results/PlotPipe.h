// A gnuplot process fed text commands through a pipe to its standard input. Nothing is read
// back. A pipe that could not be opened, or whose process has gone away, is absent: everything
// sent to it is dropped, and the run never blocks on it or is killed by it. Writes never wait:
// a command group that a slow or stuck gnuplot cannot take is dropped whole (with one warning).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Where the plots of a run go: windows on the display, PNG pictures in the result folder, or
// nowhere (no gnuplot is started). `Automatic` is resolved before the plots are opened.
enum class PlotMode { Automatic, Window, Png, None };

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
  // Writes what was queued as one group without waiting. The rest of a group the process could
  // not take at once is written first at the next Flush; a group queued while such a rest is
  // still waiting is dropped. A failed write (the process has gone) makes the pipe absent.
  void Flush();
  // Writes what is left of the last group, waiting at most `seconds`, closes the pipe (the
  // process sees the end of its input) and waits at most `seconds` more for the process to end.
  void Close(double seconds);
  pid_t Pid() const { return pid_; }
  // Command groups dropped so far because the process was not reading.
  int Dropped() const { return dropped_; }

  // Picture mode: each plot is drawn into "<folder>/<name>.png" of the given size instead of a
  // window. Set by the Open* functions of Plots.
  void DrawIntoPictures(const std::string& size, const std::string& folder) {
    pictureSize_ = size;
    pictureFolder_ = folder;
  }
  bool DrawsPictures() const { return !pictureSize_.empty(); }
  // The commands that open the picture `name` (without ".png") in the result folder before a
  // plot, and close it after; both empty in window mode.
  std::string PictureStart(const std::string& name) const;
  std::string PictureEnd() const;

 private:
  bool WriteSome();
  void Drop();

  int fd_ = -1;
  pid_t pid_ = -1;
  std::string queued_;
  std::string pending_;  // the unwritten rest of the group being written
  int dropped_ = 0;
  bool warned_ = false;
  std::string pictureSize_;
  std::string pictureFolder_;
};

// The plots of a run: the doping-histogram window (also the show-only window) and the
// splitting-depth window, drawn as the plot mode says.
struct Plots {
  PlotPipe histogram;
  PlotPipe splitting;
  PlotMode mode = PlotMode::Window;
  int implantSet = 1;  // the implant-set number that picture names carry
  std::string folder;  // where pictures go (the result folder)

  // "DOPING_HISTOGRAM:" + parameter file, 400x400+0+0.
  bool OpenHistogramWindow(const std::string& parameterFile);
  // "SPLITTING_DEPTHS:" + parameter file, 350x400+400+100.
  bool OpenSplittingWindow(const std::string& parameterFile);
  // "HISTOGRAM: " + profile name, 550x600+0+0 (show-only mode; replaces the histogram pipe).
  bool OpenShowOnlyWindow(const std::string& profileName);
  // Closes the pipes that draw pictures, so that their last pictures are complete when the
  // program ends (waiting at most `seconds` for each); window pipes stay open.
  void FinishPictures(double seconds);

 private:
  bool Open(PlotPipe& pipe, const std::string& geometry, const std::string& title);
};

// A gnuplot string literal holding `text` exactly: double-quoted, with backslashes, quotes and
// control characters escaped, so that no name can end the string or the command.
std::string GnuplotString(const std::string& text);
// A file name as a gnuplot string; a name that gnuplot would take as a command to run (one that
// begins with '<' or '|') is made relative to the current folder.
std::string GnuplotFile(const std::string& path);

// Argument lists of the plot windows: gnuplot with font 8x16, the given window geometry, point
// size 3 and the window title.
std::vector<std::string> PlotWindowArguments(const std::string& geometry, const std::string& title);
