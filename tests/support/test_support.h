// test_support.h: helpers for tests that run real separate processes.
//
// A test binary linked with qvx_test_support has a main that either runs the
// GoogleTest suite or, when started as `<binary> --child NAME ARGS...`, runs
// the child entry registered under NAME and exits with its return value.
// Tests thus re-run their own binary as the peer process.
//
// Every test process also carries a watchdog: if it is still running after
// kWatchdogSeconds (QVX_TEST_WATCHDOG_S overrides) it prints a line and
// aborts, so a deadlock fails instead of hanging. And every render server
// the run starts ends with it (end_servers_with_this_run).

#ifndef QVX_TESTS_SUPPORT_TEST_SUPPORT_H_
#define QVX_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace test_support {

inline constexpr unsigned kWatchdogSeconds = 110;

// The render server's variable for the thread it ends with
// (server/server_options.h, QVX_SERVER_END_WITH_THREAD).
inline constexpr char kEndServersWithVariable[] = "QVX_SERVER_END_WITH_THREAD";

// Sets that variable to this thread's id, unless it is set already (a
// child entry, or a program the suite runs, inherits the outermost test
// process's): every render server started from the run, directly or
// detached by a client, inherits it and stops once that thread has ended,
// so that a test that fails, crashes or is aborted by the watchdog leaves
// no server running. The test main calls it first.
void end_servers_with_this_run();

using ChildMain = int (*)(const std::vector<std::string>& args);

struct ChildRegistration {
  ChildRegistration(const char* name, ChildMain main);
};

// Defines a child entry: QVX_CHILD(name) { ... return code; } with the
// arguments in `args`.
#define QVX_CHILD(name)                                                     \
  static int qvx_child_##name(const std::vector<std::string>& args);       \
  static const ::test_support::ChildRegistration qvx_child_reg_##name(     \
      #name, &qvx_child_##name);                                           \
  static int qvx_child_##name([[maybe_unused]] const std::vector<std::string>& args)

// Starts this test binary as the child NAME with ARGS.
platform::Status spawn_child(const std::string& name,
                             const std::vector<std::string>& args,
                             platform::ChildHandle* out);

// Waits for the child; returns its exit code, or -1 when it did not end
// within timeout_ms (it is then killed and reaped).
int wait_child(const platform::ChildHandle& child,
               std::uint32_t timeout_ms = 60000);

// A name no other test process uses: base + process id + a counter.
std::string unique_name(const std::string& base);

// Polls `condition` every 5 ms until it holds or timeout_ms passed.
template <class Condition>
bool eventually(Condition condition, std::uint32_t timeout_ms = 20000) {
  const std::uint64_t end = platform::monotonic_ms() + timeout_ms;
  while (!condition()) {
    if (platform::monotonic_ms() > end) return false;
    platform::sleep_ms(5);
  }
  return true;
}

// Runs `wait` on a thread of its own. True when it returned within
// limit_ms; otherwise `unblock` (called on this thread) ends it, it is
// joined and the answer is false, so that a wait that never ends fails its
// test with a message instead of stalling the run.
bool returns_within(std::uint32_t limit_ms, const std::function<void()>& wait,
                    const std::function<void()>& unblock);

}  // namespace test_support

#endif  // QVX_TESTS_SUPPORT_TEST_SUPPORT_H_
