// gl_names.h (Linux): libepoxy resolves every entry point on first use,
// for whichever context (EGL or GLX) is current.

#ifndef QVX_SERVER_DRAWING_POSIX_GL_NAMES_H_
#define QVX_SERVER_DRAWING_POSIX_GL_NAMES_H_

#include <epoxy/gl.h>

#endif  // QVX_SERVER_DRAWING_POSIX_GL_NAMES_H_
