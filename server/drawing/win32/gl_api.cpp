// gl_api.cpp (Windows): the loader. wglGetProcAddress answers for the
// current context only, and some drivers answer 1, 2, 3 or -1 instead of
// null for a name they lack; both count as missing.

#include "server/drawing/gl_api.h"

#include <cstdint>
#include <cstdio>

#define QVX_GL_DEFINE(type, name) type qvx_##name = nullptr;
QVX_GL_ENTRY_POINTS(QVX_GL_DEFINE)
#undef QVX_GL_DEFINE

namespace {

void* entry_point(const char* name) {
  PROC proc = wglGetProcAddress(name);
  const auto value = reinterpret_cast<std::intptr_t>(proc);
  if (value == 0 || value == 1 || value == 2 || value == 3 || value == -1) {
    return nullptr;
  }
  return reinterpret_cast<void*>(proc);
}

}  // namespace

bool load_gl_entry_points(std::string* error) {
  const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  int major = 0;
  int minor = 0;
  if (version == nullptr || std::sscanf(version, "%d.%d", &major, &minor) != 2 ||
      major * 10 + minor < 33) {
    *error = std::string("OpenGL ") + (version ? version : "?") +
             " is too old (3.3 needed)";
    return false;
  }
  std::string missing;
#define QVX_GL_LOAD(type, name)                                         \
  qvx_##name = reinterpret_cast<type>(entry_point(#name));             \
  if (qvx_##name == nullptr) missing += (missing.empty() ? "" : ", ") + \
                                        std::string(#name);
  QVX_GL_ENTRY_POINTS(QVX_GL_LOAD)
#undef QVX_GL_LOAD
  if (!missing.empty()) {
    *error = "the context lacks " + missing;
    return false;
  }
  return true;
}
