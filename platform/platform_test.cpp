// platform_test.cpp: the platform contract, checked the same way on every
// backend (natively on Linux, under wine for the Windows build).
//
// Groups:
//   1. Creation rules, one table run against every kind of named object.
//   2. Lifetime across processes: a child's objects die with it.
//   3. Mutexes: thread ownership, recursion, abandonment, exclusion.
//   4. Events: auto-reset, coalescing, one waiter per set, time-outs.
//   5. Sections: sharing, bounds, read-only views, sections over files.
//   6. Names: unusual bytes stay distinct.
//   7. Processes and time.
//   8. Text.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace {

using platform::Status;
using platform::WaitResult;
using test_support::returns_within;
using test_support::spawn_child;
using test_support::unique_name;
using test_support::wait_child;

constexpr std::uint32_t kSectionSize = 65536;  // one Windows allocation unit
constexpr std::uint32_t kChildTimeoutMs = 30000;

// ---------------------------------------------------------------------------
// 1. Creation rules

// Any one kind of named object, behind one interface for the tables.
struct AnyObject {
  platform::SectionHandle section;
  platform::MutexHandle mutex;
  platform::EventHandle event;

  bool held() const {
    return static_cast<bool>(section) || static_cast<bool>(mutex) ||
           static_cast<bool>(event);
  }
  void reset() {
    section.reset();
    mutex.reset();
    event.reset();
  }
};

struct Kind {
  const char* label;
  Status (*create)(const std::string& name, AnyObject* out, bool* existed);
  Status (*open)(const std::string& name, AnyObject* out);
};

const Kind kKinds[] = {
    {"section",
     [](const std::string& name, AnyObject* out, bool* existed) {
       return platform::create_section(nullptr, nullptr, false, kSectionSize,
                                       name.c_str(), &out->section, existed);
     },
     [](const std::string& name, AnyObject* out) {
       return platform::open_section(name.c_str(), false, &out->section);
     }},
    {"mutex",
     [](const std::string& name, AnyObject* out, bool* existed) {
       return platform::create_mutex(name.c_str(), &out->mutex, existed);
     },
     [](const std::string& name, AnyObject* out) {
       return platform::open_mutex(name.c_str(), &out->mutex);
     }},
    {"event",
     [](const std::string& name, AnyObject* out, bool* existed) {
       return platform::create_event(name.c_str(), false, &out->event, existed);
     },
     [](const std::string& name, AnyObject* out) {
       return platform::open_event(name.c_str(), &out->event);
     }},
};

// Names the kind in test listings.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.label; }

class CreationRules : public testing::TestWithParam<Kind> {};

TEST_P(CreationRules, CreateOpenAndCreateAgain) {
  const Kind& kind = GetParam();
  const std::string name = unique_name("rules");
  AnyObject first, second, third;
  bool existed = true;
  ASSERT_EQ(kind.create(name, &first, &existed), Status::kOk);
  EXPECT_FALSE(existed);
  ASSERT_EQ(kind.open(name, &second), Status::kOk);
  EXPECT_TRUE(second.held());
  ASSERT_EQ(kind.create(name, &third, &existed), Status::kOk);
  EXPECT_TRUE(existed);
}

TEST_P(CreationRules, OpenMissingIsNotFound) {
  AnyObject object;
  EXPECT_EQ(GetParam().open(unique_name("missing"), &object), Status::kNotFound);
  EXPECT_FALSE(object.held());
}

TEST_P(CreationRules, OpenEmptyNameIsInvalid) {
  AnyObject object;
  EXPECT_EQ(GetParam().open("", &object), Status::kInvalidName);
}

TEST_P(CreationRules, LivesWhileAnyHandleHoldsIt) {
  const Kind& kind = GetParam();
  const std::string name = unique_name("lifetime");
  AnyObject creator, opener, probe;
  bool existed = true;
  ASSERT_EQ(kind.create(name, &creator, &existed), Status::kOk);
  ASSERT_EQ(kind.open(name, &opener), Status::kOk);
  creator.reset();
  EXPECT_EQ(kind.open(name, &probe), Status::kOk) << "the opener still holds it";
  probe.reset();
  opener.reset();
  EXPECT_EQ(kind.open(name, &probe), Status::kNotFound) << "its last holder closed it";
  ASSERT_EQ(kind.create(name, &creator, &existed), Status::kOk);
  EXPECT_FALSE(existed) << "a create after the last close makes a fresh one";
}

TEST_P(CreationRules, MoveAssignmentReleasesWhatTheTargetHeld) {
  const Kind& kind = GetParam();
  const std::string old_name = unique_name("moved-over");
  const std::string new_name = unique_name("moved");
  AnyObject target, source, probe;
  bool existed = true;
  ASSERT_EQ(kind.create(old_name, &target, &existed), Status::kOk);
  ASSERT_EQ(kind.create(new_name, &source, &existed), Status::kOk);
  target.section = std::move(source.section);
  target.mutex = std::move(source.mutex);
  target.event = std::move(source.event);
  EXPECT_FALSE(source.held());
  EXPECT_EQ(kind.open(old_name, &probe), Status::kNotFound);
  EXPECT_EQ(kind.open(new_name, &probe), Status::kOk);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, CreationRules, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& param_info) {
                           return std::string(param_info.param.label);
                         });

// ---------------------------------------------------------------------------
// Child entries. Exit codes: 0 done, 10 + WaitResult for a reported wait,
// 90 and up for a failure to set up.

constexpr int kSetupFailed = 90;
constexpr int kMismatch = 91;

int code_of(WaitResult result) { return 10 + static_cast<int>(result); }

// Sets the event of that name: tells the parent this child is ready.
bool signal_named_event(const std::string& name) {
  platform::EventHandle event;
  return platform::open_event(name.c_str(), &event) == Status::kOk &&
         platform::set_event(event) == Status::kOk;
}

// Waits far longer than any test: the parent kills the child.
void sleep_until_killed() {
  for (int i = 0; i < 600; ++i) platform::sleep_ms(100);
}

// args: kind, name, ready event, "exit" | "stay". Creates the object, says
// so, then ends or waits to be killed.
QVX_CHILD(hold_object) {
  AnyObject object;
  bool existed = true;
  const Kind* kind = nullptr;
  for (const Kind& candidate : kKinds) {
    if (args[0] == candidate.label) kind = &candidate;
  }
  if (kind == nullptr || kind->create(args[1], &object, &existed) != Status::kOk ||
      existed || !signal_named_event(args[2])) {
    return kSetupFailed;
  }
  if (args[3] == "stay") sleep_until_killed();
  return 0;
}

// args: kind, name, rounds. Creates, opens and closes an object the parent
// holds, again and again; returns 1 when it ever found it gone.
QVX_CHILD(churn_object) {
  const Kind* kind = nullptr;
  for (const Kind& candidate : kKinds) {
    if (args[0] == candidate.label) kind = &candidate;
  }
  if (kind == nullptr) return kSetupFailed;
  const int rounds = std::stoi(args[2]);
  for (int i = 0; i < rounds; ++i) {
    AnyObject created, opened;
    bool existed = false;
    if (kind->create(args[1], &created, &existed) != Status::kOk) return kSetupFailed;
    if (!existed) return 1;
    if (kind->open(args[1], &opened) != Status::kOk) return 1;
  }
  return 0;
}

// args: mutex name, ready event, "exit" | "stay". Takes the mutex and never
// releases it.
QVX_CHILD(take_mutex) {
  if (args[2] == "close-in-a-thread") {
    // A thread takes the mutex, closes its handle while it owns it, and
    // ends; the process runs on.
    bool taken = false;
    std::thread([&] {
      platform::MutexHandle mutex;
      if (platform::open_mutex(args[0].c_str(), &mutex) != Status::kOk) return;
      taken = platform::wait_mutex(mutex, 20000) == WaitResult::kSignalled;
      mutex.reset();
    }).join();
    if (!taken || !signal_named_event(args[1])) return kSetupFailed;
    sleep_until_killed();
  }
  platform::MutexHandle mutex;
  if (platform::open_mutex(args[0].c_str(), &mutex) != Status::kOk) return kSetupFailed;
  if (platform::wait_mutex(mutex, 20000) != WaitResult::kSignalled) return kSetupFailed;
  if (args[2] == "close") mutex.reset();  // closed while owned, then the process ends
  if (!signal_named_event(args[1])) return kSetupFailed;
  if (args[2] == "stay") sleep_until_killed();
  return 0;
}

