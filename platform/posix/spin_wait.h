// spin_wait.h: the short, bounded spin that the posix backend's waits make
// before they sleep in the kernel.
//
// A futex sleep and the wake-up that ends it cost the sleeper and the waker
// a system call each and the sleeper a trip through the scheduler: several
// microseconds on bare metal, 5 to 10 on a virtual machine, where the
// wake-up is an inter-processor interrupt. A queue's writers and reader hand
// the mutex and the events to each other every microsecond or two, so a
// wait that watches the word for a little longer than that usually sees it
// change and takes it in user space. The spin is bounded in time, so a wait
// that would be long anyway loses only that, and skipped when this process
// may run on one processor only, where the holder cannot run while we spin.

#ifndef QVX_PLATFORM_POSIX_SPIN_WAIT_H_
#define QVX_PLATFORM_POSIX_SPIN_WAIT_H_

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace platform::posix {

// How long an event wait watches before it sleeps: longer than a queue's
// hand-over from a writer to the reader (one to three microseconds), far
// shorter than what a futex round trip costs a busy system.
inline constexpr std::int64_t kEventSpinNs = 20000;

// How long a mutex wait watches. Longer than an event's: a holder that keeps
// taking the mutex again (a writer storing message after message) leaves it
// free only for moments, and one of those usually comes within this.
inline constexpr std::int64_t kMutexSpinNs = 50000;

// Looks at the word between two reads of the clock while the pauses are
// still short: the clock (a vDSO read, no system call) then costs little.
inline constexpr int kLooksPerClockRead = 16;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

inline std::int64_t spin_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Whether this process may run on more than one processor (its affinity
// mask, which a container or taskset may narrow below the machine's count).
inline bool spinning_pays() {
  static const bool pays = [] {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
      return CPU_COUNT(&allowed) > 1;
    }
    return ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
  }();
  return pays;
}

// Calls `ready` until it returns true (then true) or `limit_ns` have passed
// (then false), pausing between two looks 1, 2, 4 ... up to `max_pauses`
// times. `ready` should only read until it sees a chance, so that watching
// does not pull the cache line away from its owner; a growing pause lets a
// holder that takes the word again at once keep it for a while, so that its
// cache lines stay with it instead of moving at every turn.
template <class Ready>
bool spin_wait(Ready ready, std::int64_t limit_ns, int max_pauses) {
  if (!spinning_pays()) return false;
  std::int64_t start = 0;
  int pauses = 1;
  for (int look = 1;; ++look) {
    if (ready()) return true;
    for (int i = 0; i < pauses; ++i) cpu_relax();
    if (pauses < max_pauses) pauses *= 2;
    // The clock is first read after some looks, so that a short spin never
    // reads it.
    if (pauses >= kLooksPerClockRead || look % kLooksPerClockRead == 0) {
      const std::int64_t now = spin_clock_ns();
      if (start == 0) {
        start = now;
      } else if (now - start >= limit_ns) {
        return ready();
      }
    }
  }
}

}  // namespace platform::posix

#endif  // QVX_PLATFORM_POSIX_SPIN_WAIT_H_
