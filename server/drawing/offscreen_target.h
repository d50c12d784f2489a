// offscreen_target.h: a framebuffer object of the current context that a
// picture is drawn into and read back from: colour and depth at one
// sample per pixel (shapes smooth their own edges: gl_renderer.h), read
// back kReadRows rows at a time, copied straight to a window.
//
// Threads: the context's thread; the GL objects belong to that context, and
// the destructor must run while it is current.

#ifndef QVX_SERVER_DRAWING_OFFSCREEN_TARGET_H_
#define QVX_SERVER_DRAWING_OFFSCREEN_TARGET_H_

#include <cstdint>
#include <functional>
#include <string>

#include "server/pictures/image.h"

// The rows of the band a picture is read back through.
inline constexpr int kReadRows = 64;

class OffscreenTarget {
 public:
  OffscreenTarget() = default;
  ~OffscreenTarget();
  OffscreenTarget(const OffscreenTarget&) = delete;
  OffscreenTarget& operator=(const OffscreenTarget&) = delete;

  // Makes the buffers width x height (again, when the size changed) and
  // binds the framebuffer to draw into. False, with the reason, when the
  // framebuffer is incomplete.
  bool bind(int width, int height, std::string* error);
  // The drawn picture, rows from the top.
  Image read() const;
  // The same rows handed out one at a time, from the top, as they are read
  // back (no whole copy of the picture); false from `row` stops the reading
  // and is returned.
  using RowSink = std::function<bool(const std::uint8_t* rgb)>;
  bool read_rows(const RowSink& row) const;
  // Copies the drawn picture into framebuffer 0 (a window), scaled to
  // width x height.
  void copy_to_window(int width, int height) const;

 private:
  void release();

  int width_ = 0;
  int height_ = 0;
  unsigned framebuffer_ = 0;
  unsigned colour_ = 0;
  unsigned depth_ = 0;
};

#endif  // QVX_SERVER_DRAWING_OFFSCREEN_TARGET_H_