// args: mutex name. Reports a wait with time-out 0 (releasing what it got).
QVX_CHILD(try_mutex) {
  platform::MutexHandle mutex;
  if (platform::open_mutex(args[0].c_str(), &mutex) != Status::kOk) return kSetupFailed;
  const WaitResult result = platform::wait_mutex(mutex, 0);
  if (result == WaitResult::kSignalled || result == WaitResult::kAbandoned) {
    platform::release_mutex(mutex);
  }
  return code_of(result);
}

// args: mutex name, section name, rounds, "turn" | "hand-over" (how it
// waits). Increments the section's first word, non-atomically, under the
// mutex.
QVX_CHILD(count_under_mutex) {
  platform::MutexHandle mutex;
  platform::SectionHandle section;
  platform::View view;
  if (platform::open_mutex(args[0].c_str(), &mutex) != Status::kOk ||
      platform::open_section(args[1].c_str(), false, &section) != Status::kOk ||
      platform::map_view(section, false, 0, 0, &view) != Status::kOk) {
    return kSetupFailed;
  }
  auto* counter = static_cast<volatile std::uint32_t*>(view.address);
  const int rounds = std::stoi(args[2]);
  const platform::MutexWait how =
      args[3] == "turn" ? platform::MutexWait::kTurn : platform::MutexWait::kHandOver;
  for (int i = 0; i < rounds; ++i) {
    if (platform::wait_mutex(mutex, 20000, how) != WaitResult::kSignalled) return kSetupFailed;
    const std::uint32_t seen = *counter;
    // Widen the window a lost update needs.
    if (i % 64 == 0) std::this_thread::yield();
    *counter = seen + 1;
    if (platform::release_mutex(mutex) != Status::kOk) return kSetupFailed;
  }
  platform::unmap_view(view);
  return 0;
}

// args: mutex name, log section name, index, ready event, hold ms. Waits
// for the mutex as a writer waits for its turn, then notes its index and
// the time in the log (word 0: entries so far; then index and milliseconds
// per entry), holds the mutex `hold` ms and lets it go.
QVX_CHILD(take_turn_in_line) {
  platform::MutexHandle mutex;
  platform::SectionHandle section;
  platform::View view;
  if (platform::open_mutex(args[0].c_str(), &mutex) != Status::kOk ||
      platform::open_section(args[1].c_str(), false, &section) != Status::kOk ||
      platform::map_view(section, false, 0, 0, &view) != Status::kOk) {
    return kSetupFailed;
  }
  if (!signal_named_event(args[3])) return kSetupFailed;
  if (platform::wait_mutex(mutex, 20000, platform::MutexWait::kTurn) != WaitResult::kSignalled) {
    return kSetupFailed;
  }
  // Under the mutex, so the log needs nothing more.
  auto* log = static_cast<std::uint64_t*>(view.address);
  const std::uint64_t entry = log[0]++;
  log[1 + 2 * entry] = std::stoull(args[2]);
  log[2 + 2 * entry] = platform::monotonic_ms();
  platform::sleep_ms(static_cast<std::uint32_t>(std::stoul(args[4])));
  if (platform::release_mutex(mutex) != Status::kOk) return kSetupFailed;
  platform::unmap_view(view);
  return 0;
}

// args: event name, ready event, time-out ms. Reports one wait.
QVX_CHILD(wait_for_event) {
  platform::EventHandle event;
  if (platform::open_event(args[0].c_str(), &event) != Status::kOk) return kSetupFailed;
  if (!signal_named_event(args[1])) return kSetupFailed;
  return code_of(platform::wait_event(event, static_cast<std::uint32_t>(std::stoul(args[2]))));
}

// args: ping event, pong event, rounds. Answers every ping with a pong.
QVX_CHILD(answer_pings) {
  platform::EventHandle ping, pong;
  if (platform::open_event(args[0].c_str(), &ping) != Status::kOk ||
      platform::open_event(args[1].c_str(), &pong) != Status::kOk) {
    return kSetupFailed;
  }
  const int rounds = std::stoi(args[2]);
  for (int i = 0; i < rounds; ++i) {
    const WaitResult result = platform::wait_event(ping, 20000);
    if (result != WaitResult::kSignalled) return code_of(result);
    if (platform::set_event(pong) != Status::kOk) return kSetupFailed;
  }
  return 0;
}

// args: event name. Sets it.
QVX_CHILD(set_named_event) { return signal_named_event(args[0]) ? 0 : kSetupFailed; }

// args: section name. Checks the parent's bytes in the first page, then
// writes its own into the second.
QVX_CHILD(exchange_bytes) {
  platform::SectionHandle section;
  platform::View view;
  if (platform::open_section(args[0].c_str(), false, &section) != Status::kOk ||
      platform::map_view(section, false, 0, 0, &view) != Status::kOk) {
    return kSetupFailed;
  }
  auto* bytes = static_cast<unsigned char*>(view.address);
  for (std::size_t i = 0; i < 4096; ++i) {
    if (bytes[i] != static_cast<unsigned char>(i * 7)) return kMismatch;
  }
  for (std::size_t i = 4096; i < 8192; ++i) bytes[i] = static_cast<unsigned char>(i * 13);
  platform::unmap_view(view);
  return 0;
}

// args: section name. Writes through a read-only view: it must not survive.
QVX_CHILD(write_read_only) {
  platform::SectionHandle section;
  platform::View view;
  if (platform::open_section(args[0].c_str(), true, &section) != Status::kOk ||
      platform::map_view(section, true, 0, 0, &view) != Status::kOk) {
    return kSetupFailed;
  }
  *static_cast<volatile unsigned char*>(view.address) = 1;
  return 0;
}

// args: section name, expected text. Opens a section over a file by name.
QVX_CHILD(read_file_section) {
  platform::SectionHandle section;
  platform::View view;
  if (platform::open_section(args[0].c_str(), true, &section) != Status::kOk ||
      platform::map_view(section, true, 0, 0, &view) != Status::kOk) {
    return kSetupFailed;
  }
  const std::string seen(static_cast<const char*>(view.address),
                         std::min(view.length, args[1].size()));
  return seen == args[1] ? 0 : kMismatch;
}

// args: section name. Writes its process id into the section.
QVX_CHILD(report_pid) {
  platform::SectionHandle section;
  platform::View view;
  if (platform::open_section(args[0].c_str(), false, &section) != Status::kOk ||
      platform::map_view(section, false, 0, 0, &view) != Status::kOk) {
    return kSetupFailed;
  }
  *static_cast<std::uint32_t*>(view.address) = platform::current_process_id();
  platform::unmap_view(view);
  return 0;
}

// args: code.
QVX_CHILD(exit_with) { return std::stoi(args[0]); }

QVX_CHILD(sleep_long) {
  sleep_until_killed();
  return 0;
}

// An event the children set when they are ready, created before them.
struct ReadySignal {
  std::string name = unique_name("ready");
  platform::EventHandle event;
  ReadySignal() {
    bool existed = true;
    EXPECT_EQ(platform::create_event(name.c_str(), false, &event, &existed), Status::kOk);
  }
  bool wait() { return platform::wait_event(event, kChildTimeoutMs) == WaitResult::kSignalled; }
};

// ---------------------------------------------------------------------------
// 2. Lifetime across processes

class ChildLifetime : public testing::TestWithParam<Kind> {};

TEST_P(ChildLifetime, ObjectsOfAChildThatEndedAreGone) {
  const Kind& kind = GetParam();
  const std::string name = unique_name("child-made");
  platform::ChildHandle child;
  ReadySignal ready;
  ASSERT_EQ(spawn_child("hold_object", {kind.label, name, ready.name, "exit"}, &child),
            Status::kOk);
  ASSERT_EQ(wait_child(child, kChildTimeoutMs), 0);
  AnyObject object;
  EXPECT_EQ(kind.open(name, &object), Status::kNotFound);
  bool existed = true;
  ASSERT_EQ(kind.create(name, &object, &existed), Status::kOk);
  EXPECT_FALSE(existed);
}

