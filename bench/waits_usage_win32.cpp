// waits_usage_win32.cpp: a thread's CPU time from GetThreadTimes; Windows
// counts no voluntary context switches.

#include <windows.h>

#include "bench/waits_usage.h"

namespace bench {

ThreadUsage thread_usage() {
  FILETIME created{}, ended{}, kernel{}, user{};
  if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return {0, -1};
  // FILETIME counts 100 ns.
  const auto ms = [](const FILETIME& t) {
    const ULONGLONG ticks = (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return static_cast<double>(ticks) / 10000.0;
  };
  return {ms(kernel) + ms(user), -1};
}

}  // namespace bench
