// gl_api.cpp (Linux): libepoxy needs no loading; only the version is
// checked.

#include "server/drawing/gl_api.h"

bool load_gl_entry_points(std::string* error) {
  const int version = epoxy_gl_version();
  if (version < 33) {
    *error = "OpenGL " + std::to_string(version / 10) + "." +
             std::to_string(version % 10) + " is too old (3.3 needed)";
    return false;
  }
  return true;
}
