// stop_signal_win32.cpp: console control events set the stop flag.
//
// Windows calls the handler on a thread of its own. For Ctrl-C and
// Ctrl-Break the process goes on once the handler returns; for the close,
// log-off and shut-down events the system ends the process as soon as the
// handler returns, so the handler waits (bounded, below the system's own
// five-second limit) until the main thread says its cleanup is done.

#include "server/stop_signal.h"

#include <windows.h>

#include <atomic>

namespace stop_signal {
namespace {

constexpr DWORD kNoEvent = 0xFFFFFFFFu;
constexpr DWORD kCloseWaitMs = 4000;

// The control event that arrived first, or kNoEvent. Relaxed order: the
// flag carries no other data, the loop only needs to see it eventually.
std::atomic<DWORD> g_event{kNoEvent};
// Manual-reset, set by cleanup_done().
HANDLE g_cleanup_done = nullptr;

BOOL WINAPI on_control_event(DWORD event) {
  DWORD expected = kNoEvent;
  if (!g_event.compare_exchange_strong(expected, event,
                                       std::memory_order_relaxed)) {
    // A second request: let the default handler end the process.
    return FALSE;
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
      event == CTRL_SHUTDOWN_EVENT) {
    if (g_cleanup_done != nullptr) {
      WaitForSingleObject(g_cleanup_done, kCloseWaitMs);
    }
  }
  return TRUE;
}

// The server's own request (request()), or null. Release and acquire: the
// reason is a string literal, so the pointer is all that must arrive.
std::atomic<const char*> g_own_request{nullptr};

}  // namespace

bool install() {
  if (g_cleanup_done == nullptr) {
    g_cleanup_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  return SetConsoleCtrlHandler(on_control_event, TRUE) != 0;
}

const char* requested() {
  switch (g_event.load(std::memory_order_relaxed)) {
    case kNoEvent: return g_own_request.load(std::memory_order_acquire);
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "console close";
    case CTRL_LOGOFF_EVENT: return "log-off";
    case CTRL_SHUTDOWN_EVENT: return "shut-down";
    default: return "a console event";
  }
}

void request(const char* reason) {
  g_own_request.store(reason, std::memory_order_release);
}

void cleanup_done() {
  if (g_cleanup_done != nullptr) SetEvent(g_cleanup_done);
}

}  // namespace stop_signal
