// spin_wait.h: the short, bounded spin that the posix backend's waits make
// before they sleep in the kernel.
//
// A futex sleep and the wake-up that ends it cost the sleeper and the waker
// a system call each and the sleeper a trip through the scheduler: several
// microseconds on bare metal, 5 to 10 on a virtual machine, where the
// wake-up is an inter-processor interrupt. A queue's writers and reader hand
// the mutex and the events to each other every microsecond or two, so a
// wait that watches the word for a little longer than that usually sees it
// change and takes it in user space. The spin is bounded in time (kSpinNs),
// so a wait that would be long anyway loses only that, and skipped on a
// single processor, where the holder cannot run while we spin.

#ifndef QVX_PLATFORM_POSIX_SPIN_WAIT_H_
#define QVX_PLATFORM_POSIX_SPIN_WAIT_H_

#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace platform::posix {

// How long a wait watches before it sleeps: longer than a queue's hand-over
// (one to three microseconds here), far shorter than a futex round trip's
// price in a busy system.
inline constexpr std::int64_t kSpinNs = 20000;

// Checks of the word between two looks at the clock: cheap enough that the
// clock (a vDSO read, no system call) costs little, frequent enough that
// the bound holds within a microsecond.
inline constexpr int kChecksPerClockRead = 16;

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

inline bool spinning_pays() {
  static const bool pays = ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
  return pays;
}

// Calls `ready` until it returns true (then true) or kSpinNs have passed
// (then false). `ready` should only read until it sees a chance, so that
// watching does not pull the cache line away from its owner.
template <class Ready>
bool spin_wait(Ready ready) {
  if (!spinning_pays()) return false;
  // The clock is first read after one round of checks, so that the common
  // short spin never reads it.
  std::int64_t start = 0;
  for (;;) {
    for (int i = 0; i < kChecksPerClockRead; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    const std::int64_t now = spin_clock_ns();
    if (start == 0) {
      start = now;
    } else if (now - start >= kSpinNs) {
      return ready();
    }
  }
}

}  // namespace platform::posix

#endif  // QVX_PLATFORM_POSIX_SPIN_WAIT_H_
