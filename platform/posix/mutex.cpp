// mutex.cpp: named mutexes on posix.
//
// Sections:
//   1. The mutex object's file: MutexRegion, and its initialisation.
//   2. create_mutex, open_mutex, close.
//   3. wait_mutex, release_mutex.
//
// The object's file holds a pthread mutex that is process-shared (any
// process mapping the file may use it), robust (when its owner thread ends
// while holding it, the kernel marks it and the next locker gets EOWNERDEAD:
// Windows' abandoned mutex) and recursive (a Windows mutex may be waited for
// again by its owner, who then releases it as many times). glibc locks a
// free mutex and releases an uncontended one with atomic instructions alone;
// the kernel is entered only to sleep or to wake a sleeper.
//
// A wait that finds the mutex held watches it, with growing pauses, for up
// to 50 microseconds (spin_wait.h) before it sleeps in glibc's lock: a holder that
// lets go within that time (a queue's critical sections last about a
// microsecond) hands it over without either side entering the kernel, since
// glibc's release wakes someone only when a sleeper marked the mutex.
//
// No wait sleeps in glibc's lock for longer than kLockSliceMs at a time; it
// looks again after each slice. A holder killed inside its release, after
// it cleared the lock word and before it woke a sleeper, leaves that wake-up
// to the kernel, which gives it (as it tidies up after the dead thread) only
// if the word is still 0 then. A locker that took the free mutex in between,
// by a spin's trylock or glibc's own first try, wrote its id over the
// waiters bit, so neither it nor anyone after it wakes the sleepers: without
// the slices they would sleep for good beside a free mutex (the kill storm
// drill met this: a writer asleep for the writer turn while the others went
// on and stopped).

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/clock.h"
#include "platform/posix/named_object.h"
#include "platform/posix/posix_error.h"
#include "platform/posix/spin_wait.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// 1. The mutex object's file

// Layout of a mutex object's file. `magic` is written last, under the
// namespace lock, so a file that shows it holds an initialised mutex.
struct MutexRegion {
  std::uint32_t magic;
  std::uint32_t reserved;
  pthread_mutex_t mutex;
};
constexpr std::uint32_t kMutexMagic = 0x514D5458;  // "QMTX"

