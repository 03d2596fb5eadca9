#include "results/PlotPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

extern char** environ;

namespace {

// A write to a pipe whose reader has gone must come back as an error, not end the program.
void IgnoreBrokenPipes() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

bool PlotPipe::Open(const std::vector<std::string>& args) {
  // An earlier process keeps its pipe (and so its window) until the program ends.
  fd_ = -1;
  pid_ = -1;
  queued_.clear();
  pending_.clear();
  pictureSize_.clear();
  pictureFolder_.clear();
  if (args.empty()) return false;
  IgnoreBrokenPipes();

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  // The child gets the default SIGPIPE back rather than our ignored one.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(fds[0]);
  if (rc != 0) {  // the program was not found or could not be executed
    close(fds[1]);
    return false;
  }
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) {  // it has already ended
    close(fds[1]);
    return false;
  }
  // The run never waits for the plotting process: a full pipe makes a write come back at once.
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  fd_ = fds[1];
  pid_ = pid;
  return true;
}

void PlotPipe::Send(const std::string& text) {
  if (IsOpen()) queued_ += text;
}

// Writes as much of `pending_` as the pipe takes now; false when the process has gone.
bool PlotPipe::WriteSome() {
  while (!pending_.empty()) {
    const ssize_t n = write(fd_, pending_.data(), pending_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return false;
    }
    pending_.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

void PlotPipe::Flush() {
  if (!IsOpen()) return;
  // The rest of an earlier group goes first, so that gnuplot never sees a command cut in two.
  if (!WriteSome()) return Drop();
  if (!queued_.empty()) {
    if (pending_.empty()) {
      pending_.swap(queued_);
      if (!WriteSome()) return Drop();
    } else {
      ++dropped_;
      if (!warned_) {
        warned_ = true;
        std::cerr << "# Warning: gnuplot (process " << pid_
                  << ") is not reading its commands; plots it cannot take are dropped\n";
      }
    }
  }
  queued_.clear();
}

void PlotPipe::Close(double seconds) {
  if (!IsOpen()) return;
  pending_ += queued_;
  queued_.clear();
  const Clock::time_point start = Clock::now();
  while (!pending_.empty() && SecondsSince(start) < seconds) {
    pollfd p = {fd_, POLLOUT, 0};
    poll(&p, 1, 50);
    if (!WriteSome()) break;
  }
  close(fd_);
  fd_ = -1;
  pending_.clear();
  int status = 0;
  const Clock::time_point closed = Clock::now();
  while (waitpid(pid_, &status, WNOHANG) == 0 && SecondsSince(closed) < seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

void PlotPipe::Drop() {
  close(fd_);
  int status = 0;
  waitpid(pid_, &status, WNOHANG);  // collect the process if it has already ended
  fd_ = -1;
  pid_ = -1;
  queued_.clear();
  pending_.clear();
}

std::string PlotPipe::PictureStart(const std::string& name) const {
  if (!DrawsPictures()) return "";
  return "set term pngcairo size " + pictureSize_ + "\nset output " +
         GnuplotFile(pictureFolder_ + "/" + name + ".png") + "\n";
}

std::string PlotPipe::PictureEnd() const {
  return DrawsPictures() ? "set output\n" : "";
}

std::string GnuplotString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (u < 0x20 || u == 0x7f) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", u);
      quoted += octal;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string GnuplotFile(const std::string& path) {
  if (!path.empty() && (path[0] == '<' || path[0] == '|')) return GnuplotString("./" + path);
  return GnuplotString(path);
}

std::vector<std::string> PlotWindowArguments(const std::string& geometry,
                                             const std::string& title) {
  // Current gnuplot takes "-pointsize" without a value and would read the "3" as a script, so
  // the point size goes in as the X resource it sets.
  return {"gnuplot", "-font", "8x16", "-geometry", geometry, "-xrm", "gnuplot*pointsize: 3",
          "-title",  title};
}

// Opens `pipe` as the run's plot mode says: a window, a gnuplot drawing pictures of the size of
// that window, or nothing.
bool Plots::Open(PlotPipe& pipe, const std::string& geometry, const std::string& title) {
  switch (mode) {
    case PlotMode::None:
      pipe.Open({});
      return false;
    case PlotMode::Png: {
      // The pictures of an earlier process are completed before its pipe is replaced.
      if (pipe.DrawsPictures()) pipe.Close(10.0);
      if (!pipe.Open({"gnuplot"})) return false;
      std::string size = geometry.substr(0, geometry.find('+'));
      size[size.find('x')] = ',';
      pipe.DrawIntoPictures(size, folder);
      return true;
    }
    default:
      return pipe.Open(PlotWindowArguments(geometry, title));
  }
}

bool Plots::OpenHistogramWindow(const std::string& parameterFile) {
  return Open(histogram, "400x400+0+0", "DOPING_HISTOGRAM:" + parameterFile);
}

bool Plots::OpenSplittingWindow(const std::string& parameterFile) {
  return Open(splitting, "350x400+400+100", "SPLITTING_DEPTHS:" + parameterFile);
}

bool Plots::OpenShowOnlyWindow(const std::string& profileName) {
  return Open(histogram, "550x600+0+0", "HISTOGRAM: " + profileName);
}

void Plots::FinishPictures(double seconds) {
  for (PlotPipe* pipe : {&histogram, &splitting}) {
    if (pipe->DrawsPictures()) pipe->Close(seconds);
  }
}
