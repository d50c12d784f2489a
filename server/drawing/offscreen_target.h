// offscreen_target.h: a framebuffer object of the current context that a
// picture is drawn into and read back from: multisampled colour and depth,
// resolved for reading kReadRows rows at a time into a plain colour buffer
// of that height, and into one of the whole picture only for a window.
//
// Threads: the context's thread; the GL objects belong to that context, and
// the destructor must run while it is current.

#ifndef QVX_SERVER_DRAWING_OFFSCREEN_TARGET_H_
#define QVX_SERVER_DRAWING_OFFSCREEN_TARGET_H_

#include <string>

#include "server/pictures/image.h"

// The rows of the band a picture is read back through.
inline constexpr int kReadRows = 64;

class OffscreenTarget {
 public:
  // `samples` per pixel: 4 for pictures (fewer where the context offers
  // fewer), 0 for a picture read pixel by pixel (the preview's ids).
  explicit OffscreenTarget(int samples) : wanted_samples_(samples) {}
  ~OffscreenTarget();
  OffscreenTarget(const OffscreenTarget&) = delete;
  OffscreenTarget& operator=(const OffscreenTarget&) = delete;

  // Makes the buffers width x height (again, when the size changed) and
  // binds the framebuffer to draw into. False, with the reason, when the
  // framebuffer is incomplete.
  bool bind(int width, int height, std::string* error);
  // The drawn picture, rows from the top.
  Image read() const;
  // Copies the drawn picture into framebuffer 0 (a window), scaled to
  // width x height.
  void copy_to_window(int width, int height) const;

 private:
  void release();

  const int wanted_samples_;
  int width_ = 0;
  int height_ = 0;
  unsigned draw_framebuffer_ = 0;
  unsigned colour_ = 0;
  unsigned depth_ = 0;
  // A plain colour buffer and its framebuffer: the band by bind(), the
  // window's copy when a window first needs it.
  struct Plain {
    unsigned framebuffer = 0;
    unsigned colour = 0;
    int width = 0;
    int height = 0;
    bool make(int w, int h);
    void release();
  };
  Plain band_;                 // read() resolves through it
  mutable Plain window_copy_;  // copy_to_window() resolves into it
};

#endif  // QVX_SERVER_DRAWING_OFFSCREEN_TARGET_H_
