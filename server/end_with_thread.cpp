// end_with_thread.cpp: the watch of end_with_thread.h.

#include "server/end_with_thread.h"

#include "platform/platform.h"
#include "server/stop_signal.h"

namespace {

// How often the watched thread is looked at.
constexpr std::uint64_t kLookEveryMs = 100;

}  // namespace

EndWithThread::EndWithThread(std::uint32_t thread_id) : thread_id_(thread_id) {}

void EndWithThread::poll() {
  if (thread_id_ == 0) return;
  const std::uint64_t now = platform::monotonic_ms();
  if (now < next_look_ms_) return;
  next_look_ms_ = now + kLookEveryMs;
  if (!platform::thread_exists(thread_id_)) stop_signal::request("the thread it ends with ended");
}
