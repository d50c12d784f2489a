// window.h: the viewer's window and its input, the same few calls on both
// systems; one file per system (posix/window.cpp on SDL2, win32/window.cpp
// on plain Win32 with WGL). What the input does is not the window's affair
// but the window presenter's (window_presenter.h), written once.
//
// Threads: the thread that opened the window (the drawing thread) only:
// its context is current there and its events arrive there.

#ifndef QVX_SERVER_WINDOW_WINDOW_H_
#define QVX_SERVER_WINDOW_WINDOW_H_

#include <cstdint>
#include <memory>
#include <string>

struct WindowEvent {
  enum class Kind : std::uint8_t {
    kClose,    // the window's close button, or the window manager's close
    kKey,      // `key` pressed (not its repeats): a letter (upper case) or
               // digit, or 27 for Esc
    kDrag,     // the pointer moved by dx, dy pixels with `button` held
    kPointer,  // the pointer moved to x, y with no button held
    kPress,    // `button` pressed at x, y
    kRelease,  // `button` released at x, y
    kWheel,    // the wheel turned by `wheel` notches, away from the user > 0
    kResize,   // the drawable's size changed
    kExpose,   // the window must be drawn again
  };
  enum class Button : std::uint8_t { kLeft, kMiddle, kRight };

  Kind kind = Kind::kExpose;
  char key = 0;
  Button button = Button::kLeft;
  int dx = 0;
  int dy = 0;
  // Where the pointer is (kDrag, kPointer, kPress, kRelease), in the
  // drawable's pixels from its top-left corner.
  int x = 0;
  int y = 0;
  float wheel = 0.0f;
};

class Window {
 public:
  virtual ~Window() = default;
  // The next pending event; false when there is none (never waits).
  virtual bool poll(WindowEvent* event) = 0;
  // The size of what is drawn into, in pixels.
  virtual void drawable_size(int* width, int* height) const = 0;
  virtual void set_title(const std::string& title) = 0;
  // Shows what was drawn into framebuffer 0.
  virtual void swap() = 0;
};

// Whether a window can be opened at all: on Linux when DISPLAY or
// WAYLAND_DISPLAY is set, on Windows always.
bool display_available();

// A window of width x height whose OpenGL 3.3 context is current on the
// calling thread, its entry points loaded (gl_api.h); null with the reason
// when none can be opened.
std::unique_ptr<Window> open_window(const std::string& title, int width,
                                    int height, std::string* error);

#endif  // QVX_SERVER_WINDOW_WINDOW_H_
