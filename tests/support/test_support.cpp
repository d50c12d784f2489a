// test_support.cpp: the test main (suite or child entry), the watchdog and
// the child-process helpers.

#include "tests/support/test_support.h"

#include <atomic>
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

void start_watchdog() {
  unsigned seconds = kWatchdogSeconds;
  if (const char* text = std::getenv("QVX_TEST_WATCHDOG_S")) {
    seconds = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  }
  if (seconds == 0) return;
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::fprintf(stderr, "watchdog: process %u still running after %u s, aborting\n",
                 platform::current_process_id(), seconds);
    std::fflush(stderr);
    std::_Exit(97);
  }).detach();
}

}  // namespace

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

}  // namespace test_support

int main(int argc, char** argv) {
  test_support::start_watchdog();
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
