#include "results/PlotPipe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

PlotPipe HistogramPipe;
PlotPipe SplittingPipe;

namespace {

// A write to a pipe whose reader has gone must come back as an error, not end the program.
void IgnoreBrokenPipes() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace

bool PlotPipe::Open(const std::vector<std::string>& args) {
  // An earlier process keeps its pipe (and so its window) until the program ends.
  fd_ = -1;
  pid_ = -1;
  queued_.clear();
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
  fd_ = fds[1];
  pid_ = pid;
  return true;
}

void PlotPipe::Send(const std::string& text) {
  if (IsOpen()) queued_ += text;
}

void PlotPipe::Flush() {
  if (!IsOpen()) return;
  std::size_t done = 0;
  while (done < queued_.size()) {
    const ssize_t n = write(fd_, queued_.data() + done, queued_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Drop();
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  queued_.clear();
}

void PlotPipe::Drop() {
  close(fd_);
  int status = 0;
  waitpid(pid_, &status, WNOHANG);  // collect the process if it has already ended
  fd_ = -1;
  pid_ = -1;
  queued_.clear();
}

std::vector<std::string> PlotWindowArguments(const std::string& geometry,
                                             const std::string& title) {
  // Current gnuplot takes "-pointsize" without a value and would read the "3" as a script, so
  // the point size goes in as the X resource it sets.
  return {"gnuplot", "-font", "8x16", "-geometry", geometry, "-xrm", "gnuplot*pointsize: 3",
          "-title",  title};
}

bool OpenHistogramWindow(const std::string& parameterFile) {
  return HistogramPipe.Open(
      PlotWindowArguments("400x400+0+0", "DOPING_HISTOGRAM:" + parameterFile));
}

bool OpenSplittingWindow(const std::string& parameterFile) {
  return SplittingPipe.Open(
      PlotWindowArguments("350x400+400+100", "SPLITTING_DEPTHS:" + parameterFile));
}

bool OpenShowOnlyWindow(const std::string& profileName) {
  return HistogramPipe.Open(PlotWindowArguments("550x600+0+0", "HISTOGRAM: " + profileName));
}
