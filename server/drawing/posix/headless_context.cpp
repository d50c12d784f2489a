// headless_context.cpp (Linux): EGL's surfaceless platform, no display and
// no surface; a 3.3 core context made current with EGL_NO_SURFACE.

#include "server/drawing/gl_context.h"

#include <cstdio>

#include <epoxy/egl.h>

#include "server/drawing/gl_api.h"
#include "server/drawing/posix/loaded_libraries.h"

namespace {

// Makes an OpenGL 3.3 core context that needs no window system, and owns it until destruction.
// create_headless_context() goes from display to API, config, context and making it current, each
// step needing the ones before; a failure writes its reason to *error, gives back what was made so
// far and returns null. On success an EglContext takes over the display and the context, and its
// destructor ends both. It must be destroyed on the thread where it is current, since unbinding
// acts on the calling thread alone.
class EglContext : public GlContext {
 public:
  EglContext(EGLDisplay display, EGLContext context)
      : display_(display), context_(context) {}
  ~EglContext() override {
    // Unbound first: a context that is still current is only marked by eglDestroyContext and lives
    // on until it is released.
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
    eglTerminate(display_);
    eglReleaseThread();
  }
  EglContext(const EglContext&) = delete;
  EglContext& operator=(const EglContext&) = delete;

  std::string description() const override {
    return current_context_description();
  }

 private:
  EGLDisplay display_;
  EGLContext context_;
};

std::string egl_failure(const char* what) {
  char code[16];
  // eglGetError() reports the latest EGL call and resets the code, so callers build this message
  // before they clean up with further EGL calls.
  std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(eglGetError()));
  return std::string(what) + " failed (EGL error " + code + ")";
}

}  // namespace

std::unique_ptr<GlContext> create_headless_context(std::string* error) {
  // Asked without a display, EGL lists its client extensions, or returns null if it has no such
  // list; null must be ruled out before the std::string is made.
  const char* extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (extensions == nullptr ||
      std::string(extensions).find("EGL_MESA_platform_surfaceless") ==
          std::string::npos) {
    *error = "EGL offers no surfaceless platform (EGL_MESA_platform_surfaceless)";
    return nullptr;
  }
  EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA,
                                                EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0;
  EGLint minor = 0;
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
    *error = egl_failure("eglInitialize on the surfaceless platform");
    return nullptr;
  }
  // eglCreateContext makes a context for the API bound on this thread, which is OpenGL ES by
  // default, so this must come first.
  if (!eglBindAPI(EGL_OPENGL_API)) {
    *error = egl_failure("eglBindAPI(EGL_OPENGL_API)");
    eglTerminate(display);
    return nullptr;
  }
  // No window and no pbuffer will be made: any surface type will do (the
  // default asks for windows, which the surfaceless platform has none of).
  const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_DONT_CARE,
                                      EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                      EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  // The call can succeed and match nothing, hence the test of the count; the message then carries
  // EGL's success code, 0x3000.
  if (!eglChooseConfig(display, config_attributes, &config, 1, &configs) ||
      configs == 0) {
    *error = egl_failure("eglChooseConfig for OpenGL");
    eglTerminate(display);
    return nullptr;
  }
  const EGLint context_attributes[] = {
      EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
      EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
      EGL_NONE};
  EGLContext context =
      eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
  if (context == EGL_NO_CONTEXT) {
    *error = egl_failure("eglCreateContext for OpenGL 3.3 core");
    eglTerminate(display);
    return nullptr;
  }
  if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    *error = egl_failure("eglMakeCurrent without a surface");
    eglDestroyContext(display, context);
    eglTerminate(display);
    return nullptr;
  }
  // Only libraries loaded at this moment are kept, so this waits until the context is current and
  // its driver is in.
  keep_loaded_libraries();
  auto result = std::make_unique<EglContext>(display, context);
  // Reads the current context's version. From here on result owns everything, so a version that is
  // too old needs no clean-up by hand.
  if (!load_gl_entry_points(error)) return nullptr;
  return result;
}
