// win32_name.h: object names handed to the kernel, for the files of the
// win32 backend. Nothing above the platform layer includes it.

#ifndef QVX_PLATFORM_WIN32_WIN32_NAME_H_
#define QVX_PLATFORM_WIN32_WIN32_NAME_H_

#include <string>

#include "platform/platform.h"

namespace platform::win32 {

// Converts a name in the process's ANSI code page to UTF-16, as the ...A
// functions do themselves. The backend calls the ...W functions with the
// result because the ...A ones convert into a buffer of MAX_PATH characters
// and refuse longer names (ERROR_FILENAME_EXCED_RANGE), while the contract
// promises names of up to 519 bytes plus a prefix.
// An empty name yields an empty result, which name_or_null turns into the
// null name that makes an unnamed object.
Status wide_object_name(const char* name, std::wstring* out);

inline const wchar_t* name_or_null(const std::wstring& name) {
  return name.empty() ? nullptr : name.c_str();
}

}  // namespace platform::win32

#endif  // QVX_PLATFORM_WIN32_WIN32_NAME_H_
