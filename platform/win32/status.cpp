// status.cpp (win32): status_from_error, the only place Windows error codes
// become Status.

#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/win32_error.h"

namespace platform {

// ---------------------------------------------------------------------------
// Windows error codes -> Status

namespace win32 {

Status status_from_error(unsigned long error) {
  switch (error) {
    case ERROR_SUCCESS:
      return Status::kOk;
    // A name with a backslash in it ("a\b") names a namespace that does not
    // exist, which the kernel reports as a missing path.
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Status::kNotFound;
    // A sharing violation is the "open to others" case of the contract; a
    // mutex released by a thread that does not own it is refused likewise.
    case ERROR_ACCESS_DENIED:
    case ERROR_NOT_OWNER:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return Status::kAccessDenied;
    // What CreateMutexA and friends report when the name is held by an object
    // of another kind.
    case ERROR_INVALID_HANDLE:
      return Status::kWrongKind;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return Status::kInvalidName;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NO_SYSTEM_RESOURCES:
      return Status::kNoResources;
    // Views must start on the allocation granularity (64 KiB); an empty file
    // cannot be mapped whole (ERROR_FILE_INVALID).
    case ERROR_INVALID_PARAMETER:
    case ERROR_MAPPED_ALIGNMENT:
    case ERROR_FILE_INVALID:
      return Status::kInvalidArgument;
    default:
      break;
  }
  return Status::kFailed;
}

Status status_from_last_error() { return status_from_error(GetLastError()); }

}  // namespace win32
}  // namespace platform