Status initialise_region(int fd) {
  if (::ftruncate(fd, sizeof(MutexRegion)) != 0) return posix::status_from_last_errno();
  void* address = nullptr;
  Status status = posix::map_object_region(fd, sizeof(MutexRegion), &address);
  if (status != Status::kOk) return status;
  auto* region = new (address) MutexRegion{};
  pthread_mutexattr_t attributes;
  int error = ::pthread_mutexattr_init(&attributes);
  if (error == 0) {
    error = ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (error == 0) error = ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (error == 0) error = ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (error == 0) error = ::pthread_mutex_init(&region->mutex, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
  }
  if (error == 0) region->magic = kMutexMagic;
  ::munmap(address, sizeof(MutexRegion));
  return error == 0 ? Status::kOk : posix::status_from_errno(error);
}

// What a MutexHandle points to.
struct Mutex {
  posix::ObjectHold hold;
  MutexRegion* region = nullptr;
  // The mapping's record in the guard against a shrunk file (-1: none).
  std::int32_t guard = -1;
  // Times a thread of ours owns the mutex through this handle. Only the
  // thread using the handle changes it (a handle is used by one thread at a
  // time), so a relaxed load and store do without a locked instruction; it
  // is read at close, which the caller orders after every wait and release
  // on the handle.
  std::atomic<std::uint32_t> owned{0};
  // What this handle's spins achieved (spin_wait.h).
  posix::SpinHistory spins;
};

void count_owned(Mutex* mutex) {
  mutex->owned.store(mutex->owned.load(std::memory_order_relaxed) + 1,
                     std::memory_order_relaxed);
}

// A release through this handle of ownership taken through another handle of
// the same mutex must not wrap the count.
void count_released(Mutex* mutex) {
  const std::uint32_t owned = mutex->owned.load(std::memory_order_relaxed);
  if (owned != 0) mutex->owned.store(owned - 1, std::memory_order_relaxed);
}

Status finish_opening(std::unique_ptr<Mutex> mutex, MutexHandle* out) {
  void* address = nullptr;
  Status status = posix::map_object_region(mutex->hold.fd, sizeof(MutexRegion), &address, &mutex->guard);
  if (status != Status::kOk) {
    posix::close_object(&mutex->hold);
    return status;
  }
  mutex->region = static_cast<MutexRegion*>(address);
  if (mutex->region->magic != kMutexMagic) {
    posix::unmap_object_region(address, sizeof(MutexRegion), mutex->guard);
    posix::close_object(&mutex->hold);
    return Status::kFailed;
  }
  *out = MutexHandle(mutex.release());
  return Status::kOk;
}

// Whether some thread holds the mutex, read from glibc's lock word (the
// holder's thread id, with the waiters and owner-died bits above it).
// Relaxed: the answer only says when to try; pthread_mutex_trylock decides.
bool looks_held(pthread_mutex_t* native) {
  constexpr int kThreadIdBits = 0x3FFFFFFF;  // glibc's FUTEX_TID_MASK
  return (__atomic_load_n(&native->__data.__lock, __ATOMIC_RELAXED) & kThreadIdBits) != 0;
}

// The longest pause between two looks of a waiting thread, in pause
// instructions (some 7 microseconds on the machine of docs/performance.md): a writer
// storing message after message then does several before the reader gets
// in, and the two move the queue's cache lines once per run instead of once
// per message. Measured there: twice the throughput of looking at every
// pause, one writer or four.
constexpr int kMutexPauses = 256;

// The longest sleep in glibc's lock (see the top of the file): what a lost
// wake-up costs. Long beside a handover, which wakes the sleeper at once.
constexpr std::uint32_t kLockSliceMs = 50;

// After its spin, a kTurn wait keeps out of the kernel's wait queue for a
// while longer: it looks again after naps that grow from kFirstNapNs to
// kLongestNapNs, for kNapPhaseNs in all, and only then sleeps in glibc's
// lock. A thread that sleeps there marks the lock word (FUTEX_WAITERS), and
// glibc cannot tell how many sleep: every later release of the mutex enters
// the kernel to wake someone, until a locker finds the mark gone. Among
// several writers the holder of the turn would pay that system call (and
// the sleeper's wake-up) for each message, although the next writer is
// usually already looking; napping waiters leave the word unmarked, so a
// release stays one atomic exchange. A wait that lasts longer than the
// naps, such as for a writer holding the turn while it waits for blocks,
// sleeps as before. A nap costs the napping thread only: it gives up its
// CPU and wakes on its own timer.
constexpr std::int64_t kNapPhaseNs = 2000000;
constexpr long kFirstNapNs = 20000;
constexpr long kLongestNapNs = 500000;

// Naps and looks (see above) until the mutex is taken (0, or EOWNERDEAD
// for one handed on abandoned), the naps are over or `deadline` (null:
// none) has passed (EBUSY).
int nap_for(pthread_mutex_t* native, const timespec* deadline) {
  std::int64_t spent = 0;
  long nap = kFirstNapNs;
  while (spent < kNapPhaseNs) {
    const timespec length{0, nap};
    ::clock_nanosleep(CLOCK_MONOTONIC, 0, &length, nullptr);
    spent += nap;
    if (nap < kLongestNapNs) nap = nap * 2 < kLongestNapNs ? nap * 2 : kLongestNapNs;
    if (!looks_held(native)) {
      const int error = ::pthread_mutex_trylock(native);
      if (error != EBUSY) return error;
    }
    if (deadline != nullptr && posix::has_passed(*deadline)) break;
  }
  return EBUSY;
}

// ThreadSanitizer and our mutexes. The sanitizer intercepts every pthread
// call of ours except pthread_mutex_clocklock; without word of that
// acquisition it would take the holder's release for an unlock of a free
// mutex. And it knows a mutex by its address, while every handle of a named
// mutex maps the object's file at an address of its own, so two handles of
// one mutex in one process look like two mutexes and the order between
// their holders would be lost. The sanitizer build (linux-tsan) therefore
// announces the clocklock acquisition itself, as its interceptors do for
// the other calls, and hands the order from each release to the next
// acquisition through one address per mutex object (its file's identity).
// Elsewhere these are empty.
#if defined(__SANITIZE_THREAD__)
int clock_lock(pthread_mutex_t* native, const timespec& deadline) {
  __tsan_mutex_pre_lock(native, __tsan_mutex_try_lock);
  const int error = ::pthread_mutex_clocklock(native, CLOCK_MONOTONIC, &deadline);
  const bool taken = error == 0 || error == EOWNERDEAD;
  __tsan_mutex_post_lock(
      native,
      taken ? __tsan_mutex_try_lock
            : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
      0);
  return error;
}
const void* order_address(const Mutex* mutex) {
  static std::mutex guard;
  static auto* addresses = new std::map<std::pair<dev_t, ino_t>, char>;
  const std::lock_guard<std::mutex> lock(guard);
  return &(*addresses)[{mutex->hold.device, mutex->hold.inode}];
}
void announce_acquired(const Mutex* mutex) {
  __tsan_acquire(const_cast<void*>(order_address(mutex)));
}
void announce_releasing(const Mutex* mutex) {
  __tsan_release(const_cast<void*>(order_address(mutex)));
}
#else
int clock_lock(pthread_mutex_t* native, const timespec& deadline) {
  return ::pthread_mutex_clocklock(native, CLOCK_MONOTONIC, &deadline);
}
void announce_acquired(const Mutex*) {}
void announce_releasing(const Mutex*) {}
#endif

// Mutexes whose handle was closed while a thread of ours owned them through
// it; kept, and reachable, until the process ends.
void keep_until_exit(Mutex* mutex) {
  static std::mutex guard;
  static auto* kept = new std::vector<Mutex*>;  // never destroyed, on purpose
  const std::lock_guard<std::mutex> lock(guard);
  kept->push_back(mutex);
}

}  // namespace