TEST_P(ChildLifetime, ObjectsOfAKilledChildAreGone) {
  const Kind& kind = GetParam();
  const std::string name = unique_name("killed-child-made");
  platform::ChildHandle child;
  ReadySignal ready;
  ASSERT_EQ(spawn_child("hold_object", {kind.label, name, ready.name, "stay"}, &child),
            Status::kOk);
  ASSERT_TRUE(ready.wait());
  {
    AnyObject object;
    EXPECT_EQ(kind.open(name, &object), Status::kOk) << "the child still holds it";
  }
  ASSERT_EQ(platform::kill_process(child), Status::kOk);
  int code = 0;
  ASSERT_EQ(platform::wait_process(child, kChildTimeoutMs, &code), Status::kOk);
  EXPECT_NE(code, 0);
  AnyObject object;
  EXPECT_EQ(kind.open(name, &object), Status::kNotFound);
  bool existed = true;
  ASSERT_EQ(kind.create(name, &object, &existed), Status::kOk);
  EXPECT_FALSE(existed);
}

TEST_P(ChildLifetime, ChildOpensWhatTheParentHolds) {
  const Kind& kind = GetParam();
  const std::string name = unique_name("parent-made");
  AnyObject object;
  bool existed = true;
  ASSERT_EQ(kind.create(name, &object, &existed), Status::kOk);
  platform::ChildHandle child;
  ReadySignal ready;
  // The child's create finds the parent's object, which it reports as a
  // setup failure: existed must be false for hold_object.
  ASSERT_EQ(spawn_child("hold_object", {kind.label, name, ready.name, "exit"}, &child),
            Status::kOk);
  EXPECT_EQ(wait_child(child, kChildTimeoutMs), kSetupFailed);
}

TEST_P(ChildLifetime, AHeldObjectSurvivesOthersOpeningAndClosingIt) {
  // Every close probes whether it was the last holder; none of the probes
  // racing each other may take the parent's object for a leftover.
  constexpr int kChildren = 3;
  const Kind& kind = GetParam();
  const std::string name = unique_name("churned");
  AnyObject object;
  bool existed = true;
  ASSERT_EQ(kind.create(name, &object, &existed), Status::kOk);
  std::vector<platform::ChildHandle> children(kChildren);
  for (auto& child : children) {
    ASSERT_EQ(spawn_child("churn_object", {kind.label, name, "300"}, &child), Status::kOk);
  }
  for (auto& child : children) EXPECT_EQ(wait_child(child, 60000), 0);
  AnyObject again;
  ASSERT_EQ(kind.create(name, &again, &existed), Status::kOk);
  EXPECT_TRUE(existed);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ChildLifetime, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& param_info) {
                           return std::string(param_info.param.label);
                         });

// ---------------------------------------------------------------------------
// 3. Mutexes

struct OwnedMutex {
  std::string name = unique_name("mutex");
  platform::MutexHandle mutex;
  OwnedMutex() {
    bool existed = true;
    EXPECT_EQ(platform::create_mutex(name.c_str(), &mutex, &existed), Status::kOk);
  }
};

TEST(Mutex, AbandonedByAChildThatEndsOrIsKilled) {
  for (const char* ending : {"exit", "stay"}) {
    SCOPED_TRACE(ending);
    OwnedMutex m;
    ReadySignal ready;
    platform::ChildHandle child;
    ASSERT_EQ(spawn_child("take_mutex", {m.name, ready.name, ending}, &child), Status::kOk);
    ASSERT_TRUE(ready.wait());
    if (std::string(ending) == "stay") {
      EXPECT_EQ(platform::wait_mutex(m.mutex, 0), WaitResult::kTimedOut);
      ASSERT_EQ(platform::kill_process(child), Status::kOk);
    }
    int code = -1;
    ASSERT_EQ(platform::wait_process(child, kChildTimeoutMs, &code), Status::kOk);
    // Ending while owning the mutex is no fault of the child's.
    if (std::string(ending) == "exit") {
      EXPECT_EQ(code, 0);
    }
    EXPECT_EQ(platform::wait_mutex(m.mutex, kChildTimeoutMs), WaitResult::kAbandoned);
    EXPECT_EQ(platform::release_mutex(m.mutex), Status::kOk);
    // Once released it works normally again.
    EXPECT_EQ(platform::wait_mutex(m.mutex, 0), WaitResult::kSignalled);
    EXPECT_EQ(platform::release_mutex(m.mutex), Status::kOk);
  }
}

// An owner that closes its handle still owns the mutex, which the next
// waiter gets as abandoned once the owner has ended, as on Windows.
TEST(Mutex, ClosedByItsOwnerItIsStillHandedOnWhenTheOwnerEnds) {
  for (const char* ending : {"close", "close-in-a-thread"}) {
    SCOPED_TRACE(ending);
    OwnedMutex m;
    ReadySignal ready;
    platform::ChildHandle child;
    ASSERT_EQ(spawn_child("take_mutex", {m.name, ready.name, ending}, &child), Status::kOk);
    ASSERT_TRUE(ready.wait());
    if (std::string(ending) == "close") {
      EXPECT_EQ(wait_child(child, kChildTimeoutMs), 0) << "the owner did not end normally";
    }
    EXPECT_EQ(platform::wait_mutex(m.mutex, 5000), WaitResult::kAbandoned)
        << "a mutex whose owner closed its handle and ended was not handed on as abandoned";
    platform::release_mutex(m.mutex);
    if (std::string(ending) != "close") {
      ASSERT_EQ(platform::kill_process(child), Status::kOk);
      wait_child(child, kChildTimeoutMs);
    }
  }
}

TEST(Mutex, RecursiveOwnershipIsReleasedAsOftenAsTaken) {
  OwnedMutex m;
  ASSERT_EQ(platform::wait_mutex(m.mutex, 0), WaitResult::kSignalled);
  ASSERT_EQ(platform::wait_mutex(m.mutex, 1000), WaitResult::kSignalled);
  ASSERT_EQ(platform::release_mutex(m.mutex), Status::kOk);
  platform::ChildHandle child;
  ASSERT_EQ(spawn_child("try_mutex", {m.name}, &child), Status::kOk);
  EXPECT_EQ(wait_child(child, kChildTimeoutMs), code_of(WaitResult::kTimedOut))
      << "still owned once";
  ASSERT_EQ(platform::release_mutex(m.mutex), Status::kOk);
  EXPECT_NE(platform::release_mutex(m.mutex), Status::kOk) << "no longer owned";
  ASSERT_EQ(spawn_child("try_mutex", {m.name}, &child), Status::kOk);
  EXPECT_EQ(wait_child(child, kChildTimeoutMs), code_of(WaitResult::kSignalled));
}

TEST(Mutex, OwnedByAThreadNotByTheProcess) {
  OwnedMutex m;
  ASSERT_EQ(platform::wait_mutex(m.mutex, 0), WaitResult::kSignalled);
  WaitResult other_wait = WaitResult::kFailed;
  Status other_release = Status::kOk;
  std::thread([&] {
    other_wait = platform::wait_mutex(m.mutex, 0);
    other_release = platform::release_mutex(m.mutex);
  }).join();
  EXPECT_EQ(other_wait, WaitResult::kTimedOut);
  EXPECT_NE(other_release, Status::kOk);
  ASSERT_EQ(platform::release_mutex(m.mutex), Status::kOk);
  std::thread([&] {
    other_wait = platform::wait_mutex(m.mutex, 0);
    other_release = platform::release_mutex(m.mutex);
  }).join();
  EXPECT_EQ(other_wait, WaitResult::kSignalled);
  EXPECT_EQ(other_release, Status::kOk);
}

// Both ways of waiting (platform.h, MutexWait), for the tests that wait.
const platform::MutexWait kMutexWaits[] = {platform::MutexWait::kHandOver,
                                           platform::MutexWait::kTurn};
