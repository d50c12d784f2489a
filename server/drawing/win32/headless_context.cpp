// headless_context.cpp (Windows): WGL has no context without a window, so
// the headless context belongs to a window that is never shown. Pictures
// are drawn into framebuffer objects, never into its buffer.

#include "server/drawing/gl_context.h"

#include "server/drawing/gl_api.h"
#include "server/drawing/win32/wgl_window.h"

namespace {

class HiddenWindowContext : public GlContext {
 public:
  explicit HiddenWindowContext(WglWindow window) : window_(std::move(window)) {}
  std::string description() const override {
    return current_context_description();
  }

 private:
  WglWindow window_;
};

}  // namespace

std::unique_ptr<GlContext> create_headless_context(std::string* error) {
  WglWindow window;
  if (!window.create("QVX offscreen", 16, 16, /*visible=*/false, error)) {
    return nullptr;
  }
  if (!load_gl_entry_points(error)) return nullptr;
  return std::make_unique<HiddenWindowContext>(std::move(window));
}
