// mutex.cpp: named mutexes on posix.
//
// Sections:
//   1. The mutex object's file: MutexRegion, and its initialisation.
//   2. create_mutex, open_mutex, close.
//   3. The order of a turn: tickets beside the mutex.
//   4. wait_mutex, release_mutex.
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

#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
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

// The order in which kTurn waits are served (section 3): a file of its own
// beside the mutex's ("order." + the mutex's name), made by the first turn
// wait of any process and held by every handle that waits in turn, so that
// the mutex's file stays as every peer knows it. The counter of tickets and
// the latest owner on one cache line, the word the waiters watch on the
// next, so that a writer taking a ticket does not pull the line that every
// waiter reads; the marks of sleeping waiters after them. All zero when
// made: no ticket taken, ticket 0 served.
struct TurnOrder {
  std::atomic<std::uint32_t> next;      // the ticket the next waiter takes
  std::atomic<std::uint32_t> holder;    // thread id of the latest owner
  std::uint32_t reserved[14];
  std::atomic<std::uint32_t> serving;   // futex word: the ticket now served
  std::atomic<std::uint32_t> run_open;  // 1 while the latest owner's run goes on
  std::atomic<std::uint32_t> watching;  // t + 1 while ticket t's holder watches the run
  std::uint32_t reserved_after[13];
  // Ticket t's holder, asleep on `serving`, shows t + 1 in asleep[t % 32].
  std::atomic<std::uint32_t> asleep[32];
};
static_assert(sizeof(TurnOrder) == 256, "four cache lines");
static_assert(offsetof(TurnOrder, serving) == 64, "the watched word on a line of its own");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "the order's words are plain 32-bit words shared by processes");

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
  std::string name;  // empty: an unnamed mutex
  // The order of its turn waits, attached by the first of them (section 3);
  // null without one (it could not be made: those waits do without).
  posix::ObjectHold order_hold;
  TurnOrder* order = nullptr;
  std::int32_t order_guard = -1;
  bool order_tried = false;
  // The ticket by which this handle's owner was served, to pass on at its
  // release (section 3); only the thread using the handle touches these.
  bool holds_ticket = false;
  std::uint32_t ticket = 0;
  // Turns left in this owner's run: times it may take the mutex again
  // ahead of the line while it is the latest owner, and the runs it may
  // still add while the served ticket's holder is not there (section 3).
  std::uint32_t run_left = 0;
  std::uint32_t extensions_left = 0;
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
  if (mutex->order != nullptr) {
    posix::unmap_object_region(mutex->order, sizeof(TurnOrder), mutex->order_guard);
  }
  posix::close_object(&mutex->order_hold);
  delete mutex;
}

Status create_mutex(const char* name, MutexHandle* out, bool* existed) {
  if (out == nullptr) return Status::kInvalidArgument;
  out->reset();
  bool found = false;
  if (existed != nullptr) *existed = false;
  auto mutex = std::make_unique<Mutex>();
  if (name != nullptr) mutex->name = name;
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
  mutex->name = name != nullptr ? name : "";
  const Status status =
      posix::open_object(posix::ObjectKind::kMutex, name, false, &mutex->hold);
  if (status != Status::kOk) return status;
  return finish_opening(std::move(mutex), out);
}

