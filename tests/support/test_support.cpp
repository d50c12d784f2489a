// test_support.cpp: the test main (suite or child entry), the watchdog and
// the child-process helpers.

#include "tests/support/test_support.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace test_support {
namespace {

std::map<std::string, ChildMain>& registry() {
  static std::map<std::string, ChildMain> children;
  return children;
}

// Ends the process when it outlives its bound. Stopped and joined before
// main returns: a thread still running at exit upsets some runtimes.
class Watchdog {
 public:
  Watchdog() {
    unsigned seconds = kWatchdogSeconds;
    if (const char* text = std::getenv("QVX_TEST_WATCHDOG_S")) {
      seconds = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    }
    if (seconds == 0) return;
    thread_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stop_.wait_for(lock, std::chrono::seconds(seconds),
                         [this] { return stopping_; })) {
        return;
      }
      std::fprintf(stderr, "watchdog: process %u still running after %u s, aborting\n",
                   platform::current_process_id(), seconds);
      std::fflush(stderr);
      std::_Exit(97);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

void end_servers_with_this_run() {
  // A child entry, or a program the suite runs, keeps the outermost test
  // process's thread: a server it starts may outlive it within the test.
  if (std::getenv(kEndServersWithVariable) != nullptr) return;
  const std::string id = std::to_string(platform::current_thread_id());
#if defined(_WIN32)
  _putenv_s(kEndServersWithVariable, id.c_str());
#else
  ::setenv(kEndServersWithVariable, id.c_str(), 1);
#endif
}

ChildRegistration::ChildRegistration(const char* name, ChildMain main) {
  registry()[name] = main;
}

platform::Status spawn_child(const std::string& name,
                             const std::vector<std::string>& args,
                             platform::ChildHandle* out) {
  std::vector<std::string> full{"--child", name};
  full.insert(full.end(), args.begin(), args.end());
  return platform::spawn_process(platform::current_program_path(), full, out);
}

int wait_child(const platform::ChildHandle& child, std::uint32_t timeout_ms) {
  int code = -1;
  if (platform::wait_process(child, timeout_ms, &code) == platform::Status::kOk) {
    return code;
  }
  platform::kill_process(child);
  platform::wait_process(child, 10000, &code);
  return -1;
}

std::string unique_name(const std::string& base) {
  static std::atomic<unsigned> counter{0};
  return base + " " + std::to_string(platform::current_process_id()) + "-" +
         std::to_string(counter.fetch_add(1));
}

bool returns_within(std::uint32_t limit_ms, const std::function<void()>& wait,
                    const std::function<void()>& unblock) {
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    wait();
    done.store(true);
  });
  const std::uint64_t end = platform::monotonic_ms() + limit_ms;
  while (!done.load() && platform::monotonic_ms() < end) platform::sleep_ms(5);
  const bool returned = done.load();
  if (!returned) unblock();
  waiter.join();
  return returned;
}

}  // namespace test_support

int main(int argc, char** argv) {
  test_support::Watchdog watchdog;
  test_support::end_servers_with_this_run();
  if (argc >= 3 && std::string(argv[1]) == "--child") {
    auto& children = test_support::registry();
    auto found = children.find(argv[2]);
    if (found == children.end()) {
      std::fprintf(stderr, "unknown child entry %s\n", argv[2]);
      return 98;
    }
    std::vector<std::string> args(argv + 3, argv + argc);
    return found->second(args);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
