// frame_mailbox.h: how a render's scene passes from the serving thread to
// the drawing thread.
//
// The serving thread posts a snapshot (Scene::snapshot(): the scene as it
// was, read-only, sharing its unchanged objects with the serving thread's
// scene) for every render; the drawing thread takes the newest. A post never waits for drawing: the lock is held only to swap a
// pointer, and a frame not yet taken is replaced by the newer one, so a
// client streaming renders runs at the queue's pace, not the screen's.
// close() says that no more frames come; take() then hands out what is left
// and reports the end.
//
// Threads: post() and close() from the serving thread, take() from the
// drawing thread.

#ifndef QVX_SERVER_DRAWING_FRAME_MAILBOX_H_
#define QVX_SERVER_DRAWING_FRAME_MAILBOX_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "server/scene/scene.h"

struct Frame {
  std::shared_ptr<const Scene> scene;
  std::uint64_t render = 0;  // the render request it was made for
};

class FrameMailbox {
 public:
  enum class Taken : std::uint8_t { kFrame, kNothingYet, kClosed };

  void post(Frame frame) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (waiting_) ++replaced_;
      waiting_ = std::move(frame);
    }
    ready_.notify_one();
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
  }

  // Waits up to `timeout` for a frame.
  Taken take(std::chrono::milliseconds timeout, Frame* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return waiting_ || closed_; });
    if (waiting_) {
      *out = std::move(*waiting_);
      waiting_.reset();
      return Taken::kFrame;
    }
    return closed_ ? Taken::kClosed : Taken::kNothingYet;
  }

  // Frames replaced before the drawing thread took them.
  std::uint64_t replaced() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replaced_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Frame> waiting_;
  bool closed_ = false;
  std::uint64_t replaced_ = 0;
};

#endif  // QVX_SERVER_DRAWING_FRAME_MAILBOX_H_
