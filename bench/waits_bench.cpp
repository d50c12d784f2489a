// waits_bench.cpp: what a waiting endpoint of our queue costs while it
// waits, and how close to its time-out it ends.
//
// qvx_waits_bench (built with -DQVX_BUILD_BENCH=ON) plays every part
// in one process: the server endpoint creates a queue of 64 blocks of 128
// bytes, a client fills it, and a writer thread sends one more message,
// which cannot fit, with a time-out; nobody reads. A flooding thread, where
// a case asks for one, sets an event of the queue in a loop meanwhile, as a
// peer of the same user could. The waiting thread's own figures are taken
// around the wait (waits_usage.h): its CPU time (user + system) and, on
// Linux, its voluntary context switches, which count its wake-ups from
// sleep (Windows keeps no such count: "-").
//
// Cases, each run --rounds times (default 3) and printed one line a run:
//   event     the writer waits on the free-blocks event (our receiver)
//   plain     the writer does not know the event: the 1 ms poll
//   flooded   the free-blocks event set in a loop by another thread
//   notify    the server's wait_for_message with the server-notify event
//             set in a loop and nothing queued
// at time-outs of 10, 100 and 1000 ms. The columns: the time-out, what the
// wait took, by how much it overran, the thread's CPU as a share of the
// wait, its wake-ups per second, the result.
//
// Usage: qvx_waits_bench [--rounds N] [--case NAME]...

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/waits_usage.h"
#include "platform/platform.h"
#include "xqueue/xqueue.h"
#include "xqueue/xqueue_test_helper.h"

namespace {

// An endpoint that can act as one of a peer without the free-blocks event.
class BenchQueue : public XQueue {
 public:
  void forget_free_blocks_event() { XQueueTestHelper::forget_free_blocks_event(*this); }
};

using bench::ThreadUsage;
using bench::thread_usage;

// Sets the named event in a loop until destroyed.
class Flood {
 public:
  explicit Flood(const std::string& event_name) {
    if (platform::open_event(event_name.c_str(), &event_) != platform::Status::kOk) {
      std::fprintf(stderr, "qvx_waits_bench: cannot open %s\n", event_name.c_str());
      std::exit(1);
    }
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) platform::set_event(event_);
    });
  }
  ~Flood() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }

 private:
  platform::EventHandle event_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Measured {
  double took_ms = 0;
  ThreadUsage used;
  XQueueResult result = XQueueResult::Ok;
};

// One wait of `timeout_ms` by the case `name` on a fresh queue.
Measured run_case(const std::string& name, std::uint32_t timeout_ms, int serial) {
  const std::string queue_name =
      "waits bench " + std::to_string(platform::current_process_id()) + "-" +
      std::to_string(serial);
  BenchQueue server;
  BenchQueue client;
  if (server.create(queue_name.c_str(), 64, 128) != XQueueResult::Ok ||
      client.open(queue_name.c_str()) != XQueueResult::Ok) {
    std::fprintf(stderr, "qvx_waits_bench: cannot make the queue\n");
    std::exit(1);
  }
  const std::string full = server.full_name();
  std::unique_ptr<Flood> flood;
  Measured m;
  const auto measure = [&m](auto wait) {
    const ThreadUsage before = thread_usage();
    const auto start = std::chrono::steady_clock::now();
    m.result = wait();
    m.took_ms = std::chrono::duration<double, std::milli>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    const ThreadUsage after = thread_usage();
    m.used = {after.cpu_ms - before.cpu_ms,
              before.wakes < 0 ? -1 : after.wakes - before.wakes};
  };
  if (name == "notify") {
    flood = std::make_unique<Flood>("XQueue_ServerNotify_" + full);
    std::thread([&] { measure([&] { return server.wait_for_message(timeout_ms); }); }).join();
    return m;
  }
  // Two messages of 32 blocks fill the queue.
  std::vector<unsigned char> fill(3328, 0x5A);
  for (int i = 0; i < 2; ++i) {
    if (client.send(fill.data(), 3328, 100) != XQueueResult::Ok) {
      std::fprintf(stderr, "qvx_waits_bench: cannot fill the queue\n");
      std::exit(1);
    }
  }
  if (name == "plain") client.forget_free_blocks_event();
  if (name == "flooded") flood = std::make_unique<Flood>("XQueue_FreeBlocks_" + full);
  const unsigned char one[10] = {};
  std::thread([&] { measure([&] { return client.send(one, sizeof(one), timeout_ms); }); })
      .join();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::vector<std::string> cases;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--case") == 0 && i + 1 < argc) {
      cases.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: qvx_waits_bench [--rounds N] [--case NAME]...\n");
      return 2;
    }
  }
  if (cases.empty()) cases = {"event", "plain", "flooded", "notify"};
  std::printf("%-8s %8s %10s %9s %7s %9s %s\n", "case", "time-out", "took ms", "overrun",
              "CPU %", "wakes/s", "result");
  int serial = 0;
  for (const std::string& name : cases) {
    for (const std::uint32_t timeout : {10u, 100u, 1000u}) {
      for (int round = 0; round < rounds; ++round) {
        const Measured m = run_case(name, timeout, serial++);
        const double overrun = (m.took_ms - timeout) / timeout * 100.0;
        char wakes[32] = "-";
        if (m.used.wakes >= 0) {
          std::snprintf(wakes, sizeof(wakes), "%.0f",
                        static_cast<double>(m.used.wakes) / (m.took_ms / 1000.0));
        }
        std::printf("%-8s %8u %10.2f %8.1f%% %7.2f %9s %d\n", name.c_str(), timeout,
                    m.took_ms, overrun, m.used.cpu_ms / m.took_ms * 100.0, wakes,
                    static_cast<int>(m.result));
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
