// event.cpp: named auto-reset events on posix.
//
// Sections:
//   1. The event object's file: EventRegion and the futex calls.
//   2. create_event, open_event, close.
//   3. wait_event, set_event.
//
// An event is a 32-bit futex word, `state` (1: signalled), and a count of
// sleeping waiters. A wait takes the signal by turning 1 into 0; a set
// stores 1 and wakes one sleeper when the count says there may be one. The
// futex is a shared one (no FUTEX_PRIVATE_FLAG): the kernel keys it by the
// file's page, so waiters and setters in different processes meet.
//
// A wait that finds the event unset watches it for a few microseconds
// (spin_wait.h) before it counts itself and sleeps: a set that comes within
// that time, as in a queue's steady traffic, then costs neither side a
// system call, where a futex sleep and wake-up cost both sides several
// microseconds.
//
// A sleep lasts at most kEventSliceMs; the wait then looks at the word
// again. A setter killed between its store of 1 and its futex wake leaves a
// sleeper unwoken beside a set event, and nobody else owes it the wake-up.

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

#include "platform/platform.h"
#include "platform/posix/clock.h"
#include "platform/posix/named_object.h"
#include "platform/posix/posix_error.h"
#include "platform/posix/spin_wait.h"

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// 1. The event object's file

// Layout of an event object's file. Invariants:
//  - state is 0 or 1; a wait returns kSignalled only by turning it 1 -> 0,
//    so each set lets at most one wait through, and sets with nobody
//    waiting coalesce into one.
//  - waiters counts the waits past their fast path that have not returned.
//    A waiter that is killed leaves it one too high for good; that only
//    costs later sets a futex wake that finds nobody.
//  - magic is written last, under the namespace lock, when the object is
//    made.
struct EventRegion {
  std::atomic<std::uint32_t> state;
  std::atomic<std::uint32_t> waiters;
  std::uint32_t magic;
};
constexpr std::uint32_t kEventMagic = 0x51455654;  // "QEVT"
static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word shared by processes");
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

std::uint32_t* futex_word(EventRegion* region) {
  return reinterpret_cast<std::uint32_t*>(&region->state);
}

// Sleeps while state is 0, until woken or the absolute CLOCK_MONOTONIC
// deadline (null: none) passes.
long futex_wait(EventRegion* region, const timespec* deadline) {
  return ::syscall(SYS_futex, futex_word(region), FUTEX_WAIT_BITSET, 0u, deadline,
                   nullptr, FUTEX_BITSET_MATCH_ANY);
}

