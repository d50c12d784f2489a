// gl_context.cpp: what both systems' contexts share.

#include "server/drawing/gl_context.h"

#include "server/drawing/gl_api.h"

std::string current_context_description() {
  auto text = [](GLenum name) {
    const auto* value = reinterpret_cast<const char*>(glGetString(name));
    return std::string(value == nullptr ? "?" : value);
  };
  return "OpenGL " + text(GL_VERSION) + " on " + text(GL_RENDERER);
}