const char* wait_name(platform::MutexWait how) {
  return how == platform::MutexWait::kTurn ? "turn" : "hand-over";
}

TEST(Mutex, TimedWaitOnAHeldMutexTimesOut) {
  for (const platform::MutexWait how : kMutexWaits)
  for (const std::uint32_t limit : {1u, 300u}) {
    SCOPED_TRACE(std::string(wait_name(how)) + ", " + std::to_string(limit) + " ms");
    OwnedMutex m;
    ASSERT_EQ(platform::wait_mutex(m.mutex, 0), WaitResult::kSignalled);
    WaitResult result = WaitResult::kFailed;
    std::uint64_t waited = 0;
    const bool returned = returns_within(
        10000,
        [&] {
          platform::MutexHandle other;  // a handle is used by one thread at a time
          if (platform::open_mutex(m.name.c_str(), &other) != Status::kOk) return;
          const std::uint64_t start = platform::monotonic_ms();
          result = platform::wait_mutex(other, limit, how);
          waited = platform::monotonic_ms() - start;
          if (result == WaitResult::kSignalled) platform::release_mutex(other);
        },
        [&] { platform::release_mutex(m.mutex); });
    ASSERT_TRUE(returned) << "wait_mutex(" << limit
                          << " ms) on a held mutex had not returned after 10 s";
    EXPECT_EQ(result, WaitResult::kTimedOut);
    EXPECT_GE(waited + 1, limit);
    EXPECT_LT(waited, limit + 5000u);
    ASSERT_EQ(platform::release_mutex(m.mutex), Status::kOk);
  }
}

// A waiter gets the mutex when its holder lets it go, whether that comes
// during the waiter's spin, during a turn wait's naps, or once it sleeps in
// the kernel; and when the holder dies instead, as abandoned.
TEST(Mutex, AWaiterGetsTheMutexWhenItIsLetGo) {
  for (const platform::MutexWait how : kMutexWaits)
  for (const std::uint32_t after_ms : {0u, 1u, 30u}) {
    SCOPED_TRACE(std::string(wait_name(how)) + ", released after " +
                 std::to_string(after_ms) + " ms");
    OwnedMutex m;
    ASSERT_EQ(platform::wait_mutex(m.mutex, 0), WaitResult::kSignalled);
    std::atomic<bool> waiting{false};
    WaitResult result = WaitResult::kFailed;
    Status released = Status::kFailed;  // owned, the waiter can give it back
    std::thread waiter([&] {
      platform::MutexHandle other;
      if (platform::open_mutex(m.name.c_str(), &other) != Status::kOk) return;
      waiting.store(true);
      result = platform::wait_mutex(other, 10000, how);
      if (result == WaitResult::kSignalled) released = platform::release_mutex(other);
    });
    while (!waiting.load()) std::this_thread::yield();
    platform::sleep_ms(after_ms);
    ASSERT_EQ(platform::release_mutex(m.mutex), Status::kOk);
    waiter.join();
    EXPECT_EQ(result, WaitResult::kSignalled);
    EXPECT_EQ(released, Status::kOk);
  }
  for (const platform::MutexWait how : kMutexWaits) {
    SCOPED_TRACE(std::string(wait_name(how)) + ", holder killed");
    OwnedMutex m;
    ReadySignal ready;
    platform::ChildHandle child;
    ASSERT_EQ(spawn_child("take_mutex", {m.name, ready.name, "stay"}, &child), Status::kOk);
    ASSERT_TRUE(ready.wait());
    WaitResult result = WaitResult::kFailed;
    std::thread waiter([&] {
      platform::MutexHandle other;
      if (platform::open_mutex(m.name.c_str(), &other) != Status::kOk) return;
      result = platform::wait_mutex(other, kChildTimeoutMs, how);
      if (result == WaitResult::kAbandoned) platform::release_mutex(other);
    });
    platform::sleep_ms(1);
    ASSERT_EQ(platform::kill_process(child), Status::kOk);
    waiter.join();
    wait_child(child, kChildTimeoutMs);
    EXPECT_EQ(result, WaitResult::kAbandoned);
  }
}

TEST(Mutex, ExcludesAcrossProcesses) {
  constexpr int kChildren = 3;
  constexpr int kRounds = 3000;
  OwnedMutex m;
  const std::string section_name = unique_name("counter");
  platform::SectionHandle section;
  platform::View view;
  bool existed = true;
  ASSERT_EQ(platform::create_section(nullptr, nullptr, false, kSectionSize,
                                     section_name.c_str(), &section, &existed),
            Status::kOk);
  ASSERT_EQ(platform::map_view(section, false, 0, 0, &view), Status::kOk);
  std::vector<platform::ChildHandle> children(kChildren);
  int started = 0;
  for (auto& child : children) {
    // Both ways of waiting at once, as writers of either kind of a queue.
    const char* how = started++ % 2 == 0 ? "turn" : "hand-over";
    ASSERT_EQ(spawn_child("count_under_mutex",
                          {m.name, section_name, std::to_string(kRounds), how}, &child),
              Status::kOk);
  }
  for (auto& child : children) EXPECT_EQ(wait_child(child, 60000), 0);
  EXPECT_EQ(*static_cast<std::uint32_t*>(view.address),
            static_cast<std::uint32_t>(kChildren * kRounds));
  EXPECT_EQ(platform::unmap_view(view), Status::kOk);
}

