// frame_mailbox.h: how a render's scene passes from the serving thread to
// the drawing thread.
//
// The serving thread posts a snapshot (Scene::snapshot(): the scene as it
// was, read-only, sharing its unchanged objects with the serving thread's
// scene) for every render; the drawing thread takes them. The mailbox holds
// one frame, and what a post does when a frame is still there is the
// mailbox's hand-over:
//   - kNewest: the waiting frame is replaced by the newer one. A post never
//     waits for drawing (the lock is held only to swap a pointer), so a
//     client streaming renders runs at the queue's pace, not the screen's,
//     and the drawing side draws the newest render each time it is free.
//   - kEvery: the post waits until the drawing thread has taken the frame
//     before it, so every render is drawn. The serving thread then takes
//     messages no faster than the drawing side draws, and a fast client
//     waits for room in the queue instead of losing renders. One frame is
//     drawn while the next waits, so serving and drawing still overlap.
// close() says that no more frames come; take() then hands out what is left
// and reports the end. The drawing thread must go on taking until then, as
// the drawing loop does, or a waiting post would never return.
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
  // A client asked for this render's picture (a tagged render): the
  // drawing side puts it into the status's picture section.
  bool picture_wanted = false;
};

class FrameMailbox {
 public:
  enum class Taken : std::uint8_t { kFrame, kNothingYet, kClosed };
  enum class HandOver : std::uint8_t { kNewest, kEvery };

  explicit FrameMailbox(HandOver hand_over = HandOver::kNewest)
      : hand_over_(hand_over) {}

  void post(Frame frame) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (hand_over_ == HandOver::kEvery && waiting_) {
        ++posts_waited_;
        taken_.wait(lock, [this] { return !waiting_; });
      }
      if (waiting_) {
        ++replaced_;
        // The newer frame's picture stands for the one it replaces.
        frame.picture_wanted = frame.picture_wanted || waiting_->picture_wanted;
      }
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
      lock.unlock();
      taken_.notify_one();
      return Taken::kFrame;
    }
    return closed_ ? Taken::kClosed : Taken::kNothingYet;
  }

  // Frames replaced before the drawing thread took them.
  std::uint64_t replaced() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replaced_;
  }

  // Posts that waited for the drawing thread to take the frame before
  // (kEvery).
  std::uint64_t posts_waited() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_waited_;
  }

 private:
  const HandOver hand_over_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;  // a frame waits, or the mailbox closed
  std::condition_variable taken_;  // the waiting frame was taken
  std::optional<Frame> waiting_;
  bool closed_ = false;
  std::uint64_t replaced_ = 0;
  std::uint64_t posts_waited_ = 0;
};

#endif  // QVX_SERVER_DRAWING_FRAME_MAILBOX_H_
