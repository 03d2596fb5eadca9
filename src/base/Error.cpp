#include "base/Error.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

namespace {
FailHook g_hook = nullptr;
// Fail may be called from a thread that follows ions while others still run: one message at a
// time, and such a thread ends the process at once, without the exit-time destructors that the
// other threads might still be using.
std::mutex g_reporting;
const std::thread::id g_mainThread = std::this_thread::get_id();
std::atomic<int> g_threadsBeside{0};
}  // namespace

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
    std::cerr << message;
    std::cerr.flush();
  }
  if (g_hook != nullptr) g_hook(code);
  std::fflush(nullptr);
  if (std::this_thread::get_id() != g_mainThread ||
      g_threadsBeside.load(std::memory_order_acquire) > 0) {
    std::_Exit(code);
  }
  std::exit(code);
}
