// end_with_thread.cpp: the watch of end_with_thread.h.

#include "server/end_with_thread.h"

#include <chrono>

#include "platform/platform.h"
#include "server/stop_signal.h"

namespace {

// How often the watched thread is looked at: a look reads /proc on Linux,
// so not much more often than a person would notice.
constexpr auto kLookEvery = std::chrono::milliseconds(100);

}  // namespace

EndWithThread::EndWithThread(std::uint32_t thread_id) {
  if (thread_id == 0) return;
  // The mark now: a later thread given the same id is not the one asked for.
  const std::uint64_t mark = platform::thread_start_mark(thread_id);
  watcher_ = std::thread([this, thread_id, mark] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      if (mark == 0 || platform::thread_start_mark(thread_id) != mark) {
        stop_signal::request("the thread it ends with ended");
        return;
      }
      wake_.wait_for(lock, kLookEvery, [this] { return done_; });
    }
  });
}

EndWithThread::~EndWithThread() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}
