// probe.cpp (win32): pointer probes.
//
// Sections:
//   1. Readability and writability
//
// IsBadReadPtr and IsBadWritePtr touch the range under a structured
// exception handler. They are deprecated because another thread may change
// the memory right after the probe; the queue uses them only as a first
// check of a caller's buffer, which is what they still do well.

#include <windows.h>

#include <cstddef>

#include "platform/platform.h"

namespace platform {

// ---------------------------------------------------------------------------
// 1. Readability and writability

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

bool is_readable(const void* address, std::size_t length) {
  return IsBadReadPtr(address, length) == FALSE;
}

bool is_writable(void* address, std::size_t length) {
  return IsBadWritePtr(address, length) == FALSE;
}

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace platform
