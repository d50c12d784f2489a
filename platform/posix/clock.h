// clock.h: CLOCK_MONOTONIC deadlines for the posix backend's timed waits.

#ifndef QVX_PLATFORM_POSIX_CLOCK_H_
#define QVX_PLATFORM_POSIX_CLOCK_H_

#include <time.h>

#include <cstdint>

namespace platform::posix {

// The CLOCK_MONOTONIC time `timeout_ms` from now. Monotonic, so that a
// change of the wall clock neither shortens nor stretches a wait.
inline timespec monotonic_deadline(std::uint32_t timeout_ms) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t nanoseconds =
      static_cast<std::int64_t>(now.tv_nsec) +
      static_cast<std::int64_t>(timeout_ms % 1000) * 1000000;
  timespec deadline{};
  deadline.tv_sec = now.tv_sec + static_cast<time_t>(timeout_ms / 1000) +
                    static_cast<time_t>(nanoseconds / 1000000000);
  deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  return deadline;
}

}  // namespace platform::posix

#endif  // QVX_PLATFORM_POSIX_CLOCK_H_