// Writers waiting for their turn are served in the order they came, one
// after the other without delay, on both builds: on Windows by the kernel's
// mutex, on posix by the turn's tickets (mutex.cpp, "The order of a turn").
// Children join the line one at a time, each well after the one before,
// behind the parent, which holds the mutex; then the parent lets it go.
// Served last-come-first or any other way but in order, the log's order is
// wrong; a hand-over whose wake-up is lost waits out a sleep of 50 ms (the
// waits' longest, docs/platform.md), which the gaps show. Holding the mutex
// 3 ms makes every waiter sleep before its turn; holding it 0 ms has the
// next one watch.
TEST(Mutex, TurnWaitersAreServedInTheOrderTheyCame) {
  constexpr int kChildren = 6;
  for (const std::uint32_t hold_ms : {3u, 0u}) {
    SCOPED_TRACE("each holds it " + std::to_string(hold_ms) + " ms");
    OwnedMutex m;
    ASSERT_EQ(platform::wait_mutex(m.mutex, 0, platform::MutexWait::kTurn),
              WaitResult::kSignalled);
    const std::string log_name = unique_name("turn-log");
    platform::SectionHandle section;
    platform::View view;
    bool existed = true;
    ASSERT_EQ(platform::create_section(nullptr, nullptr, false, kSectionSize,
                                       log_name.c_str(), &section, &existed),
              Status::kOk);
    ASSERT_EQ(platform::map_view(section, false, 0, 0, &view), Status::kOk);
    std::vector<platform::ChildHandle> children(kChildren);
    for (int i = 0; i < kChildren; ++i) {
      ReadySignal ready;
      ASSERT_EQ(spawn_child("take_turn_in_line",
                            {m.name, log_name, std::to_string(i), ready.name,
                             std::to_string(hold_ms)},
                            &children[static_cast<std::size_t>(i)]),
                Status::kOk);
      ASSERT_TRUE(ready.wait());
      platform::sleep_ms(150);  // in line by now, behind the one before
    }
    const std::uint64_t released = platform::monotonic_ms();
    ASSERT_EQ(platform::release_mutex(m.mutex), Status::kOk);
    for (auto& child : children) EXPECT_EQ(wait_child(child, kChildTimeoutMs), 0);

    const auto* log = static_cast<const std::uint64_t*>(view.address);
    ASSERT_EQ(log[0], static_cast<std::uint64_t>(kChildren));
    std::vector<std::uint64_t> order;
    std::vector<std::uint64_t> gaps;  // from one's turn to the next, less the hold
    std::uint64_t before = released;
    for (int i = 0; i < kChildren; ++i) {
      order.push_back(log[1 + 2 * i]);
      const std::uint64_t at = log[2 + 2 * i];
      const std::uint64_t held = i == 0 ? 0 : hold_ms;
      gaps.push_back(at >= before + held ? at - before - held : 0);
      before = at;
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
    // A lost wake-up costs each hand-over about 50 ms; the median leaves
    // room for a slow wake-up or two on a busy machine.
    std::vector<std::uint64_t> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_LT(sorted[sorted.size() / 2], 25u) << "hand-over gaps (ms): " << [&] {
      std::string text;
      for (std::uint64_t g : gaps) text += std::to_string(g) + " ";
      return text;
    }();
    EXPECT_EQ(platform::unmap_view(view), Status::kOk);
  }
}

// A waiter killed in line, or ended while the line waits for it, does not
// stop those behind it: the next one finds the line stuck at a ticket
// nobody takes while the mutex is free, and hands it on (about 20 ms later).
TEST(Mutex, AWaiterKilledInLineDoesNotStopTheLine) {
  OwnedMutex m;
  ASSERT_EQ(platform::wait_mutex(m.mutex, 0, platform::MutexWait::kTurn),
            WaitResult::kSignalled);
  const std::string log_name = unique_name("turn-log");
  platform::SectionHandle section;
  platform::View view;
  bool existed = true;
  ASSERT_EQ(platform::create_section(nullptr, nullptr, false, kSectionSize, log_name.c_str(),
                                     &section, &existed),
            Status::kOk);
  ASSERT_EQ(platform::map_view(section, false, 0, 0, &view), Status::kOk);
  platform::ChildHandle killed;
  platform::ChildHandle behind;
  for (auto [child, index] : {std::pair{&killed, "0"}, std::pair{&behind, "1"}}) {
    ReadySignal ready;
    ASSERT_EQ(spawn_child("take_turn_in_line", {m.name, log_name, index, ready.name, "0"}, child),
              Status::kOk);
    ASSERT_TRUE(ready.wait());
    platform::sleep_ms(150);
  }
  ASSERT_EQ(platform::kill_process(killed), Status::kOk);
  wait_child(killed, kChildTimeoutMs);
  const std::uint64_t released = platform::monotonic_ms();
  ASSERT_EQ(platform::release_mutex(m.mutex), Status::kOk);
  EXPECT_EQ(wait_child(behind, kChildTimeoutMs), 0);
  const auto* log = static_cast<const std::uint64_t*>(view.address);
  ASSERT_EQ(log[0], 1u);
  EXPECT_EQ(log[1], 1u);
  EXPECT_LT(log[2] - released, 2000u) << "the waiter behind a killed one waited that long";
  EXPECT_EQ(platform::unmap_view(view), Status::kOk);
}

// ---------------------------------------------------------------------------
// 4. Events

struct SetCase {
  const char* label;
  bool initially_set;
  int sets;
  int signalled_waits;  // waits with time-out 0 that succeed, in a row
};

const SetCase kSetCases[] = {
    {"unset", false, 0, 0},
    {"set once", false, 1, 1},
    {"sets coalesce", false, 3, 1},
    {"initially set", true, 0, 1},
    {"initially set and set", true, 1, 1},
};

TEST(Event, AutoResetLetsOneWaitThroughPerSignal) {
  for (const SetCase& c : kSetCases) {
    SCOPED_TRACE(c.label);
    const std::string name = unique_name("event");
    platform::EventHandle event;
    bool existed = true;
    ASSERT_EQ(platform::create_event(name.c_str(), c.initially_set, &event, &existed),
              Status::kOk);
    for (int i = 0; i < c.sets; ++i) ASSERT_EQ(platform::set_event(event), Status::kOk);
    for (int i = 0; i < c.signalled_waits; ++i) {
      EXPECT_EQ(platform::wait_event(event, 0), WaitResult::kSignalled);
    }
    EXPECT_EQ(platform::wait_event(event, 0), WaitResult::kTimedOut);
  }
}

TEST(Event, HandlesOfOneNameShareTheSignal) {
  const std::string name = unique_name("shared-event");
  platform::EventHandle created, opened, again;
  bool existed = false;
  ASSERT_EQ(platform::create_event(name.c_str(), false, &created, &existed), Status::kOk);
  ASSERT_EQ(platform::open_event(name.c_str(), &opened), Status::kOk);
  // A second create finds it and leaves its state alone.
  ASSERT_EQ(platform::create_event(name.c_str(), true, &again, &existed), Status::kOk);
  EXPECT_TRUE(existed);
  EXPECT_EQ(platform::wait_event(created, 0), WaitResult::kTimedOut);
  ASSERT_EQ(platform::set_event(opened), Status::kOk);
  EXPECT_EQ(platform::wait_event(again, 0), WaitResult::kSignalled);
  EXPECT_EQ(platform::wait_event(created, 0), WaitResult::kTimedOut);
}

TEST(Event, TimedWaitTimesOut) {
  for (const std::uint32_t limit : {1u, 300u}) {
    SCOPED_TRACE(limit);
    const std::string name = unique_name("quiet-event");
    platform::EventHandle event;
    bool existed = true;
    ASSERT_EQ(platform::create_event(name.c_str(), false, &event, &existed), Status::kOk);
    WaitResult result = WaitResult::kFailed;
    std::uint64_t waited = 0;
    const bool returned = returns_within(
        10000,
        [&] {
          platform::EventHandle other;  // a handle is used by one thread at a time
          if (platform::open_event(name.c_str(), &other) != Status::kOk) return;
          const std::uint64_t start = platform::monotonic_ms();
          result = platform::wait_event(other, limit);
          waited = platform::monotonic_ms() - start;
        },
        [&] { platform::set_event(event); });
    ASSERT_TRUE(returned) << "wait_event(" << limit
                          << " ms) on an unset event had not returned after 10 s";
    EXPECT_EQ(result, WaitResult::kTimedOut);
    EXPECT_GE(waited + 1, limit);
    EXPECT_LT(waited, limit + 5000u);
  }
}

TEST(Event, SetWakesAThreadAlreadyWaiting) {
  const std::string name = unique_name("wake-event");
  platform::EventHandle event;
  bool existed = true;
  ASSERT_EQ(platform::create_event(name.c_str(), false, &event, &existed), Status::kOk);
  std::atomic<bool> started{false};
  WaitResult result = WaitResult::kFailed;
  std::thread waiter([&] {
    started = true;
    result = platform::wait_event(event, kChildTimeoutMs);
  });
  while (!started) platform::sleep_ms(1);
  platform::sleep_ms(50);
  ASSERT_EQ(platform::set_event(event), Status::kOk);
  waiter.join();
  EXPECT_EQ(result, WaitResult::kSignalled);
}

TEST(Event, NoWakeUpIsLostBetweenProcesses) {
  // Each side sleeps in the kernel as often as not; a lost wake-up stalls
  // the exchange until a 20 s wait gives up.
  constexpr int kRounds = 2000;
  const std::string ping_name = unique_name("ping");
  const std::string pong_name = unique_name("pong");
  platform::EventHandle ping, pong;
  bool existed = true;
  ASSERT_EQ(platform::create_event(ping_name.c_str(), false, &ping, &existed), Status::kOk);
  ASSERT_EQ(platform::create_event(pong_name.c_str(), false, &pong, &existed), Status::kOk);
  platform::ChildHandle child;
  ASSERT_EQ(spawn_child("answer_pings", {ping_name, pong_name, std::to_string(kRounds)},
                        &child),
            Status::kOk);
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(platform::set_event(ping), Status::kOk);
    ASSERT_EQ(platform::wait_event(pong, 20000), WaitResult::kSignalled) << "round " << i;
  }
  EXPECT_EQ(wait_child(child, kChildTimeoutMs), 0);
}

// Whether the child ended within timeout_ms; its exit code in *code.
bool ended(const platform::ChildHandle& child, std::uint32_t timeout_ms, int* code) {
  return platform::wait_process(child, timeout_ms, code) == Status::kOk;
}

