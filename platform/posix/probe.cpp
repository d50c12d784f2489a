// probe.cpp: pointer probes on posix.
//
// Sections:
//   1. is_readable, is_writable
//
// Windows can ask whether memory may be read or written (IsBadReadPtr,
// IsBadWritePtr); posix has no such probe, so both answer true and a bad
// pointer faults where it is used.

#include <cstddef>

#include "platform/platform.h"

namespace platform {

// ---------------------------------------------------------------------------
// 1. is_readable, is_writable

bool is_readable(const void* /*address*/, std::size_t /*length*/) { return true; }

bool is_writable(void* /*address*/, std::size_t /*length*/) { return true; }

}  // namespace platform
