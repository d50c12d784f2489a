// win32_text.h: text in an explicit code page and object names for the
// kernel, shared by the files of the win32 backend and its own tests.
// Nothing above the platform layer includes it.

#ifndef QVX_PLATFORM_WIN32_WIN32_TEXT_H_
#define QVX_PLATFORM_WIN32_WIN32_TEXT_H_

#include <cstddef>
#include <string>

#include "platform/platform.h"

namespace platform::win32 {

// copy_text and append_text of platform.h in the given code page; those
// pass CP_ACP (0), the process's ANSI code page. Taking the code page as an
// argument lets the double-byte rules be checked in a single-byte process.
std::size_t copy_text_in(unsigned code_page, char* out, std::size_t capacity,
                         const char* text);
std::size_t append_text_in(unsigned code_page, char* out,
                           std::size_t capacity, const char* text);

// Converts a name in the process's ANSI code page to UTF-16, as the ...A
// functions do themselves. The backend calls the ...W functions with the
// result because the ...A ones convert into a buffer of MAX_PATH characters
// and refuse longer names (ERROR_FILENAME_EXCED_RANGE), while the contract
// promises names of up to 519 bytes plus a prefix. An empty name yields an
// empty result, which name_or_null turns into the null name that makes an
// unnamed object.
Status wide_object_name(const char* name, std::wstring* out);

inline const wchar_t* name_or_null(const std::wstring& name) {
  return name.empty() ? nullptr : name.c_str();
}

}  // namespace platform::win32

#endif  // QVX_PLATFORM_WIN32_WIN32_TEXT_H_