long futex_wake_one(EventRegion* region) {
  return ::syscall(SYS_futex, futex_word(region), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Takes the signal if it is there. seq_cst: in the slow path this load of
// state pairs with the waiters increment before it, against the setter's
// store of state and load of waiters (see set_event); the acquire it
// contains also makes what the setter wrote before set_event visible.
bool try_take(EventRegion* region) {
  std::uint32_t expected = 1;
  return region->state.compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
}

// The longest single sleep of a wait (see the top of the file): what a lost
// wake-up costs.
constexpr std::uint32_t kEventSliceMs = 50;

struct Event {
  posix::ObjectHold hold;
  EventRegion* region = nullptr;
  // The mapping's record in the guard against a shrunk file (-1: none).
  std::int32_t guard = -1;
  // What this handle's spins achieved (spin_wait.h); the handle is used by
  // one thread at a time.
  posix::SpinHistory spins;
};

Status finish_opening(std::unique_ptr<Event> event, EventHandle* out) {
  void* address = nullptr;
  Status status = posix::map_object_region(event->hold.fd, sizeof(EventRegion), &address, &event->guard);
  if (status != Status::kOk) {
    posix::close_object(&event->hold);
    return status;
  }
  event->region = static_cast<EventRegion*>(address);
  if (event->region->magic != kEventMagic) {
    posix::unmap_object_region(address, sizeof(EventRegion), event->guard);
    posix::close_object(&event->hold);
    return Status::kFailed;
  }
  *out = EventHandle(event.release());
  return Status::kOk;
}

}  // namespace

// ---------------------------------------------------------------------------
// 2. create_event, open_event, close

void EventTraits::close(void* native) {
  auto* event = static_cast<Event*>(native);
  posix::unmap_object_region(event->region, sizeof(EventRegion), event->guard);
  posix::close_object(&event->hold);
  delete event;
}

Status create_event(const char* name, bool initially_set, EventHandle* out,
                    bool* existed) {
  if (out == nullptr) return Status::kInvalidArgument;
  out->reset();
  bool found = false;
  if (existed != nullptr) *existed = false;
  auto event = std::make_unique<Event>();
  const auto initialise = [initially_set](int fd) {
    if (::ftruncate(fd, sizeof(EventRegion)) != 0) return posix::status_from_last_errno();
    void* address = nullptr;
    const Status status = posix::map_object_region(fd, sizeof(EventRegion), &address);
    if (status != Status::kOk) return status;
    // Nobody else maps the file yet (the namespace lock is held), so plain
    // initialisation is enough; the lock's release publishes it.
    auto* region = new (address) EventRegion{{initially_set ? 1u : 0u}, {0u}, kEventMagic};
    ::munmap(region, sizeof(EventRegion));
    return Status::kOk;
  };
  Status status = posix::create_object(posix::ObjectKind::kEvent, name, initialise,
                                       &event->hold, &found);
  if (status != Status::kOk) return status;
  status = finish_opening(std::move(event), out);
  if (status == Status::kOk && existed != nullptr) *existed = found;
  return status;
}

Status open_event(const char* name, EventHandle* out) {
  if (out == nullptr) return Status::kInvalidArgument;
  out->reset();
  auto event = std::make_unique<Event>();
  const Status status =
      posix::open_object(posix::ObjectKind::kEvent, name, false, &event->hold);
  if (status != Status::kOk) return status;
  return finish_opening(std::move(event), out);
}

// ---------------------------------------------------------------------------
// 3. wait_event, set_event

WaitResult wait_event(const EventHandle& handle, std::uint32_t timeout_ms) {
  auto* event = static_cast<Event*>(handle.native());
  if (event == nullptr) return WaitResult::kFailed;
  EventRegion* region = event->region;
  if (try_take(region)) return WaitResult::kSignalled;
  if (timeout_ms == 0) return WaitResult::kTimedOut;
  // A set is noticed within one pause: the latency of a wake-up through the
  // event is what a ping-pong waits for.
  constexpr int kEventPauses = 1;
  // Relaxed while watching: the word is only read until it shows 1, and
  // try_take's seq_cst exchange then decides and carries the acquire. Not
  // counted in `waiters` meanwhile: a setter owes a spinner no wake-up.
  if (posix::spin_wait([region] {
        return region->state.load(std::memory_order_relaxed) == 1 && try_take(region);
      }, posix::kEventSpinNs, kEventPauses, event->spins)) {
    return WaitResult::kSignalled;
  }

  const bool bounded = timeout_ms != kInfinite;
  const timespec deadline = bounded ? posix::monotonic_deadline(timeout_ms) : timespec{};
  // seq_cst: this increment and the state load in try_take below form one
  // half of a Dekker pair with set_event's store of state and load of
  // waiters; seq_cst on all four guarantees that either the setter sees us
  // counted (and wakes us) or we see its 1 (and take it).
  region->waiters.fetch_add(1, std::memory_order_seq_cst);
  WaitResult result = WaitResult::kFailed;
  for (;;) {
    if (try_take(region)) {
      result = WaitResult::kSignalled;
      break;
    }
    // The kernel sleeps only while the word is still 0, so a set between
    // our look and this call makes it return at once (EAGAIN).
    const timespec until = posix::slice_end(bounded ? &deadline : nullptr, kEventSliceMs);
    if (futex_wait(region, &until) == 0) continue;
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ETIMEDOUT) {
      // The end of a slice: look again, until the wait's own end.
      if (!bounded || !posix::has_passed(deadline)) continue;
      result = try_take(region) ? WaitResult::kSignalled : WaitResult::kTimedOut;
    }
    break;
  }
  // Relaxed: a setter that still sees us counted only makes a wake-up that
  // finds nobody, and this cannot move before the seq_cst steps above.
  region->waiters.fetch_sub(1, std::memory_order_relaxed);
  return result;
}

Status set_event(const EventHandle& handle) {
  auto* event = static_cast<Event*>(handle.native());
  if (event == nullptr) return Status::kInvalidArgument;
  EventRegion* region = event->region;
  // seq_cst: the other half of the Dekker pair in wait_event; the release it
  // contains publishes what the caller wrote before setting.
  region->state.store(1, std::memory_order_seq_cst);
  if (region->waiters.load(std::memory_order_seq_cst) == 0) return Status::kOk;
  if (futex_wake_one(region) < 0) return posix::status_from_last_errno();
  return Status::kOk;
}

}  // namespace platform
