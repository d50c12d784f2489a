// posix_error.h: the posix backend's one translation of errno values into
// platform::Status (defined in status.cpp).
//
// Backend files inspect errno only to steer their own logic (EINTR, a busy
// flock); every failure that leaves the backend goes through
// status_from_errno, so the code above this layer sees Status alone.

#ifndef QVX_PLATFORM_POSIX_POSIX_ERROR_H_
#define QVX_PLATFORM_POSIX_POSIX_ERROR_H_

#include <cerrno>
#include <string>

#include "platform/platform.h"

namespace platform::posix {

// The Status for an errno value (or a pthread function's returned code).
Status status_from_errno(int error);

// The Status for the errno left by the system call that just failed.
inline Status status_from_last_errno() { return status_from_errno(errno); }

// The system's text for an errno value, for messages to a person.
std::string error_text(int error);

}  // namespace platform::posix

#endif  // QVX_PLATFORM_POSIX_POSIX_ERROR_H_
