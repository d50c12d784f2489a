// presenter.h: a place where the drawing thread shows a render: the window,
// the picture file, the preview in the log. The serving loop knows none of
// them; it posts frames (frame_mailbox.h), and the drawing loop
// (drawing_loop.h) hands each to every presenter.
//
// Threads: the drawing thread only, with the renderer's context current.

#ifndef QVX_SERVER_DRAWING_PRESENTER_H_
#define QVX_SERVER_DRAWING_PRESENTER_H_

#include "server/drawing/frame_mailbox.h"
#include "server/drawing/renderer.h"
#include "server/drawing/view.h"

class Presenter {
 public:
  virtual ~Presenter() = default;

  // A render's scene, already in the renderer (Renderer::set_scene), and
  // the view its camera gives.
  virtual void present(const Frame& frame, const View& view,
                       Renderer* renderer) = 0;

  // Between frames, every few milliseconds: a window's events and redraw.
  // Returns null, or why the server should stop ("window closed"; a string
  // literal).
  virtual const char* idle(Renderer* /*renderer*/) { return nullptr; }
};

#endif  // QVX_SERVER_DRAWING_PRESENTER_H_
