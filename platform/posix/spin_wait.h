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
// that would be long anyway loses only that.
//
// Whether to spin at all is decided twice:
//  - by what the system offers the process group: the CPUs online, capped
//    by the cgroup's cpuset and CPU quota. With one CPU in all, the party we
//    wait for cannot run while we spin. The caller's own affinity mask does
//    not decide: a process pinned to one CPU (taskset, a common way to run a
//    server) waits for peers that run on other CPUs, where a spin pays most.
//  - by what the spins of this wait object achieved lately (SpinHistory):
//    after a run of spins that all ended asleep (two processes pinned to one
//    CPU, or a peer that is simply idle), the object sleeps at once for a
//    growing number of waits and tries one spin between them, so a pair that
//    shares a CPU does not burn its time slice and a pair that can spin
//    finds out again within a few waits.

#ifndef QVX_PLATFORM_POSIX_SPIN_WAIT_H_
#define QVX_PLATFORM_POSIX_SPIN_WAIT_H_

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The number of CPUs in a list such as "0-3,8,10-11" (cpuset format); 0
// when the text is not one.
inline int count_cpu_list(const char* text) {
  int count = 0;
  const char* p = text;
  while (*p != '\0' && *p != '\n') {
    char* end = nullptr;
    const long first = std::strtol(p, &end, 10);
    if (end == p || first < 0) return 0;
    long last = first;
    p = end;
    if (*p == '-') {
      last = std::strtol(p + 1, &end, 10);
      if (end == p + 1 || last < first) return 0;
      p = end;
    }
    count += static_cast<int>(last - first + 1);
    if (*p == ',') ++p;
  }
  return count;
}

// The first line of a small file, or false.
inline bool read_first_line(const char* path, char* out, int size) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  const bool ok = std::fgets(out, size, file) != nullptr;
  std::fclose(file);
  return ok;
}

// The CPUs that a CPU quota lets run at once, from the text of cgroup v2's
// cpu.max ("quota period", microseconds): the quota divided by the period,
// rounded up, since a quota of 1.5 periods lets two CPUs run at once for
// part of each period. 0 for no limit ("max") or a text that is not one.
inline int cpus_of_cpu_max(const char* text) {
  long quota = 0;
  long period = 0;
  if (std::sscanf(text, "%ld %ld", &quota, &period) != 2 || quota <= 0 || period <= 0) {
    return 0;
  }
  return static_cast<int>((quota + period - 1) / period);
}

// The CPUs a cgroup may use at once, from its cpuset's count and its
// quota's (either 0 when unknown or unlimited): the smaller known one.
inline int cgroup_cpu_limit(int cpuset_cpus, int quota_cpus) {
  if (cpuset_cpus == 0) return quota_cpus;
  if (quota_cpus == 0) return cpuset_cpus;
  return quota_cpus < cpuset_cpus ? quota_cpus : cpuset_cpus;
}

// Whether a spin can pay with `online` CPUs and a cgroup limit of
// `cgroup` (0: none known): only when the other side can run at the same
// time, on a second CPU.
inline bool spinning_pays_for(long online, int cgroup) {
  const long cpus = cgroup > 0 && cgroup < online ? cgroup : online;
  return cpus > 1;
}

// The CPUs that this process's cgroup (v2) may use at once: its cpuset's
// effective CPUs, capped by its CPU quota (cpu.max "quota period"). 0 when
// neither can be read (no cgroup v2, or a host that hides it).
inline int cgroup_cpus() {
  char line[4096];
  if (!read_first_line("/proc/self/cgroup", line, sizeof(line))) return 0;
  // cgroup v2 has the one line "0::/path".
  if (std::strncmp(line, "0::", 3) != 0) return 0;
  char* path = line + 3;
  path[std::strcspn(path, "\n")] = '\0';
  char file[4352];
  char value[4096];
  int cpuset_cpus = 0;
  std::snprintf(file, sizeof(file), "/sys/fs/cgroup%s/cpuset.cpus.effective", path);
  if (read_first_line(file, value, sizeof(value))) cpuset_cpus = count_cpu_list(value);
  int quota_cpus = 0;
  std::snprintf(file, sizeof(file), "/sys/fs/cgroup%s/cpu.max", path);
  if (read_first_line(file, value, sizeof(value))) quota_cpus = cpus_of_cpu_max(value);
  return cgroup_cpu_limit(cpuset_cpus, quota_cpus);
}

// Whether the processes of this process group can run on more than one CPU
// at once: the CPUs online, capped by the cgroup. Not this process's
// affinity mask (see the top of this file).
inline bool spinning_pays() {
  static const bool pays = spinning_pays_for(::sysconf(_SC_NPROCESSORS_ONLN), cgroup_cpus());
  return pays;
}

// What the spins of one wait object (one handle of this process) achieved
// lately. Used by one thread at a time, as the handle is, so plain fields.
struct SpinHistory {
  // Spins in a row that ended without the word changing.
  std::uint32_t misses = 0;
  // Waits left that sleep without spinning, and how many the next run of
  // them will have.
  std::uint32_t skip = 0;
  std::uint32_t next_skip = 1;
};

// Misses in a row after which an object stops spinning for a while: more
// than an idle reader's one miss per burst of traffic, few enough that a
// pair sharing a CPU wastes little.
inline constexpr std::uint32_t kMissesBeforeBackoff = 4;
// The longest run of waits that sleep without spinning between two tries.
inline constexpr std::uint32_t kMaxSkip = 64;

// Whether this wait should spin, by the object's history.
inline bool spin_allowed(SpinHistory& history) {
  if (history.skip == 0) return true;
  --history.skip;
  return false;
}

inline void record_spin(SpinHistory& history, bool succeeded) {
  if (succeeded) {
    history = SpinHistory{};
    return;
  }
  if (++history.misses < kMissesBeforeBackoff) return;
  history.skip = history.next_skip;
  if (history.next_skip < kMaxSkip) history.next_skip *= 2;
}

// Calls `ready` until it returns true (then true) or `limit_ns` have passed
// (then false), pausing between two looks 1, 2, 4 ... up to `max_pauses`
// times. `ready` should only read until it sees a chance, so that watching
// does not pull the cache line away from its owner; a growing pause lets a
// holder that takes the word again at once keep it for a while, so that its
// cache lines stay with it instead of moving at every turn.
template <class Ready>
bool spin_for(Ready ready, std::int64_t limit_ns, int max_pauses) {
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

// spin_for when the system offers more than one CPU and the wait object's
// history (SpinHistory) does not advise against it; records the outcome in
// the history. False at once when it does not spin.
template <class Ready>
bool spin_wait(Ready ready, std::int64_t limit_ns, int max_pauses,
               SpinHistory& history) {
  if (!spinning_pays() || !spin_allowed(history)) return false;
  const bool got = spin_for(ready, limit_ns, max_pauses);
  record_spin(history, got);
  return got;
}

}  // namespace platform::posix

#endif  // QVX_PLATFORM_POSIX_SPIN_WAIT_H_
