// waits_usage.h: what one thread of qvx_waits_bench used, for its waits.
// One file per system (waits_usage_posix.cpp, waits_usage_win32.cpp),
// chosen by CMake.

#ifndef QVX_BENCH_WAITS_USAGE_H_
#define QVX_BENCH_WAITS_USAGE_H_

namespace bench {

struct ThreadUsage {
  double cpu_ms = 0;  // user + system time of the calling thread
  long wakes = 0;     // its voluntary context switches; -1 where not counted
};

// The calling thread's totals so far.
ThreadUsage thread_usage();

}  // namespace bench

#endif  // QVX_BENCH_WAITS_USAGE_H_
