// status.cpp (posix): status_from_errno, the only place errno values
// become Status.

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_error.h"

namespace platform {

// ---------------------------------------------------------------------------
// status_from_errno

namespace posix {

Status status_from_errno(int error) {
  switch (error) {
    case 0:
      // A caller that found errno unset still failed; never report success.
      return Status::kFailed;
    case ENOENT:
      return Status::kNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    // Every path the backend opens inside its directory carries O_NOFOLLOW,
    // so ELOOP means a symbolic link sits where an object belongs.
    case ELOOP:
      return Status::kAccessDenied;
    case ENAMETOOLONG:
      return Status::kInvalidName;
    case ENOMEM:
    case ENOSPC:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
      return Status::kNoResources;
    case EINVAL:
      return Status::kInvalidArgument;
    case EFBIG:
    case EOVERFLOW:
      return Status::kTooLarge;
    default:
      return Status::kFailed;
  }
}

std::string error_text(int error) {
  // The GNU strerror_r returns the text, in our buffer or its own.
  char buffer[256] = {};
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace posix
}  // namespace platform
