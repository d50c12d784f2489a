// line_pingpong: how long a cache line takes to travel between two CPUs.
//
//   qvx_line_pingpong [--rounds N] [--trips N] CPU_A,CPU_B [CPU_A,CPU_B ...]
//
// Two threads, one pinned to each CPU of a pair, hand one 64-bit counter on
// its own cache line back and forth: each waits until the counter is odd
// (even), then adds one. A round trip moves the line twice, so the time per
// crossing is the round trip's over two. Prints, for every pair, the median
// over the rounds of the nanoseconds per crossing, and every round's value,
// so that a queue benchmark can say on which kind of pair it ran (the
// machine's pairs differ several-fold: docs/performance.md). Linux only.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct alignas(128) Line {
  std::atomic<std::uint64_t> value{0};
};

bool pin(unsigned cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// One round: `trips` round trips between `a` and `b`; ns per crossing, or a
// negative value when a thread could not be pinned.
double one_round(unsigned a, unsigned b, std::uint64_t trips) {
  Line line;
  std::atomic<bool> pinned_b{true};
  std::thread other([&] {
    if (!pin(b)) {
      pinned_b = false;
      line.value.store(~std::uint64_t{0} - 1, std::memory_order_release);
      return;
    }
    // Acquire and release: each side sees the other's increment before its
    // own, which is the whole exchange; the line is the only shared datum.
    for (std::uint64_t i = 0; i < trips; ++i) {
      const std::uint64_t want = 2 * i + 1;
      while (line.value.load(std::memory_order_acquire) != want) {
        if (line.value.load(std::memory_order_relaxed) > 2 * trips) return;
      }
      line.value.store(want + 1, std::memory_order_release);
    }
  });
  if (!pin(a)) {
    line.value.store(~std::uint64_t{0} - 1, std::memory_order_release);
    other.join();
    return -1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < trips && pinned_b; ++i) {
    line.value.store(2 * i + 1, std::memory_order_release);
    while (line.value.load(std::memory_order_acquire) != 2 * i + 2) {
      if (!pinned_b) break;
    }
  }
  const auto end = std::chrono::steady_clock::now();
  other.join();
  if (!pinned_b) return -1;
  const double ns = std::chrono::duration<double, std::nano>(end - start).count();
  return ns / static_cast<double>(trips) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned rounds = 5;
  std::uint64_t trips = 200000;
  std::vector<std::pair<unsigned, unsigned>> pairs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--trips" && i + 1 < argc) {
      trips = std::strtoull(argv[++i], nullptr, 10);
    } else {
      const auto comma = arg.find(',');
      if (comma == std::string::npos) {
        std::fprintf(stderr,
                     "usage: qvx_line_pingpong [--rounds N] [--trips N] A,B [A,B ...]\n");
        return 2;
      }
      pairs.emplace_back(static_cast<unsigned>(std::stoul(arg.substr(0, comma))),
                         static_cast<unsigned>(std::stoul(arg.substr(comma + 1))));
    }
  }
  if (pairs.empty() || rounds == 0 || trips == 0) {
    std::fprintf(stderr, "usage: qvx_line_pingpong [--rounds N] [--trips N] A,B [A,B ...]\n");
    return 2;
  }
  int status = 0;
  for (const auto& [a, b] : pairs) {
    std::vector<double> values;
    for (unsigned r = 0; r < rounds; ++r) values.push_back(one_round(a, b, trips));
    if (std::any_of(values.begin(), values.end(), [](double v) { return v < 0; })) {
      std::printf("%u,%u: cannot pin\n", a, b);
      status = 1;
      continue;
    }
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%u,%u: %.0f ns per crossing (median of %u;", a, b, sorted[sorted.size() / 2],
                rounds);
    for (double v : values) std::printf(" %.0f", v);
    std::printf(")\n");
  }
  return status;
}
