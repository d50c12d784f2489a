// window.cpp (Windows): the viewer's window on plain Win32 with a WGL
// context (wgl_window.h). Its messages arrive through PeekMessage on the
// drawing thread; the window procedure's hook turns the ones that matter
// into WindowEvents in a queue that poll() hands out.

#include "server/window/window.h"

#include <windows.h>
#include <windowsx.h>

#include <deque>

#include "server/drawing/gl_api.h"
#include "server/drawing/win32/wgl_window.h"

namespace {

// Turns Win32 messages into WindowEvents and hands them out one at a time. poll() dispatches the
// thread's messages only while events_ is empty; the dispatched message reaches on_message(),
// which forwards it to handle(), and handle() appends to events_. The window's message handler
// holds this object's address, so it is registered in the constructor and cleared in the
// destructor. Mouse movement is reported as a difference from last_x_ and last_y_, which presses
// and moves keep current. open_window() builds the object only after the window exists and its
// OpenGL entry points are loaded.
class Win32Window : public Window {
 public:
  explicit Win32Window(WglWindow window) : window_(std::move(window)) {
    set_window_message_handler(window_.handle(), &Win32Window::on_message,
                               this);
  }
  // Members are destroyed after this body, events_ before window_, so a message arriving in
  // between would otherwise be queued into a dead deque.
  ~Win32Window() override {
    set_window_message_handler(window_.handle(), nullptr, nullptr);
  }
  // A copy or a moved object would lie at another address than the one registered as the handler's
  // owner.
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  bool poll(WindowEvent* event) override {
    MSG message;
    // A dispatched message may add no event, so the loop goes on until one does or the message
    // queue is empty.
    while (events_.empty() &&
           PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE) != 0) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    if (events_.empty()) return false;
    *event = events_.front();
    events_.pop_front();
    return true;
  }

  void drawable_size(int* width, int* height) const override {
    // A minimised window has an empty client area and gives 0 x 0, which callers must expect.
    RECT client{};
    GetClientRect(window_.handle(), &client);
    *width = client.right - client.left;
    *height = client.bottom - client.top;
  }

  void set_title(const std::string& title) override {
    SetWindowTextA(window_.handle(), title.c_str());
  }

  void swap() override { SwapBuffers(window_.device()); }

 private:
  static WindowEvent::Button button_of(UINT message) {
    switch (message) {
      case WM_RBUTTONDOWN:
      case WM_RBUTTONUP:
        return WindowEvent::Button::kRight;
      case WM_MBUTTONDOWN:
      case WM_MBUTTONUP:
        return WindowEvent::Button::kMiddle;
      default:
        return WindowEvent::Button::kLeft;
    }
  }

  static LRESULT on_message(void* owner, HWND window, UINT message, WPARAM w,
                            LPARAM l, bool* handled) {
    return static_cast<Win32Window*>(owner)->handle(window, message, w, l,
                                                    handled);
  }

  LRESULT handle(HWND window, UINT message, WPARAM w, LPARAM l,
                 bool* handled) {
    WindowEvent event;
    switch (message) {
      case WM_CLOSE:
        // The server stops and then destroys the window itself.
        event.kind = WindowEvent::Kind::kClose;
        // The default handling of WM_CLOSE would destroy the window at once, hence `handled`.
        events_.push_back(event);
        *handled = true;
        return 0;
      case WM_KEYDOWN:
        // A key held down is one press (bit 30: the key was down before).
        if ((l & (LPARAM{1} << 30)) != 0) return 0;
        event.kind = WindowEvent::Kind::kKey;
        // The virtual keys of letters and digits are their upper-case
        // characters.
        if (w == VK_ESCAPE) {
          event.key = 27;
        } else if ((w >= 'A' && w <= 'Z') || (w >= '0' && w <= '9')) {
          event.key = static_cast<char>(w);
        } else {
          // Digits on the numeric keypad have virtual keys of their own and end here too.
          return 0;
        }
        events_.push_back(event);
        return 0;
      case WM_LBUTTONDOWN:
      case WM_RBUTTONDOWN:
      case WM_MBUTTONDOWN:
        // Capture keeps the moves and the release coming when the pointer leaves the window.
        // Coordinates can then be negative, which GET_X_LPARAM and GET_Y_LPARAM preserve.
        SetCapture(window);
        last_x_ = GET_X_LPARAM(l);
        last_y_ = GET_Y_LPARAM(l);
        event.kind = WindowEvent::Kind::kPress;
        event.button = button_of(message);
        event.x = last_x_;
        event.y = last_y_;
        events_.push_back(event);
        return 0;
      case WM_LBUTTONUP:
      case WM_RBUTTONUP:
      case WM_MBUTTONUP:
        // `w` tells which buttons are still down: releasing left while right is held keeps the
        // capture for the right drag.
        if ((w & (MK_LBUTTON | MK_RBUTTON | MK_MBUTTON)) == 0) ReleaseCapture();
        event.kind = WindowEvent::Kind::kRelease;
        event.button = button_of(message);
        event.x = GET_X_LPARAM(l);
        event.y = GET_Y_LPARAM(l);
        events_.push_back(event);
        return 0;
      case WM_MOUSEMOVE: {
        const int x = GET_X_LPARAM(l);
        const int y = GET_Y_LPARAM(l);
        event.kind = WindowEvent::Kind::kDrag;
        event.dx = x - last_x_;
        event.dy = y - last_y_;
        event.x = x;
        event.y = y;
        last_x_ = x;
        last_y_ = y;
        // With several buttons held, left wins over right, and right over middle.
        if ((w & MK_LBUTTON) != 0) {
          event.button = WindowEvent::Button::kLeft;
        } else if ((w & MK_RBUTTON) != 0) {
          event.button = WindowEvent::Button::kRight;
        } else if ((w & MK_MBUTTON) != 0) {
          event.button = WindowEvent::Button::kMiddle;
        } else {
          event.kind = WindowEvent::Kind::kPointer;
        }
        events_.push_back(event);
        return 0;
      }
      case WM_MOUSEWHEEL:
        event.kind = WindowEvent::Kind::kWheel;
        // Fractions of a notch survive: a delta of 60 with WHEEL_DELTA 120 gives 0.5.
        event.wheel = static_cast<float>(GET_WHEEL_DELTA_WPARAM(w)) /
                      static_cast<float>(WHEEL_DELTA);
        events_.push_back(event);
        return 0;
      case WM_SIZE:
        event.kind = WindowEvent::Kind::kResize;
        events_.push_back(event);
        return 0;
      case WM_PAINT:
        // Until its area is validated, Windows keeps producing WM_PAINT, and a caller that polls
        // until there is no event would never finish.
        ValidateRect(window, nullptr);
        event.kind = WindowEvent::Kind::kExpose;
        events_.push_back(event);
        *handled = true;
        return 0;
      default:
        return 0;
    }
  }

  WglWindow window_;
  std::deque<WindowEvent> events_;
  int last_x_ = 0;
  int last_y_ = 0;
};

}  // namespace

bool display_available() { return true; }

std::unique_ptr<Window> open_window(const std::string& title, int width,
                                    int height, std::string* error) {
  WglWindow window;
  if (!window.create(title.c_str(), width, height, /*visible=*/true, error)) {
    return nullptr;
  }
  // Entry points are looked up through the current context, so the window has to be created first.
  // On failure the local `window` is given up on return.
  if (!load_gl_entry_points(error)) return nullptr;
  return std::make_unique<Win32Window>(std::move(window));
}
