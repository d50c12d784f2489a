// wgl_window.cpp (Windows): the window class, the pixel format and the
// context.

#include "server/drawing/win32/wgl_window.h"

namespace {

constexpr char kClassName[] = "QVXViewerWindow";

struct Hook {
  WindowMessageHandler handler = nullptr;
  void* owner = nullptr;
};

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w,
                                  LPARAM l) {
  auto* hook =
      reinterpret_cast<Hook*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (hook != nullptr && hook->handler != nullptr) {
    bool handled = false;
    const LRESULT result =
        hook->handler(hook->owner, window, message, w, l, &handled);
    if (handled) return result;
  }
  if (message == WM_NCDESTROY && hook != nullptr) {
    SetWindowLongPtrA(window, GWLP_USERDATA, 0);
    delete hook;
  }
  return DefWindowProcA(window, message, w, l);
}

bool register_class() {
  static const bool registered = [] {
    WNDCLASSA window_class{};
    // CS_OWNDC: the device context and its pixel format stay the window's.
    window_class.style = CS_OWNDC | CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.lpszClassName = kClassName;
    return RegisterClassA(&window_class) != 0;
  }();
  return registered;
}

std::string failure(const char* what) {
  return std::string(what) + " failed (error " +
         std::to_string(GetLastError()) + ")";
}

}  // namespace

void set_window_message_handler(HWND window, WindowMessageHandler handler,
                                void* owner) {
  auto* hook =
      reinterpret_cast<Hook*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (hook == nullptr) {
    hook = new Hook;
    SetWindowLongPtrA(window, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(hook));
  }
  hook->handler = handler;
  hook->owner = owner;
}

bool WglWindow::create(const char* title, int width, int height, bool visible,
                       std::string* error) {
  if (!register_class()) {
    *error = failure("RegisterClass");
    return false;
  }
  const DWORD style = WS_OVERLAPPEDWINDOW;
  RECT frame{0, 0, width, height};
  AdjustWindowRect(&frame, style, FALSE);
  window_ = CreateWindowExA(0, kClassName, title, style, CW_USEDEFAULT,
                            CW_USEDEFAULT, frame.right - frame.left,
                            frame.bottom - frame.top, nullptr, nullptr,
                            GetModuleHandleA(nullptr), nullptr);
  if (window_ == nullptr) {
    *error = failure("CreateWindowEx");
    return false;
  }
  device_ = GetDC(window_);
  PIXELFORMATDESCRIPTOR format{};
  format.nSize = sizeof format;
  format.nVersion = 1;
  format.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  format.iPixelType = PFD_TYPE_RGBA;
  format.cColorBits = 24;
  format.cAlphaBits = 8;
  format.cDepthBits = 24;
  format.iLayerType = PFD_MAIN_PLANE;
  const int chosen = ChoosePixelFormat(device_, &format);
  if (chosen == 0 || !SetPixelFormat(device_, chosen, &format)) {
    *error = failure("ChoosePixelFormat/SetPixelFormat (is an OpenGL driver "
                     "there?)");
    release();
    return false;
  }
  context_ = wglCreateContext(device_);
  if (context_ == nullptr || !wglMakeCurrent(device_, context_)) {
    *error = failure("wglCreateContext/wglMakeCurrent");
    release();
    return false;
  }
  if (visible) {
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
  }
  return true;
}

void WglWindow::release() {
  if (context_ != nullptr) {
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(context_);
    context_ = nullptr;
  }
  if (device_ != nullptr) {
    ReleaseDC(window_, device_);
    device_ = nullptr;
  }
  if (window_ != nullptr) {
    DestroyWindow(window_);
    window_ = nullptr;
  }
}