// ---------------------------------------------------------------------------
// 3. The order of a turn
//
// glibc's mutex lets whoever tries at the right moment have it: a writer
// that gives the turn back and sends again at once takes it again before a
// waiting writer's next look, for message after message, and a waiter can
// wait for ever (four writers: the least served got a third of the most
// served one's messages, and one of sixteen none at all). A kTurn wait is
// therefore served in the order of arrival, through the mutex's order
// (TurnOrder, its own file), as the Windows kernel serves a mutex's waiters: a waiter takes a ticket (`next`,
// one fetch-and-add) and waits until `serving` shows it, then takes the
// mutex, which is then normally free; its release hands `serving` on to the
// next ticket and wakes that ticket's holder if it sleeps. Nobody in line
// (`next` = `serving`): a waiter takes the free mutex at once without a
// ticket, so a lone writer pays nothing for the order.
//
// Runs: handing the turn to another writer for every message moves the
// turn's lines, the write mutex's and the queue header's from core to core
// each time (four writers moved a quarter of what they move in runs). The
// latest owner may therefore take the free mutex again, ahead of the line,
// kRunTurns - 1 times in a row (`holder` names it); then it takes a ticket
// behind those waiting like anyone. The ticket served meanwhile waits for
// the mutex alone, watching it, and has it when the run ends. A run that
// ends while the served ticket's holder does not watch (it sleeps, or has
// no CPU on a busy machine) goes on for one run more, once (`watching`):
// handing the turn to a party that cannot take it would leave the mutex
// free for a scheduler's time slice. Waiting writers are never reordered
// among themselves: a writer in line waits for at most two runs of each
// writer ahead of it.
//
// The mutex alone keeps the parties apart; the tickets only order them, so
// a ticket lost or passed over costs order or time, never the exclusion. A
// ticket whose holder is gone (killed while waiting, or after its release
// of the mutex and before it handed `serving` on, or holding the mutex: the
// kernel then marks the mutex abandoned and it looks free) would stop the
// line: a waiter that sees `serving` stay at another ticket while the mutex
// stays free for kStuckNs hands it on itself, one ticket at a time. A
// ticket holder that was merely slow and finds `serving` past its ticket
// takes the mutex as anyone would. Wrap-around is harmless: tickets are
// compared by their difference.
//
// Waiting for the ticket: only the holder of the ticket after the one
// served watches `serving` (read only, so that looking does not pull the
// line from the one who writes it), for kRunWatchNs; those further back
// sleep on `serving` with their ticket's bit (FUTEX_WAIT_BITSET), and each is
// woken by the one ahead of it as soon as that one is served, a run before
// its own turn can come, so that no wake-up lies on the turn's path. A
// release wakes the ticket it serves only if that one sleeps. Sleeps last
// at most kLockSliceMs, after which the waiter looks again (a wake-up owed
// by a party that was killed is lost). No waiter retries the mutex out of
// turn, so nothing reorders the line; the served ticket naps, if its wait
// is long, since it alone may take the mutex.

namespace {

// The turns of a run: enough that a hand-over's moved lines are a small
// part of a run's time, few enough that a writer in line behind fifteen
// others waits well under a millisecond (docs/queue-protocol.md, "The order
// of the writers").
constexpr std::uint32_t kRunTurns = 256;
// Runs an owner may add while the served ticket's holder does not watch for
// the turn (it sleeps, or has no CPU on a busy machine): handing the turn
// to a party that cannot take it leaves the mutex free for a scheduler's
// time slice. One: at most two runs in a row, whatever happens (measured
// on a machine loaded three times over: three runs more gave 16 writers
// shares down to 0.24, one run more 0.55; none at all cost a third of the
// messages per second).
constexpr std::uint32_t kRunExtensions = 1;

// How long the served ticket watches the run for its end, and the next
// ticket `serving`, before they nap or sleep: longer than a run (kRunTurns
// short turns), short beside the wait for blocks during which a writer
// holds the turn for long.
constexpr std::int64_t kRunWatchNs = 500000;

// The caller's thread id, for `holder`; cached, since gettid is a system
// call.
std::uint32_t own_thread_id() {
  thread_local const std::uint32_t id = static_cast<std::uint32_t>(::gettid());
  return id;
}

// How long `serving` may stay at another ticket while the mutex stays free
// before a waiter takes that ticket's holder for gone and hands it on:
// long beside the wake-up of a served ticket's holder on a busy machine,
// since handing on a living one puts it out of its place.
constexpr std::uint32_t kStuckMs = 20;
constexpr std::int64_t kStuckNs = std::int64_t{kStuckMs} * 1000000;

// Whether ticket `a` comes before ticket `b`, across the wrap.
bool ticket_before(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) < 0;
}

// The longest pause between two looks at `serving`, in pause instructions:
// short, since in a line the next ticket's holder should see its turn at
// once (the line is only read while it waits, so looking costs the others
// nothing).
constexpr int kTicketPauses = 16;

std::uint32_t ticket_bit(std::uint32_t ticket) { return 1u << (ticket & 31u); }

std::uint32_t* serving_word(TurnOrder* order) {
  return reinterpret_cast<std::uint32_t*>(&order->serving);
}

std::atomic<std::uint32_t>& asleep_slot(TurnOrder* order, std::uint32_t ticket) {
  return order->asleep[ticket & 31u];
}

