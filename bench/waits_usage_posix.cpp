// waits_usage_posix.cpp: a thread's CPU time and wake-ups from
// getrusage(RUSAGE_THREAD).

#include <sys/resource.h>

#include "bench/waits_usage.h"

namespace bench {

ThreadUsage thread_usage() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return {ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_nvcsw};
}

}  // namespace bench