// ---------------------------------------------------------------------------
// 2. create_mutex, open_mutex, close

void MutexTraits::close(void* native) {
  auto* mutex = static_cast<Mutex*>(native);
  if (mutex->owned.load(std::memory_order_relaxed) != 0) {
    // A thread of ours still owns it: its robust list links into the mapped
    // mutex, so unmapping would corrupt that list and re-initialising the
    // file would corrupt the mutex. Keep the object to the end of the
    // process, where the mutex is handed on as abandoned.
    keep_until_exit(mutex);
    return;
  }
  posix::unmap_object_region(mutex->region, sizeof(MutexRegion), mutex->guard);
  posix::close_object(&mutex->hold);
  delete mutex;
}

Status create_mutex(const char* name, MutexHandle* out, bool* existed) {
  if (out == nullptr) return Status::kInvalidArgument;
  out->reset();
  bool found = false;
  if (existed != nullptr) *existed = false;
  auto mutex = std::make_unique<Mutex>();
  Status status = posix::create_object(posix::ObjectKind::kMutex, name,
                                       initialise_region, &mutex->hold, &found);
  if (status != Status::kOk) return status;
  status = finish_opening(std::move(mutex), out);
  if (status == Status::kOk && existed != nullptr) *existed = found;
  return status;
}

Status open_mutex(const char* name, MutexHandle* out) {
  if (out == nullptr) return Status::kInvalidArgument;
  out->reset();
  auto mutex = std::make_unique<Mutex>();
  const Status status =
      posix::open_object(posix::ObjectKind::kMutex, name, false, &mutex->hold);
  if (status != Status::kOk) return status;
  return finish_opening(std::move(mutex), out);
}

// ---------------------------------------------------------------------------
// 3. wait_mutex, release_mutex

WaitResult wait_mutex(const MutexHandle& handle, std::uint32_t timeout_ms, MutexWait how) {
  auto* mutex = static_cast<Mutex*>(handle.native());
  if (mutex == nullptr) return WaitResult::kFailed;
  pthread_mutex_t* native = &mutex->region->mutex;
  // Try first: a free mutex is then taken without reading the clock.
  int error = ::pthread_mutex_trylock(native);
  if (error == EBUSY && timeout_ms != 0) {
    // A holder that died leaves no thread id, only the owner-died bit: the
    // trylock then takes it and reports EOWNERDEAD, as the lock would.
    posix::spin_wait([native, &error] {
      if (looks_held(native)) return false;
      error = ::pthread_mutex_trylock(native);
      return error != EBUSY;
    }, posix::kMutexSpinNs, kMutexPauses, mutex->spins);
  }
  if (error == EBUSY && timeout_ms != 0) {
    const bool bounded = timeout_ms != kInfinite;
    const timespec deadline = bounded ? posix::monotonic_deadline(timeout_ms) : timespec{};
    if (how == MutexWait::kTurn) error = nap_for(native, bounded ? &deadline : nullptr);
    while (error == EBUSY || error == EINTR || error == ETIMEDOUT) {
      error = clock_lock(native,
                         posix::slice_end(bounded ? &deadline : nullptr, kLockSliceMs));
      if (error == ETIMEDOUT && bounded && posix::has_passed(deadline)) break;
    }
  }
  switch (error) {
    case 0:
      count_owned(mutex);
      announce_acquired(mutex);
      return WaitResult::kSignalled;
    case EOWNERDEAD:
      // The caller owns it now; marking it consistent lets it work normally
      // after the caller's release.
      ::pthread_mutex_consistent(native);
      count_owned(mutex);
      announce_acquired(mutex);
      return WaitResult::kAbandoned;
    case EBUSY:
    case ETIMEDOUT:
      return WaitResult::kTimedOut;
    default:
      return WaitResult::kFailed;
  }
}

Status release_mutex(const MutexHandle& handle) {
  auto* mutex = static_cast<Mutex*>(handle.native());
  if (mutex == nullptr) return Status::kInvalidArgument;
  announce_releasing(mutex);
  const int error = ::pthread_mutex_unlock(&mutex->region->mutex);
  if (error != 0) return posix::status_from_errno(error);
  count_released(mutex);
  return Status::kOk;
}

std::uint32_t mutex_holder(const MutexHandle& handle) {
  auto* mutex = static_cast<Mutex*>(handle.native());
  if (mutex == nullptr) return 0;
  // glibc's lock word holds the holder's thread id below its flag bits; a
  // holder that died leaves only the owner-died bit. Relaxed: a hint.
  constexpr std::uint32_t kThreadIdBits = 0x3FFFFFFF;  // FUTEX_TID_MASK
  return static_cast<std::uint32_t>(
             __atomic_load_n(&mutex->region->mutex.__data.__lock, __ATOMIC_RELAXED)) &
         kThreadIdBits;
}

}  // namespace platform
