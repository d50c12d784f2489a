// loaded_libraries.h (Linux): keeps the libraries that are loaded now
// loaded for the life of the process.
//
// Mesa's EGL and GLX drivers are loaded on demand and unloaded again when
// the display goes; some of their allocations are then referenced only by
// globals of the unloaded code, which the sanitizer build's leak check
// reports as leaks it cannot even name. The server uses OpenGL for its
// whole life, so it keeps them loaded instead.
//
// Threads: any; dlopen is thread-safe.

#ifndef QVX_SERVER_DRAWING_POSIX_LOADED_LIBRARIES_H_
#define QVX_SERVER_DRAWING_POSIX_LOADED_LIBRARIES_H_

void keep_loaded_libraries();

#endif  // QVX_SERVER_DRAWING_POSIX_LOADED_LIBRARIES_H_
