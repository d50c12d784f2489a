// gl_context.h: an OpenGL 3.3 context of the drawing thread.
//
// The headless context has no window and needs no display: on Linux EGL's
// surfaceless platform, on Windows a hidden window's WGL context (WGL has
// no windowless contexts). Pictures are drawn into framebuffer objects
// (offscreen_target.h), never into a window's buffer. One file per system:
// posix/headless_context.cpp, win32/headless_context.cpp.
//
// Threads: created on the drawing thread and current there; used and
// destroyed there only.

#ifndef QVX_SERVER_DRAWING_GL_CONTEXT_H_
#define QVX_SERVER_DRAWING_GL_CONTEXT_H_

#include <memory>
#include <string>

class GlContext {
 public:
  virtual ~GlContext() = default;
  // "OpenGL <version> on <renderer>", for the log.
  virtual std::string description() const = 0;
};

// A headless context, current on the calling thread, its entry points
// loaded (gl_api.h); null with the reason when none can be made.
std::unique_ptr<GlContext> create_headless_context(std::string* error);

// The description of the current context.
std::string current_context_description();

#endif  // QVX_SERVER_DRAWING_GL_CONTEXT_H_
