// window.cpp (Linux): the window, its context and its input through SDL2.
//
// SDL is told to leave the signals alone (SDL_HINT_NO_SIGNAL_HANDLERS): the
// server's own handlers (stop_signal.h) turn Ctrl-C into a clean stop.

#include "server/window/window.h"

#include <cstdlib>

#include <SDL.h>

#include "server/drawing/gl_api.h"
#include "server/drawing/posix/loaded_libraries.h"

namespace {

class SdlWindow : public Window {
 public:
  SdlWindow(SDL_Window* window, SDL_GLContext context)
      : window_(window), context_(context) {}
  ~SdlWindow() override {
    SDL_GL_MakeCurrent(window_, nullptr);
    SDL_GL_DeleteContext(context_);
    SDL_DestroyWindow(window_);
    // All of SDL, not only its video: SDL_Quit also shuts down the D-Bus
    // connection that SDL opened for the desktop's services.
    SDL_Quit();
  }
  SdlWindow(const SdlWindow&) = delete;
  SdlWindow& operator=(const SdlWindow&) = delete;

  bool poll(WindowEvent* out) override {
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
      if (translate(event, out)) return true;
    }
    return false;
  }

  void drawable_size(int* width, int* height) const override {
    SDL_GL_GetDrawableSize(window_, width, height);
  }

  void set_title(const std::string& title) override {
    SDL_SetWindowTitle(window_, title.c_str());
  }

  void swap() override { SDL_GL_SwapWindow(window_); }

 private:
  // SDL gives the pointer in the window's points, which are the
  // drawable's pixels except on a scaled (high-density) display.
  void to_pixels(int x, int y, WindowEvent* out) const {
    int points_w = 0;
    int points_h = 0;
    int pixels_w = 0;
    int pixels_h = 0;
    SDL_GetWindowSize(window_, &points_w, &points_h);
    SDL_GL_GetDrawableSize(window_, &pixels_w, &pixels_h);
    out->x = points_w > 0 ? x * pixels_w / points_w : x;
    out->y = points_h > 0 ? y * pixels_h / points_h : y;
  }

  bool translate(const SDL_Event& event, WindowEvent* out) const {
    *out = WindowEvent{};
    switch (event.type) {
      case SDL_QUIT:
        out->kind = WindowEvent::Kind::kClose;
        return true;
      case SDL_WINDOWEVENT:
        switch (event.window.event) {
          case SDL_WINDOWEVENT_CLOSE:
            out->kind = WindowEvent::Kind::kClose;
            return true;
          case SDL_WINDOWEVENT_SIZE_CHANGED:
            out->kind = WindowEvent::Kind::kResize;
            return true;
          case SDL_WINDOWEVENT_EXPOSED:
          case SDL_WINDOWEVENT_SHOWN:
            out->kind = WindowEvent::Kind::kExpose;
            return true;
          default:
            return false;
        }
      case SDL_KEYDOWN: {
        // A key held down is one press: its repeats would save a view or
        // hide and show an object again and again.
        if (event.key.repeat != 0) return false;
        out->kind = WindowEvent::Kind::kKey;
        const SDL_Keycode key = event.key.keysym.sym;
        if (key == SDLK_ESCAPE) {
          out->key = 27;
        } else if (key >= SDLK_a && key <= SDLK_z) {
          out->key = static_cast<char>('A' + (key - SDLK_a));
        } else if (key >= SDLK_0 && key <= SDLK_9) {
          out->key = static_cast<char>('0' + (key - SDLK_0));
        } else {
          return false;
        }
        return true;
      }
      case SDL_MOUSEMOTION: {
        const Uint32 state = event.motion.state;
        out->kind = WindowEvent::Kind::kDrag;
        out->dx = event.motion.xrel;
        out->dy = event.motion.yrel;
        to_pixels(event.motion.x, event.motion.y, out);
        if ((state & SDL_BUTTON_LMASK) != 0) {
          out->button = WindowEvent::Button::kLeft;
        } else if ((state & SDL_BUTTON_RMASK) != 0) {
          out->button = WindowEvent::Button::kRight;
        } else if ((state & SDL_BUTTON_MMASK) != 0) {
          out->button = WindowEvent::Button::kMiddle;
        } else {
          out->kind = WindowEvent::Kind::kPointer;
        }
        return true;
      }
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        out->kind = event.type == SDL_MOUSEBUTTONDOWN ? WindowEvent::Kind::kPress
                                                      : WindowEvent::Kind::kRelease;
        switch (event.button.button) {
          case SDL_BUTTON_LEFT: out->button = WindowEvent::Button::kLeft; break;
          case SDL_BUTTON_MIDDLE: out->button = WindowEvent::Button::kMiddle; break;
          case SDL_BUTTON_RIGHT: out->button = WindowEvent::Button::kRight; break;
          default: return false;
        }
        to_pixels(event.button.x, event.button.y, out);
        return true;
      case SDL_MOUSEWHEEL:
        out->kind = WindowEvent::Kind::kWheel;
        out->wheel = static_cast<float>(event.wheel.y) *
                     (event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f
                                                                       : 1.0f);
        return true;
      default:
        return false;
    }
  }

  SDL_Window* window_;
  SDL_GLContext context_;
};

}  // namespace

bool display_available() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

std::unique_ptr<Window> open_window(const std::string& title, int width,
                                    int height, std::string* error) {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    *error = std::string("SDL_Init: ") + SDL_GetError();
    return nullptr;
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  // The picture is drawn into a framebuffer object with its own depth,
  // then copied: the window's own buffer needs none.
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_Window* window = SDL_CreateWindow(
      title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width,
      height, SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN);
  if (window == nullptr) {
    *error = std::string("SDL_CreateWindow: ") + SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return nullptr;
  }
  SDL_GLContext context = SDL_GL_CreateContext(window);
  if (context == nullptr) {
    *error = std::string("SDL_GL_CreateContext (OpenGL 3.3 core): ") +
             SDL_GetError();
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return nullptr;
  }
  auto result = std::make_unique<SdlWindow>(window, context);
  // Drawing is paced by the drawing loop, not by the screen's refresh.
  SDL_GL_SetSwapInterval(0);
  if (!load_gl_entry_points(error)) return nullptr;
  keep_loaded_libraries();
  return result;
}
