#include "base/Error.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {
FailHook g_hook = nullptr;
}  // namespace

void SetFailHook(FailHook hook) {
  g_hook = hook;
}

void Fail(int code, std::string_view message) {
  std::cout.flush();
  std::cerr << message;
  std::cerr.flush();
  if (g_hook != nullptr) g_hook(code);
  std::fflush(nullptr);
  std::exit(code);
}