// Wakes the holder of `ticket` if it sleeps. The load is seq_cst, against
// the sleeper's store of its mark and load of `serving` (wait_for_ticket):
// either we see the mark and wake it, or it sees what we changed before
// and does not sleep.
void wake_ticket(TurnOrder* order, std::uint32_t ticket) {
  if (asleep_slot(order, ticket).load(std::memory_order_seq_cst) == ticket + 1) {
    ::syscall(SYS_futex, serving_word(order), FUTEX_WAKE_BITSET, INT_MAX, nullptr,
              nullptr, ticket_bit(ticket));
  }
}

// Hands `serving` from `ticket` on to the next one, unless someone already
// did, and wakes the next one's holder if it sleeps (it usually watches).
void hand_on(TurnOrder* order, std::uint32_t ticket) {
  std::uint32_t expected = ticket;
  if (order->serving.compare_exchange_strong(expected, ticket + 1,
                                             std::memory_order_seq_cst)) {
    wake_ticket(order, ticket + 1);
  }
}

// Waits until `serving` reaches `ticket` or has passed it (true), or until
// `deadline` (null: none) has passed (false). Only the holder of the ticket
// after the one served watches `serving`; those further back sleep, and each
// is woken by the one ahead of it once that one is served, a whole run before
// its own turn can come, so that no wake-up lies on the path of the turn.
bool wait_for_ticket(TurnOrder* order, pthread_mutex_t* native, std::uint32_t ticket,
                     const timespec* deadline) {
  std::uint32_t seen = order->serving.load(std::memory_order_acquire);
  std::int64_t free_since = 0;  // when the mutex was first seen free, `seen` served
  bool watched = false;  // the watch of `seen` is over
  for (;;) {
    const std::uint32_t now_serving = order->serving.load(std::memory_order_acquire);
    if (!ticket_before(now_serving, ticket)) {
      wake_ticket(order, ticket + 1);  // next in line now: it watches
      return true;
    }
    const std::int64_t now = posix::spin_clock_ns();
    if (now_serving != seen || looks_held(native)) {
      if (now_serving != seen) watched = false;
      seen = now_serving;
      free_since = 0;
    } else if (free_since == 0) {
      free_since = now;
    } else if (now - free_since >= kStuckNs) {
      // The ticket served has left the mutex free all this while: nobody
      // will take it. Hand it on.
      hand_on(order, seen);
      free_since = 0;
      continue;
    }
    if (!watched && ticket - now_serving == 1 && posix::spinning_pays()) {
      watched = true;
      posix::spin_for([order, now_serving] {
        return order->serving.load(std::memory_order_acquire) != now_serving;
      }, kRunWatchNs, kTicketPauses);
      continue;
    }
    if (deadline != nullptr && posix::has_passed(*deadline)) return false;
    // Looking again soon while the line may be stuck, else after a slice.
    const timespec until = posix::slice_end(deadline, free_since != 0 ? kStuckMs : kLockSliceMs);
    std::atomic<std::uint32_t>& mark = asleep_slot(order, ticket);
    mark.store(ticket + 1, std::memory_order_seq_cst);
    if (order->serving.load(std::memory_order_seq_cst) == now_serving) {
      ::syscall(SYS_futex, serving_word(order), FUTEX_WAIT_BITSET, now_serving, &until,
                nullptr, ticket_bit(ticket));
    }
    std::uint32_t ours = ticket + 1;
    mark.compare_exchange_strong(ours, 0, std::memory_order_relaxed);
  }
}

// ---------------------------------------------------------------------------
// 4. wait_mutex, release_mutex

// The wait for the mutex itself once a first trylock found it held
// (`error` EBUSY): a spin, for kTurn the naps, then sleeps in glibc's lock
// in slices. Returns the last error: 0, EOWNERDEAD, or a time-out.
int lock_held(Mutex* mutex, std::uint32_t timeout_ms, MutexWait how, int error) {
  pthread_mutex_t* native = &mutex->region->mutex;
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
  return error;
}