TEST(Event, EachSetReleasesOneOfTwoWaitingProcesses) {
  const std::string name = unique_name("contended-event");
  platform::EventHandle event;
  bool existed = true;
  ASSERT_EQ(platform::create_event(name.c_str(), false, &event, &existed), Status::kOk);
  ReadySignal ready_a, ready_b;
  platform::ChildHandle a, b;
  const std::string timeout = std::to_string(kChildTimeoutMs);
  ASSERT_EQ(spawn_child("wait_for_event", {name, ready_a.name, timeout}, &a), Status::kOk);
  ASSERT_EQ(spawn_child("wait_for_event", {name, ready_b.name, timeout}, &b), Status::kOk);
  ASSERT_TRUE(ready_a.wait());
  ASSERT_TRUE(ready_b.wait());
  // Not needed for correctness: a child not yet waiting finds the event set.
  platform::sleep_ms(100);

  ASSERT_EQ(platform::set_event(event), Status::kOk);
  const platform::ChildHandle* first = nullptr;
  const platform::ChildHandle* second = nullptr;
  int code = -1;
  ASSERT_TRUE(test_support::eventually([&] {
    if (ended(a, 0, &code)) first = &a, second = &b;
    else if (ended(b, 0, &code)) first = &b, second = &a;
    return first != nullptr;
  }));
  EXPECT_EQ(code, code_of(WaitResult::kSignalled));
  EXPECT_FALSE(ended(*second, 300, &code)) << "one set released both waiters";

  ASSERT_EQ(platform::set_event(event), Status::kOk);
  ASSERT_TRUE(ended(*second, kChildTimeoutMs, &code));
  EXPECT_EQ(code, code_of(WaitResult::kSignalled));
  EXPECT_EQ(platform::wait_event(event, 0), WaitResult::kTimedOut);
}

// ---------------------------------------------------------------------------
// 5. Sections

struct NamedSection {
  std::string name = unique_name("section");
  platform::SectionHandle section;
  explicit NamedSection(std::uint32_t size = kSectionSize) {
    bool existed = true;
    EXPECT_EQ(platform::create_section(nullptr, nullptr, false, size, name.c_str(),
                                       &section, &existed),
              Status::kOk);
    EXPECT_FALSE(existed);
  }
};

