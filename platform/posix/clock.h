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

// Whether `a` comes before `b`.
inline bool is_before(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// The end of one sleep of a wait that ends at `deadline` (null: never): no
// later than `slice_ms` from now. The posix waits sleep in such slices and
// look again after each, since a wake-up owed to them can be lost when the
// process that owed it is killed (mutex.cpp, event.cpp).
inline timespec slice_end(const timespec* deadline, std::uint32_t slice_ms) {
  const timespec end = monotonic_deadline(slice_ms);
  return deadline != nullptr && is_before(*deadline, end) ? *deadline : end;
}

// Whether `deadline` has passed.
inline bool has_passed(const timespec& deadline) {
  return !is_before(monotonic_deadline(0), deadline);
}

}  // namespace platform::posix

#endif  // QVX_PLATFORM_POSIX_CLOCK_H_
