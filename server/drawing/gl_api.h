// gl_api.h: the OpenGL entry points the renderer uses, the same names on
// both builds.
//
// gl_names.h is one file per system, chosen by CMake: on Linux it is
// libepoxy, which finds every entry point by itself; on Windows it is a
// small loader of our own (Debian ships no GL loader for mingw), whose
// pointers load_gl_entry_points() fills through wglGetProcAddress.
//
// Threads: call load_gl_entry_points() on the thread whose context is
// current, once a context is; the entry points then serve that context.

#ifndef QVX_SERVER_DRAWING_GL_API_H_
#define QVX_SERVER_DRAWING_GL_API_H_

#include <string>

#include "gl_names.h"

// Makes the entry points usable with the current context and checks that
// it offers OpenGL 3.3 or later. On failure returns false and says why.
bool load_gl_entry_points(std::string* error);

#endif  // QVX_SERVER_DRAWING_GL_API_H_