TEST(Section, ParentAndChildSeeEachOthersBytes) {
  NamedSection s;
  platform::View view;
  ASSERT_EQ(platform::map_view(s.section, false, 0, 0, &view), Status::kOk);
  ASSERT_GE(view.length, kSectionSize);
  auto* bytes = static_cast<unsigned char*>(view.address);
  EXPECT_EQ(bytes[0] | bytes[kSectionSize - 1], 0) << "a new section is zeroed";
  for (std::size_t i = 0; i < 4096; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  platform::ChildHandle child;
  ASSERT_EQ(spawn_child("exchange_bytes", {s.name}, &child), Status::kOk);
  ASSERT_EQ(wait_child(child, kChildTimeoutMs), 0);
  for (std::size_t i = 4096; i < 8192; ++i) {
    ASSERT_EQ(bytes[i], static_cast<unsigned char>(i * 13)) << "at " << i;
  }
  EXPECT_EQ(platform::unmap_view(view), Status::kOk);
}

struct ViewCase {
  const char* label;
  std::uint32_t offset;
  std::uint32_t length;
  Status expected;  // kFailed here stands for "any failure"
  std::size_t mapped;
};

const ViewCase kViewCases[] = {
    {"all of it", 0, 0, Status::kOk, kSectionSize},
    {"all of it by length", 0, kSectionSize, Status::kOk, kSectionSize},
    {"the second half", kSectionSize, 0, Status::kOk, kSectionSize},
    {"one byte past the end", 0, kSectionSize * 2 + 1, Status::kTooLarge, 0},
    {"from past the end", kSectionSize * 3, 4096, Status::kTooLarge, 0},
    {"offset off the granularity", 1, 4096, Status::kFailed, 0},
};

TEST(Section, ViewsStayWithinTheSection) {
  NamedSection s(kSectionSize * 2);
  for (const ViewCase& c : kViewCases) {
    SCOPED_TRACE(c.label);
    platform::View view;
    const Status status = platform::map_view(s.section, false, c.offset, c.length, &view);
    if (c.expected == Status::kFailed) {
      EXPECT_NE(status, Status::kOk);
      continue;
    }
    ASSERT_EQ(status, c.expected);
    if (status != Status::kOk) continue;
    EXPECT_GE(view.length, c.mapped);
    // Every byte promised may be touched.
    static_cast<volatile unsigned char*>(view.address)[c.mapped - 1] = 1;
    EXPECT_EQ(platform::flush_view(view), Status::kOk);
    EXPECT_EQ(platform::unmap_view(view), Status::kOk);
  }
}

TEST(Section, AnExistingSectionKeepsItsSize) {
  NamedSection s;
  platform::SectionHandle again;
  bool existed = false;
  ASSERT_EQ(platform::create_section(nullptr, nullptr, false, kSectionSize * 2,
                                     s.name.c_str(), &again, &existed),
            Status::kOk);
  EXPECT_TRUE(existed);
  platform::View view;
  EXPECT_EQ(platform::map_view(again, false, 0, kSectionSize * 2, &view), Status::kTooLarge);
  ASSERT_EQ(platform::map_view(again, false, 0, kSectionSize, &view), Status::kOk);
  EXPECT_EQ(platform::unmap_view(view), Status::kOk);
}

TEST(Section, ReadOnlyMeansReadOnly) {
  NamedSection s;
  platform::SectionHandle read_only;
  platform::View view;
  ASSERT_EQ(platform::open_section(s.name.c_str(), true, &read_only), Status::kOk);
  EXPECT_NE(platform::map_view(read_only, false, 0, 0, &view), Status::kOk);
  ASSERT_EQ(platform::map_view(read_only, true, 0, 0, &view), Status::kOk);
  EXPECT_EQ(platform::unmap_view(view), Status::kOk);

  platform::SectionHandle created_read_only;
  bool existed = true;
  const std::string name = unique_name("read-only-section");
  ASSERT_EQ(platform::create_section(nullptr, nullptr, true, kSectionSize, name.c_str(),
                                     &created_read_only, &existed),
            Status::kOk);
  EXPECT_NE(platform::map_view(created_read_only, false, 0, 0, &view), Status::kOk);

  platform::ChildHandle child;
  ASSERT_EQ(spawn_child("write_read_only", {s.name}, &child), Status::kOk);
  const int code = wait_child(child, kChildTimeoutMs);
  EXPECT_NE(code, 0) << "a write through a read-only view succeeded";
  EXPECT_NE(code, -1) << "the child hung";
  EXPECT_NE(code, kSetupFailed);
}

TEST(Section, UnnamedSectionsAreSeparate) {
  platform::SectionHandle first, second;
  bool existed = true;
  ASSERT_EQ(platform::create_section(nullptr, nullptr, false, kSectionSize, "", &first,
                                     &existed),
            Status::kOk);
  EXPECT_FALSE(existed);
  ASSERT_EQ(platform::create_section(nullptr, nullptr, false, kSectionSize, "", &second,
                                     &existed),
            Status::kOk);
  EXPECT_FALSE(existed);
  platform::View a, b;
  ASSERT_EQ(platform::map_view(first, false, 0, 0, &a), Status::kOk);
  ASSERT_EQ(platform::map_view(second, false, 0, 0, &b), Status::kOk);
  static_cast<unsigned char*>(a.address)[0] = 5;
  EXPECT_EQ(static_cast<unsigned char*>(b.address)[0], 0);
  EXPECT_EQ(platform::unmap_view(a), Status::kOk);
  EXPECT_EQ(platform::unmap_view(b), Status::kOk);
}

// A file in the temporary folder, removed at the end.
struct TemporaryFile {
  std::filesystem::path path;
  explicit TemporaryFile(const std::string& content) {
    std::string stem = unique_name("qvx-file");
    std::replace(stem.begin(), stem.end(), ' ', '-');
    path = std::filesystem::temp_directory_path() / stem;
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TemporaryFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  std::string read() const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(Section, OverAFileShowsItsBytes) {
  const std::string content = "bytes of a file on disk";
  TemporaryFile file(content);
  platform::FileHandle handle;
  ASSERT_EQ(platform::open_existing_file(file.path.string().c_str(), true, 3, &handle),
            Status::kOk);
  std::uint32_t low = 0, high = 1;
  ASSERT_EQ(platform::file_size(handle, &low, &high), Status::kOk);
  EXPECT_EQ(low, content.size());
  EXPECT_EQ(high, 0u);

  const std::string name = unique_name("file-section");
  platform::SectionHandle section;
  bool existed = true;
  ASSERT_EQ(platform::create_section(&handle, nullptr, true, 0, name.c_str(), &section,
                                     &existed),
            Status::kOk);
  EXPECT_FALSE(existed);
  handle.reset();  // the section keeps the file
  platform::View view;
  ASSERT_EQ(platform::map_view(section, true, 0, 0, &view), Status::kOk);
  ASSERT_GE(view.length, content.size());
  EXPECT_EQ(std::string(static_cast<const char*>(view.address), content.size()), content);
  EXPECT_EQ(platform::unmap_view(view), Status::kOk);

  platform::ChildHandle child;
  ASSERT_EQ(spawn_child("read_file_section", {name, content}, &child), Status::kOk);
  EXPECT_EQ(wait_child(child, kChildTimeoutMs), 0);
}

TEST(Section, WritesThroughAFileSectionReachTheFile) {
  TemporaryFile file("0123456789");
  platform::FileHandle handle;
  ASSERT_EQ(platform::open_existing_file(file.path.string().c_str(), false, 3, &handle),
            Status::kOk);
  // Windows needs write access for this; posix checks the handle only.
  EXPECT_EQ(platform::make_sparse(handle), Status::kOk);
  platform::SectionHandle section;
  bool existed = true;
  ASSERT_EQ(platform::create_section(&handle, nullptr, false, 0, "", &section, &existed),
            Status::kOk);
  platform::View view;
  ASSERT_EQ(platform::map_view(section, false, 0, 0, &view), Status::kOk);
  std::memcpy(view.address, "abc", 3);
  EXPECT_EQ(platform::flush_view(view), Status::kOk);
  EXPECT_EQ(platform::unmap_view(view), Status::kOk);
  section.reset();
  handle.reset();
  EXPECT_EQ(file.read(), "abc3456789");
}

TEST(Section, FileErrors) {
  platform::FileHandle handle;
  const std::filesystem::path missing =
      std::filesystem::temp_directory_path() / "qvx-no-such-file-at-all";
  EXPECT_EQ(platform::open_existing_file(missing.string().c_str(), true, 3, &handle),
            Status::kNotFound);
  EXPECT_FALSE(handle);
  std::uint32_t low = 0, high = 0;
  EXPECT_NE(platform::file_size(handle, &low, &high), Status::kOk);
  EXPECT_EQ(low, 0xFFFFFFFFu);
  EXPECT_NE(platform::make_sparse(handle), Status::kOk);
}

// ---------------------------------------------------------------------------
// 6. Names

TEST(Names, UnusualNamesWorkAndStayDistinct) {
  const std::string base = unique_name("name");
  std::vector<std::string> suffixes = {
      "", " ", "  ", "%20", "%", ".", "..", "\t", "caf\xC3\xA9", "caf\xE9",
      "\xFF\xFE", "-", "_", "A", "a", std::string(519, 'x'), std::string(519, 'x') + "y",
      std::string(600, '.'),
#ifndef _WIN32
      // On Windows a backslash separates a namespace.
      "\\", "a\\b", "/", "a/b", "../..",
#endif
  };
  std::vector<platform::EventHandle> events(suffixes.size());
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    const std::string name = base + suffixes[i];
    bool existed = true;
    ASSERT_EQ(platform::create_event(name.c_str(), false, &events[i], &existed), Status::kOk)
        << "suffix " << i;
    EXPECT_FALSE(existed) << "suffix " << i << " met another name's object";
  }
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    ASSERT_EQ(platform::set_event(events[i]), Status::kOk);
    platform::EventHandle opened;
    ASSERT_EQ(platform::open_event((base + suffixes[i]).c_str(), &opened), Status::kOk)
        << "suffix " << i;
    EXPECT_EQ(platform::wait_event(opened, 0), WaitResult::kSignalled) << "suffix " << i;
  }
}

// ---------------------------------------------------------------------------
// 7. Processes and time

TEST(Process, ReportsTheChildsExitCode) {
  for (int expected : {0, 7, 42}) {
    platform::ChildHandle child;
    ASSERT_EQ(spawn_child("exit_with", {std::to_string(expected)}, &child), Status::kOk);
    int code = -1;
    ASSERT_EQ(platform::wait_process(child, kChildTimeoutMs, &code), Status::kOk);
    EXPECT_EQ(code, expected);
    // Waiting again reports the same.
    ASSERT_EQ(platform::wait_process(child, 0, &code), Status::kOk);
    EXPECT_EQ(code, expected);
  }
}

TEST(Process, WaitTimesOutAndKillEnds) {
  platform::ChildHandle child;
  ASSERT_EQ(spawn_child("sleep_long", {}, &child), Status::kOk);
  int code = -1;
  const std::uint64_t start = platform::monotonic_ms();
  EXPECT_NE(platform::wait_process(child, 200, &code), Status::kOk);
  const std::uint64_t waited = platform::monotonic_ms() - start;
  EXPECT_GE(waited, 150u);
  EXPECT_LT(waited, 10000u);
  ASSERT_EQ(platform::kill_process(child), Status::kOk);
  ASSERT_EQ(platform::wait_process(child, kChildTimeoutMs, &code), Status::kOk);
  EXPECT_EQ(code, 137);
}

TEST(Process, ChildProcessIdIsTheChildsOwn) {
  NamedSection s;
  platform::ChildHandle child;
  ASSERT_EQ(spawn_child("report_pid", {s.name}, &child), Status::kOk);
  ASSERT_EQ(wait_child(child, kChildTimeoutMs), 0);
  platform::View view;
  ASSERT_EQ(platform::map_view(s.section, true, 0, 0, &view), Status::kOk);
  EXPECT_EQ(*static_cast<const std::uint32_t*>(view.address), platform::process_id(child));
  EXPECT_NE(platform::process_id(child), platform::current_process_id());
  EXPECT_EQ(platform::unmap_view(view), Status::kOk);
}

TEST(Process, ThreadsAndTime) {
  EXPECT_TRUE(platform::thread_is_alive(platform::current_thread_id()));
  std::uint32_t other = 0;
  std::thread([&] { other = platform::current_thread_id(); }).join();
  EXPECT_NE(other, platform::current_thread_id());
  const std::uint64_t start = platform::monotonic_ms();
  platform::sleep_ms(100);
  const std::uint64_t slept = platform::monotonic_ms() - start;
  EXPECT_GE(slept, 80u);
  EXPECT_LT(slept, 10000u);
  EXPECT_FALSE(platform::current_program_path().empty());
}

// A running thread has a mark that stays put; a thread that has ended has
// none; a thread started a while after another has another mark (starts
// are told apart to the clock tick: posix 10 ms, Windows its tick). Each
// is described with its process.
TEST(Process, ThreadStartMarks) {
  const std::uint32_t me = platform::current_thread_id();
  const std::uint64_t mine = platform::thread_start_mark(me);
  EXPECT_GT(mine, 1u) << "our own thread's start was not read";
  EXPECT_EQ(platform::thread_start_mark(me), mine);
  EXPECT_EQ(platform::thread_start_mark(0), 0u);
  EXPECT_NE(platform::describe_thread(me).find(
                "thread " + std::to_string(me) + " of process " +
                std::to_string(platform::current_process_id())),
            std::string::npos)
      << platform::describe_thread(me);

  platform::sleep_ms(50);
  std::uint32_t later = 0;
  std::uint64_t later_mark = 0;
  std::atomic<bool> go{false};
  std::thread thread([&] {
    later = platform::current_thread_id();
    later_mark = platform::thread_start_mark(later);
    go = true;
    while (go) platform::sleep_ms(1);
  });
  while (!go) platform::sleep_ms(1);
  EXPECT_GT(later_mark, mine) << "a thread started later has a later mark";
  EXPECT_EQ(platform::thread_start_mark(later), later_mark);
  go = false;
  thread.join();
  EXPECT_TRUE(test_support::eventually([&] { return platform::thread_start_mark(later) == 0; }))
      << "an ended thread kept its mark";
}

TEST(Process, TheCoarseClockFollowsTheClock) {
  std::uint64_t last = platform::coarse_monotonic_ms();
  const std::uint64_t end = platform::monotonic_ms() + 200;
  while (platform::monotonic_ms() < end) {
    const std::uint64_t coarse = platform::coarse_monotonic_ms();
    const std::uint64_t fine = platform::monotonic_ms();
    ASSERT_GE(coarse, last) << "the coarse clock went back";
    // Read before the fine one: not after it, and at most a few ticks behind.
    ASSERT_LE(coarse, fine);
    ASSERT_LE(fine - coarse, 50u);
    last = coarse;
    platform::sleep_ms(1);
  }
}

TEST(Process, LaunchedCommandLineRuns) {
  std::string name = unique_name("launched");
  std::replace(name.begin(), name.end(), ' ', '-');  // the line splits at spaces
  platform::EventHandle event;
  bool existed = true;
  ASSERT_EQ(platform::create_event(name.c_str(), false, &event, &existed), Status::kOk);
  const std::string line =
      platform::current_program_path() + " --child set_named_event " + name;
  ASSERT_EQ(platform::launch_command_line(line.c_str()), Status::kOk);
  EXPECT_EQ(platform::wait_event(event, kChildTimeoutMs), WaitResult::kSignalled);
}

TEST(Process, LaunchingAMissingProgramIsNotFound) {
  EXPECT_EQ(platform::launch_command_line("qvx-no-such-program-anywhere --flag"),
            Status::kNotFound);
  // With the folders it was looked for in, the running program's first.
  platform::LaunchFailure failure;
  EXPECT_EQ(platform::launch_command_line("qvx-no-such-program-anywhere --flag",
                                          nullptr, &failure),
            Status::kNotFound);
  EXPECT_EQ(failure.program, "qvx-no-such-program-anywhere");
  ASSERT_GE(failure.searched.size(), 2u);
  EXPECT_EQ(std::filesystem::path(failure.searched[0]),
            std::filesystem::path(platform::current_program_path()).parent_path());
  EXPECT_TRUE(failure.system_error.empty());
}

QVX_CHILD(write_both_streams) {
  std::printf("out %s\n", args.at(1).c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "err %s\n", args.at(1).c_str());
  std::fflush(stderr);
  // Standard input is the null device: it ends at once.
  const bool input_ends = std::getchar() == EOF;
  platform::EventHandle event;
  if (platform::open_event(args.at(0).c_str(), &event) != Status::kOk) return 90;
  platform::set_event(event);
  return input_ends ? 0 : 91;
}

TEST(Process, ALaunchedProgramWritesItsStreamsToTheOutputFile) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("qvx_launch_output_" + std::to_string(platform::current_process_id()));
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  const std::string output = (folder / "program.log").string();
  std::string name = unique_name("written");
  std::replace(name.begin(), name.end(), ' ', '-');  // the line splits at spaces
  platform::EventHandle event;
  bool existed = true;
  ASSERT_EQ(platform::create_event(name.c_str(), false, &event, &existed), Status::kOk);
  // Two starts: the second appends to what the first wrote.
  for (const char* run : {"first", "second"}) {
    const std::string line = platform::current_program_path() +
                             " --child write_both_streams " + name + " " + run;
    platform::LaunchFailure failure;
    ASSERT_EQ(platform::launch_command_line(line.c_str(), output.c_str(), &failure),
              Status::kOk)
        << failure.system_error;
    ASSERT_EQ(platform::wait_event(event, kChildTimeoutMs), WaitResult::kSignalled)
        << "the " << run << " start did not get to its end";
  }
  std::string text;
  ASSERT_TRUE(test_support::eventually([&] {
    std::ifstream in(output, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return text.find("err second") != std::string::npos;
  }, kChildTimeoutMs)) << text;
  for (const char* expected : {"out first", "err first", "out second"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in: " << text;
  }
  EXPECT_LT(text.find("out first"), text.find("out second"));
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

TEST(Process, AProgramThatCannotStartSaysWhy) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("qvx_launch_bad_" + std::to_string(platform::current_process_id()));
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  const std::filesystem::path program = folder / "qvx-not-a-program.exe";
  std::ofstream(program, std::ios::binary) << "not a program\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  platform::LaunchFailure failure;
  const Status status = platform::launch_command_line(
      program.string().c_str(), (folder / "out.log").string().c_str(), &failure);
  EXPECT_NE(status, Status::kOk);
  EXPECT_NE(status, Status::kNotFound);
  EXPECT_FALSE(failure.system_error.empty());
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

TEST(Process, TheUserTemporaryFolderIsAFolder) {
  const std::string folder = platform::user_temporary_folder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  EXPECT_NE(folder.back(), '/');
  EXPECT_NE(folder.back(), '\\');
}

// ---------------------------------------------------------------------------
// 8. Text

struct TextCase {
  const char* label;
  const char* before;  // the buffer's text first (append) or null (copy)
  const char* text;
  std::size_t capacity;
  const char* expected;
};

const TextCase kTextCases[] = {
    {"copy fits", nullptr, "hello", 10, "hello"},
    {"copy exactly fits", nullptr, "hello", 6, "hello"},
    {"copy cut", nullptr, "hello", 5, "hell"},
    {"copy into one byte", nullptr, "hello", 1, ""},
    {"copy empty", nullptr, "", 4, ""},
    {"append fits", "ab", "cd", 5, "abcd"},
    {"append cut", "ab", "cde", 5, "abcd"},
    {"append to full", "abcd", "e", 5, "abcd"},
    {"append empty", "ab", "", 5, "ab"},
#ifndef _WIN32
    // UTF-8, whatever the locale.
    {"two-byte fits", nullptr, "a\xC3\xA9", 4, "a\xC3\xA9"},
    {"two-byte cut before its lead", nullptr, "a\xC3\xA9", 3, "a"},
    {"three-byte cut", nullptr, "\xE2\x82\xAC", 3, ""},
    {"four-byte fits", nullptr, "\xF0\x9F\x98\x80!", 5, "\xF0\x9F\x98\x80"},
    {"four-byte cut", nullptr, "x\xF0\x9F\x98\x80", 5, "x"},
    {"invalid bytes are characters", nullptr, "\xFF\xFE\xFD", 3, "\xFF\xFE"},
    {"a broken sequence is single bytes", nullptr, "a\xC3" "bc", 3, "a\xC3"},
    {"lone continuation bytes", nullptr, "\x80\x80\x80", 3, "\x80\x80"},
    {"append two-byte cut", "ab", "\xC3\xA9", 4, "ab"},
    {"append two-byte fits", "ab", "\xC3\xA9", 5, "ab\xC3\xA9"},
#endif
};

TEST(Text, CopyAndAppendNeverSplitACharacter) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.label);
    std::vector<char> buffer(c.capacity + 4, '#');
    std::size_t length = 0;
    if (c.before == nullptr) {
      length = platform::copy_text(buffer.data(), c.capacity, c.text);
    } else {
      std::strcpy(buffer.data(), c.before);
      length = platform::append_text(buffer.data(), c.capacity, c.text);
    }
    EXPECT_EQ(length, std::strlen(c.expected));
    EXPECT_STREQ(buffer.data(), c.expected);
    EXPECT_EQ(buffer[c.capacity], '#') << "wrote past the capacity";
  }
}

TEST(Text, CopyIntoNothingWritesNothing) {
  char byte = '#';
  EXPECT_EQ(platform::copy_text(&byte, 0, "abc"), 0u);
  EXPECT_EQ(byte, '#');
}

TEST(Text, UpperCase) {
  char text[] = "abc-XYZ_09 q";
  platform::upper_case_text(text);
  EXPECT_STREQ(text, "ABC-XYZ_09 Q");
#ifndef _WIN32
  char accented[] = "caf\xC3\xA9";  // ASCII-only on posix: the bytes of é stay
  platform::upper_case_text(accented);
  EXPECT_STREQ(accented, "CAF\xC3\xA9");
#endif
}

}  // namespace
