// wgl_window.h (Windows): a plain Win32 window with a WGL context current
// on the creating thread, for the viewer's window and, never shown, for the
// headless context. Move-only; the destructor releases the context, the
// device context and the window.
//
// Threads: the creating thread only (a window's messages arrive there).

#ifndef QVX_SERVER_DRAWING_WIN32_WGL_WINDOW_H_
#define QVX_SERVER_DRAWING_WIN32_WGL_WINDOW_H_

#include <windows.h>

#include <string>

class WglWindow {
 public:
  WglWindow() = default;
  ~WglWindow() { release(); }
  WglWindow(WglWindow&& other) noexcept { take(other); }
  WglWindow& operator=(WglWindow&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  WglWindow(const WglWindow&) = delete;
  WglWindow& operator=(const WglWindow&) = delete;

  // A window whose client area is width x height, with a context current.
  bool create(const char* title, int width, int height, bool visible,
              std::string* error);
  HWND handle() const { return window_; }
  HDC device() const { return device_; }

 private:
  void release();
  void take(WglWindow& other) {
    window_ = other.window_;
    device_ = other.device_;
    context_ = other.context_;
    other.window_ = nullptr;
    other.device_ = nullptr;
    other.context_ = nullptr;
  }

  HWND window_ = nullptr;
  HDC device_ = nullptr;
  HGLRC context_ = nullptr;
};

// The window procedure's hook: windows of WglWindow send their messages to
// the handler registered for them (the viewer's window); null: default.
using WindowMessageHandler = LRESULT (*)(void* owner, HWND window, UINT message,
                                         WPARAM w, LPARAM l, bool* handled);
void set_window_message_handler(HWND window, WindowMessageHandler handler,
                                void* owner);

#endif  // QVX_SERVER_DRAWING_WIN32_WGL_WINDOW_H_
