// stop_signal_posix.cpp: SIGINT and SIGTERM set the stop flag.

#include "server/stop_signal.h"

#include <atomic>
#include <csignal>

#include <signal.h>

namespace stop_signal {
namespace {

// 0 until a signal arrived, then its number. A lock-free atomic is safe to
// store from a signal handler; relaxed order is enough because the flag
// carries no other data: the loop only needs to see it eventually.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int number) {
  g_signal.store(number, std::memory_order_relaxed);
}

// The server's own request (request()), or null. Release and acquire: the
// reason is a string literal, so the pointer is all that must arrive.
std::atomic<const char*> g_own_request{nullptr};

}  // namespace

bool install() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND: the second signal takes the default action and ends a
  // server that does not get to a clean stop.
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  return sigaction(SIGINT, &action, nullptr) == 0 &&
         sigaction(SIGTERM, &action, nullptr) == 0;
}

const char* requested() {
  switch (g_signal.load(std::memory_order_relaxed)) {
    case 0: return g_own_request.load(std::memory_order_acquire);
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
  }
}

void request(const char* reason) {
  g_own_request.store(reason, std::memory_order_release);
}

void cleanup_done() {}

}  // namespace stop_signal
