#include "base/Error.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {
FailHook g_hook = nullptr;
// Fail may be called from a thread that follows ions while others still run: one message at a
// time, and such a thread ends the process at once, without the exit-time destructors that the
// other threads might still be using.
std::mutex g_reporting;
const std::thread::id g_mainThread = std::this_thread::get_id();
std::atomic<int> g_threadsBeside{0};
// Where a process that is not the reporting one of a run writes its failure, and after how long.
struct DeferredReport {
  int fd = -1;
  double graceSeconds = 0.0;
  std::string header;
};
DeferredReport g_deferred;

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}
}  // namespace

void ReportFailuresAfter(double graceSeconds, int fd, std::string_view header) {
  g_deferred.fd = fd;
  g_deferred.graceSeconds = graceSeconds;
  g_deferred.header = std::string(header);
}

void CountThreadsBeside(int change) {
  g_threadsBeside.fetch_add(change, std::memory_order_acq_rel);
}

void SetFailHook(FailHook hook) {
  g_hook = hook;
}

void Fail(int code, std::string_view message) {
  {
    const std::lock_guard<std::mutex> lock(g_reporting);
    std::cout.flush();
    if (g_deferred.fd >= 0) {
      // The reporting process, should it meet the same failure, ends the run meanwhile.
      std::this_thread::sleep_for(std::chrono::duration<double>(g_deferred.graceSeconds));
      WriteAll(g_deferred.fd, g_deferred.header);
      WriteAll(g_deferred.fd, message);
    } else {
      std::cerr << message;
      std::cerr.flush();
    }
  }
  if (g_hook != nullptr) g_hook(code);
  std::fflush(nullptr);
  if (std::this_thread::get_id() != g_mainThread ||
      g_threadsBeside.load(std::memory_order_acquire) > 0) {
    std::_Exit(code);
  }
  std::exit(code);
}
