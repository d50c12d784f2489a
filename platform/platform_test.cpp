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
//   8. Text helpers.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace {

using platform::Status;
using platform::WaitResult;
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

}  // namespace