WaitResult result_of_lock(Mutex* mutex, int error) {
  switch (error) {
    case 0:
      count_owned(mutex);
      announce_acquired(mutex);
      return WaitResult::kSignalled;
    case EOWNERDEAD:
      // The caller owns it now; marking it consistent lets it work normally
      // after the caller's release.
      ::pthread_mutex_consistent(&mutex->region->mutex);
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

// What is left until `deadline`, in whole milliseconds rounded up; 0 once
// it has passed.
std::uint32_t ms_until(const timespec& deadline) {
  const timespec now = posix::monotonic_deadline(0);
  const std::int64_t ns = (static_cast<std::int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
                          (deadline.tv_nsec - now.tv_nsec);
  return ns <= 0 ? 0 : static_cast<std::uint32_t>((ns + 999999) / 1000000);
}

// The owner's side of a run: it names itself and says whether its run goes
// on after this turn (`left` more turns), writing each shared word only
// when it changes, so that a run writes the lines the waiters read once.
void begin_turn(Mutex* mutex, std::uint32_t me, std::uint32_t left) {
  TurnOrder* order = mutex->order;
  mutex->run_left = left;
  if (order->holder.load(std::memory_order_relaxed) != me) {
    order->holder.store(me, std::memory_order_relaxed);
  }
  const std::uint32_t open = left != 0 ? 1 : 0;
  if (order->run_open.load(std::memory_order_relaxed) != open) {
    order->run_open.store(open, std::memory_order_release);
  }
}

// The served ticket's wait for the mutex while another owner's run may go
// on: true once taken (`*error` 0 or EOWNERDEAD), false after kRunWatchNs. It
// leaves the mutex to the run's owner while the run is open and the mutex
// is taken again after each release: it looks at the lock word only every
// kRunLookPauses pauses, so that the owner's lock and release find the
// line mostly in their own cache, and takes the mutex once the run is
// closed, or once the mutex has looked free kIdleLooks times in a row (the
// owner stopped sending within its run).
constexpr int kRunLookPauses = 256;
constexpr int kIdleLooks = 3;

bool take_after_run(TurnOrder* order, pthread_mutex_t* native, std::uint32_t ticket,
                    int* error) {
  int free_looks = 0;
  const std::int64_t start = posix::spin_clock_ns();
  order->watching.store(ticket + 1, std::memory_order_relaxed);
  const auto stop_watching = [order, ticket] {
    std::uint32_t ours = ticket + 1;
    order->watching.compare_exchange_strong(ours, 0, std::memory_order_relaxed);
  };
  for (;;) {
    const bool open = order->run_open.load(std::memory_order_acquire) != 0;
    if (!looks_held(native)) {
      if (!open || ++free_looks >= kIdleLooks) {
        *error = ::pthread_mutex_trylock(native);
        if (*error != EBUSY) {
          stop_watching();
          return true;
        }
        free_looks = 0;
      }
    } else {
      free_looks = 0;
    }
    for (int i = 0; i < (open ? kRunLookPauses : 1); ++i) posix::cpu_relax();
    if (posix::spin_clock_ns() - start >= kRunWatchNs) {
      stop_watching();
      return false;
    }
  }
}

// A kTurn wait on a mutex with an order (section 3).
WaitResult wait_in_turn(Mutex* mutex, std::uint32_t timeout_ms) {
  pthread_mutex_t* native = &mutex->region->mutex;
  TurnOrder* order = mutex->order;
  // The caller owns it already (recursion): as any locker takes it.
  if (mutex->owned.load(std::memory_order_relaxed) != 0) {
    return result_of_lock(mutex, lock_held(mutex, timeout_ms, MutexWait::kHandOver,
                                           ::pthread_mutex_trylock(native)));
  }
  const std::uint32_t me = own_thread_id();
  // Nobody in line: the free mutex at once, and a fresh run. The latest
  // owner within its run: the free mutex again, ahead of the line.
  const bool nobody_in_line = order->next.load(std::memory_order_acquire) ==
                              order->serving.load(std::memory_order_acquire);
  const bool in_run = mutex->run_left != 0 &&
                      order->holder.load(std::memory_order_relaxed) == me;
  if (nobody_in_line || in_run) {
    const int error = ::pthread_mutex_trylock(native);
    if (error != EBUSY) {
      const WaitResult result = result_of_lock(mutex, error);
      if (result == WaitResult::kSignalled || result == WaitResult::kAbandoned) {
        std::uint32_t left = kRunTurns - 1;
        if (nobody_in_line) {
          mutex->extensions_left = kRunExtensions;
        } else if (mutex->run_left > 1) {
          left = mutex->run_left - 1;
        } else if (mutex->extensions_left != 0 &&
                   order->watching.load(std::memory_order_relaxed) !=
                       order->serving.load(std::memory_order_relaxed) + 1) {
          // The run ends, and the served ticket's holder is not there to
          // take the turn (asleep, or without a CPU): another run rather
          // than a free mutex that nobody takes meanwhile.
          --mutex->extensions_left;
        } else {
          left = 0;
        }
        begin_turn(mutex, me, left);
      }
      return result;
    }
  }
  mutex->run_left = 0;
  if (timeout_ms == 0) return WaitResult::kTimedOut;
  const bool bounded = timeout_ms != kInfinite;
  const timespec deadline = bounded ? posix::monotonic_deadline(timeout_ms) : timespec{};
  const std::uint32_t ticket = order->next.fetch_add(1, std::memory_order_acq_rel);
  if (!wait_for_ticket(order, native, ticket, bounded ? &deadline : nullptr)) {
    // Given up in line: a ticket not yet served is handed on by the waiter
    // behind it once served (kStuckNs), one served now at once.
    hand_on(order, ticket);
    return WaitResult::kTimedOut;
  }
  // Served: the mutex is free, or held by the latest owner within its run
  // (or by a party outside the line). We are the only one in line that
  // may take it, so the watch and the naps reorder nobody, and keep the
  // lock word free of the sleeper's mark that would cost every release of
  // the run a system call.
  int error = order->run_open.load(std::memory_order_acquire) != 0
                  ? EBUSY
                  : ::pthread_mutex_trylock(native);
  if (error == EBUSY && posix::spinning_pays()) take_after_run(order, native, ticket, &error);
  const std::uint32_t left = bounded ? ms_until(deadline) : kInfinite;
  error = lock_held(mutex, left, MutexWait::kTurn, error);
  const WaitResult result = result_of_lock(mutex, error);
  if (result == WaitResult::kSignalled || result == WaitResult::kAbandoned) {
    mutex->holds_ticket = true;
    mutex->ticket = ticket;
    mutex->extensions_left = kRunExtensions;
    begin_turn(mutex, me, kRunTurns - 1);
  } else {
    hand_on(order, ticket);
  }
  return result;
}


// Attaches the mutex's order, making it if no handle has yet, on its first
// turn wait; without one (it cannot be made) turn waits do as before the
// order existed: naps, then the kernel.
void attach_order(Mutex* mutex) {
  mutex->order_tried = true;
  bool existed = false;
  const auto initialise = [](int fd) {
    return ::ftruncate(fd, sizeof(TurnOrder)) == 0 ? Status::kOk
                                                    : posix::status_from_last_errno();
  };
  if (posix::create_object(posix::ObjectKind::kTurnOrder, mutex->name.c_str(), initialise,
                           &mutex->order_hold, &existed) != Status::kOk) {
    return;
  }
  void* address = nullptr;
  if (posix::map_object_region(mutex->order_hold.fd, sizeof(TurnOrder), &address,
                               &mutex->order_guard) !=
      Status::kOk) {
    posix::close_object(&mutex->order_hold);
    return;
  }
  mutex->order = static_cast<TurnOrder*>(address);
}

}  // namespace

WaitResult wait_mutex(const MutexHandle& handle, std::uint32_t timeout_ms, MutexWait how) {
  auto* mutex = static_cast<Mutex*>(handle.native());
  if (mutex == nullptr) return WaitResult::kFailed;
  if (how == MutexWait::kTurn && !mutex->order_tried) attach_order(mutex);
  if (how == MutexWait::kTurn && mutex->order != nullptr) return wait_in_turn(mutex, timeout_ms);
  // Try first: a free mutex is then taken without reading the clock.
  const int error = ::pthread_mutex_trylock(&mutex->region->mutex);
  return result_of_lock(mutex, lock_held(mutex, timeout_ms, how, error));
}

Status release_mutex(const MutexHandle& handle) {
  auto* mutex = static_cast<Mutex*>(handle.native());
  if (mutex == nullptr) return Status::kInvalidArgument;
  announce_releasing(mutex);
  const int error = ::pthread_mutex_unlock(&mutex->region->mutex);
  if (error != 0) return posix::status_from_errno(error);
  count_released(mutex);
  // The mutex first, then the line: the next ticket's holder then finds it
  // free.
  if (mutex->holds_ticket && mutex->owned.load(std::memory_order_relaxed) == 0) {
    mutex->holds_ticket = false;
    hand_on(mutex->order, mutex->ticket);
  }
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
