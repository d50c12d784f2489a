// win32_error.h: the one translation of Windows error codes into
// platform::Status, shared by the files of the win32 backend. Nothing above
// the platform layer includes it.

#ifndef QVX_PLATFORM_WIN32_WIN32_ERROR_H_
#define QVX_PLATFORM_WIN32_WIN32_ERROR_H_

#include "platform/platform.h"

namespace platform::win32 {

// Translates a Win32 error code (GetLastError(), or WinExec's small results,
// which share the same values).
Status status_from_error(unsigned long error);

// Translates GetLastError() of the calling thread; call it straight after
// the failed API call, before anything else can overwrite the code.
Status status_from_last_error();

}  // namespace platform::win32

#endif  // QVX_PLATFORM_WIN32_WIN32_ERROR_H_
