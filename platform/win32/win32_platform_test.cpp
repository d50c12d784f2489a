// win32_platform_test.cpp: what the win32 backend does in Windows' own terms,
// beyond the contract that platform_test.cpp checks on every backend.
//
// Groups:
//   1. Text in double-byte code pages (checked whatever this process's code
//      page is, through the code-page-explicit functions).
//   2. Kernel naming rules: namespaces, case, long names, other kinds.
//   3. Sections: which failure is reported for which fault.
//   4. Files: sparse marking needs write access.
//   5. Processes: arguments survive the command line, killing an ended child.

#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/win32/win32_text.h"
#include "tests/support/test_support.h"

namespace {

using platform::Status;
using test_support::spawn_child;
using test_support::unique_name;
using test_support::wait_child;

constexpr std::uint32_t kChildTimeoutMs = 30000;
constexpr std::uint32_t kAllocationUnit = 65536;

// ---------------------------------------------------------------------------
// 1. Text in double-byte code pages

struct CodePageCase {
  const char* label;
  unsigned code_page;
  const char* before;  // the buffer's text first (append) or null (copy)
  const char* text;
  std::size_t capacity;
  const char* expected;
};

// 932 (Shift JIS): 0x82 0x81 is a full-width "a"; 0x83 0x5C is a katakana
// whose trail byte is a backslash. 936 (GBK): 0xC4 0xE3 is one character.
const CodePageCase kCodePageCases[] = {
    {"932 fits", 932, nullptr, "a\x82\x81" "b", 5, "a\x82\x81" "b"},
    {"932 cut before the lead byte", 932, nullptr, "a\x82\x81" "b", 3, "a"},
    {"932 cut after the character", 932, nullptr, "a\x82\x81" "b", 4, "a\x82\x81"},
    {"932 trail byte is no backslash", 932, nullptr, "\x83\x5C\\", 3, "\x83\x5C"},
    {"932 lead byte at the end stays", 932, nullptr, "ab\x82", 4, "ab\x82"},
    {"932 append cut", 932, "ab", "\x82\x81", 4, "ab"},
    {"932 append fits", 932, "ab", "\x82\x81", 5, "ab\x82\x81"},
    {"932 single-byte katakana", 932, nullptr, "\xB1\xB2\xB3", 3, "\xB1\xB2"},
    {"936 cut", 936, nullptr, "x\xC4\xE3", 3, "x"},
    {"936 fits", 936, nullptr, "x\xC4\xE3", 4, "x\xC4\xE3"},
    {"1252 every byte is a character", 1252, nullptr, "\x82\x81\xE9", 3, "\x82\x81"},
};

TEST(CodePageText, CopyAndAppendNeverSplitADoubleByteCharacter) {
  for (const CodePageCase& c : kCodePageCases) {
    SCOPED_TRACE(c.label);
    std::vector<char> buffer(c.capacity + 4, '#');
    std::size_t length = 0;
    if (c.before == nullptr) {
      length = platform::win32::copy_text_in(c.code_page, buffer.data(),
                                             c.capacity, c.text);
    } else {
      std::snprintf(buffer.data(), buffer.size(), "%s", c.before);
      length = platform::win32::append_text_in(c.code_page, buffer.data(),
                                               c.capacity, c.text);
    }
    EXPECT_EQ(length, std::string(c.expected).size());
    EXPECT_EQ(std::string(buffer.data()), c.expected);
    EXPECT_EQ(buffer[c.capacity], '#') << "wrote past the capacity";
  }
}

TEST(CodePageText, AppendToAnUnterminatedBufferCutsWholeCharacters) {
  // Four bytes with no terminator: "a", a double-byte character, and a lead
  // byte whose trail would lie past the buffer.
  char buffer[5] = {'a', '\x82', '\x81', '\x82', '#'};
  EXPECT_EQ(platform::win32::append_text_in(932, buffer, 4, "z"), 3u);
  EXPECT_EQ(std::string(buffer), "a\x82\x81");
  EXPECT_EQ(buffer[4], '#');
}

TEST(CodePageText, UpperCasingFollowsTheAnsiCodePage) {
  if (GetACP() != 1252) GTEST_SKIP() << "code page " << GetACP();
  char text[] = "caf\xE9 \xE0";  // é and à, whose capitals 1252 holds
  platform::upper_case_text(text);
  EXPECT_EQ(std::string(text), "CAF\xC9 \xC0");
}

// ---------------------------------------------------------------------------
// 2. Kernel naming rules

enum class Kind { kSection, kMutex, kEvent };
const Kind kKinds[] = {Kind::kSection, Kind::kMutex, Kind::kEvent};

const char* label_of(Kind kind) {
  switch (kind) {
    case Kind::kSection: return "section";
    case Kind::kMutex: return "mutex";
    case Kind::kEvent: return "event";
  }
  return "?";
}

struct Object {
  platform::SectionHandle section;
  platform::MutexHandle mutex;
  platform::EventHandle event;
};

Status create_kind(Kind kind, const std::string& name, Object* out,
                   bool* existed) {
  switch (kind) {
    case Kind::kSection:
      return platform::create_section(nullptr, nullptr, false, kAllocationUnit,
                                      name.c_str(), &out->section, existed);
    case Kind::kMutex:
      return platform::create_mutex(name.c_str(), &out->mutex, existed);
    case Kind::kEvent:
      return platform::create_event(name.c_str(), false, &out->event, existed);
  }
  return Status::kFailed;
}

Status open_kind(Kind kind, const std::string& name, Object* out) {
  switch (kind) {
    case Kind::kSection:
      return platform::open_section(name.c_str(), false, &out->section);
    case Kind::kMutex:
      return platform::open_mutex(name.c_str(), &out->mutex);
    case Kind::kEvent:
      return platform::open_event(name.c_str(), &out->event);
  }
  return Status::kFailed;
}

TEST(KernelNames, NamespacesAndLongNames) {
  const std::string id = std::to_string(platform::current_process_id());
  struct Case {
    const char* label;
    std::string name;
    Status create;
  };
  const Case cases[] = {
      {"local namespace", "Local\\qvx " + id, Status::kOk},
      {"global namespace", "Global\\qvx " + id, Status::kOk},
      // "a\b" names the object b in a namespace a, which does not exist.
      {"unknown namespace", "qvx" + id + "\\b", Status::kNotFound},
      // Past what the ...A functions take (MAX_PATH characters).
      {"519 bytes after a prefix", "Local\\" + std::string(519 - id.size(), 'n') + id,
       Status::kOk},
  };
  for (Kind kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(label_of(kind)) + ": " + c.label);
      Object created;
      bool existed = true;
      EXPECT_EQ(create_kind(kind, c.name, &created, &existed), c.create);
      Object opened;
      const Status open_expected =
          c.create == Status::kOk ? Status::kOk : Status::kNotFound;
      EXPECT_EQ(open_kind(kind, c.name, &opened), open_expected);
    }
  }
}

TEST(KernelNames, NamesAreCaseSensitive) {
  const std::string name = unique_name("qvx case");
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (Kind kind : kKinds) {
    SCOPED_TRACE(label_of(kind));
    Object lower_object, upper_object;
    bool existed = true;
    ASSERT_EQ(create_kind(kind, name, &lower_object, &existed), Status::kOk);
    ASSERT_EQ(create_kind(kind, upper, &upper_object, &existed), Status::kOk);
    EXPECT_FALSE(existed);
  }
}

TEST(KernelNames, ANameHeldByAnotherKindIsTheWrongKind) {
  for (Kind holder : kKinds) {
    const std::string name = unique_name("qvx kind");
    Object held;
    bool existed = true;
    ASSERT_EQ(create_kind(holder, name, &held, &existed), Status::kOk);
    for (Kind other : kKinds) {
      if (other == holder) continue;
      SCOPED_TRACE(std::string(label_of(holder)) + " met by " + label_of(other));
      Object second;
      EXPECT_EQ(create_kind(other, name, &second, &existed), Status::kWrongKind);
      EXPECT_EQ(open_kind(other, name, &second), Status::kWrongKind);
    }
  }
}

// ---------------------------------------------------------------------------
// 3. Sections

TEST(Win32Section, EachFaultHasItsOwnStatus) {
  const std::string name = unique_name("qvx faults");
  platform::SectionHandle section;
  bool existed = true;
  ASSERT_EQ(platform::create_section(nullptr, nullptr, false, 2 * kAllocationUnit,
                                     name.c_str(), &section, &existed),
            Status::kOk);
  platform::SectionHandle read_only;
  ASSERT_EQ(platform::open_section(name.c_str(), true, &read_only), Status::kOk);
  struct Case {
    const char* label;
    const platform::SectionHandle* section;
    bool read_only;
    std::uint32_t offset;
    std::uint32_t length;
    Status expected;
  };
  // Windows reports both a range past the end and a missing right as a
  // denied access; the backend tells them apart.
  const Case cases[] = {
      {"whole", &section, false, 0, 0, Status::kOk},
      {"second unit", &section, false, kAllocationUnit, 0, Status::kOk},
      {"past the end", &section, false, 0, 2 * kAllocationUnit + 4096, Status::kTooLarge},
      {"from the end", &section, false, 2 * kAllocationUnit, 0, Status::kTooLarge},
      {"far past the end", &section, true, 8 * kAllocationUnit, 16, Status::kTooLarge},
      {"write through a read-only handle", &read_only, false, 0, 0, Status::kAccessDenied},
      {"read through a read-only handle", &read_only, true, 0, 0, Status::kOk},
      {"offset off the allocation unit", &section, false, 4096, 0, Status::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::View view;
    EXPECT_EQ(platform::map_view(*c.section, c.read_only, c.offset, c.length, &view),
              c.expected);
    if (view.address != nullptr) {
      // Whole pages are mapped, and every one of them may be touched.
      EXPECT_EQ(view.length % 4096, 0u);
      EXPECT_TRUE(platform::is_readable(view.address, view.length));
      EXPECT_EQ(platform::is_writable(view.address, view.length), !c.read_only);
      EXPECT_EQ(platform::unmap_view(view), Status::kOk);
    }
  }
}

// A file in the current folder, removed at the end.
struct ScratchFile {
  std::string path;
  explicit ScratchFile(const std::string& content) {
    static int count = 0;
    path = "qvx-win32-" + std::to_string(platform::current_process_id()) + "-" +
           std::to_string(count++) + ".bin";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
      std::fwrite(content.data(), 1, content.size(), file);
      std::fclose(file);
    }
  }
  ~ScratchFile() { std::remove(path.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
};

TEST(Win32Section, OverAFileThatCannotGrow) {
  ScratchFile file("ten bytes!");
  platform::FileHandle read_only;
  ASSERT_EQ(platform::open_existing_file(file.path.c_str(), true, FILE_SHARE_READ,
                                         &read_only),
            Status::kOk);
  platform::SectionHandle section;
  bool existed = true;
  EXPECT_EQ(platform::create_section(&read_only, nullptr, true, 4096, "", &section,
                                     &existed),
            Status::kTooLarge);
  EXPECT_EQ(platform::create_section(&read_only, nullptr, false, 10, "", &section,
                                     &existed),
            Status::kAccessDenied);
  ScratchFile empty("");
  platform::FileHandle empty_handle;
  ASSERT_EQ(platform::open_existing_file(empty.path.c_str(), true, FILE_SHARE_READ,
                                         &empty_handle),
            Status::kOk);
  EXPECT_EQ(platform::create_section(&empty_handle, nullptr, true, 0, "", &section,
                                     &existed),
            Status::kInvalidArgument);
}

TEST(Win32Section, SharingModesAreEnforced) {
  ScratchFile file("shared");
  platform::FileHandle first;
  ASSERT_EQ(platform::open_existing_file(file.path.c_str(), true, FILE_SHARE_READ, &first),
            Status::kOk);
  platform::FileHandle writer;
  EXPECT_EQ(platform::open_existing_file(file.path.c_str(), false,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, &writer),
            Status::kAccessDenied);
  platform::FileHandle reader;
  EXPECT_EQ(platform::open_existing_file(file.path.c_str(), true, FILE_SHARE_READ, &reader),
            Status::kOk);
}

// ---------------------------------------------------------------------------
// 4. Files

TEST(Win32File, MarkingSparseNeedsWriteAccess) {
  ScratchFile file("sparse");
  platform::FileHandle writable;
  ASSERT_EQ(platform::open_existing_file(file.path.c_str(), false, 0, &writable),
            Status::kOk);
  EXPECT_EQ(platform::make_sparse(writable), Status::kOk);
  writable.reset();
  platform::FileHandle read_only;
  ASSERT_EQ(platform::open_existing_file(file.path.c_str(), true, FILE_SHARE_READ,
                                         &read_only),
            Status::kOk);
  EXPECT_EQ(platform::make_sparse(read_only), Status::kAccessDenied);
}

// ---------------------------------------------------------------------------
// 5. Processes

std::string hex_of(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& piece : pieces) {
    all += std::to_string(piece.size()) + ":" + piece;
  }
  return all;
}

// args[0] is the hex of the expected arguments that follow it, joined with
// their lengths, so that the comparison does not pass through quoting.
QVX_CHILD(check_arguments) {
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  return hex_of(joined(rest)) == args.at(0) ? 0 : 1;
}

TEST(Win32Process, ArgumentsSurviveTheCommandLine) {
  const std::vector<std::string> tricky = {
      "plain",  "with space",   "",          "quote\"inside", "trailing\\",
      "\\\\unc\\share\\",       "two\\\\\"", "\"",            "\\",
      "tab\tand\nnewline",      "end space ", "%PATH%",       "a^b&c|d<e>f",
      "no*glob?",
  };
  std::vector<std::string> args{hex_of(joined(tricky))};
  args.insert(args.end(), tricky.begin(), tricky.end());
  platform::ChildHandle child;
  ASSERT_EQ(spawn_child("check_arguments", args, &child), Status::kOk);
  EXPECT_EQ(wait_child(child, kChildTimeoutMs), 0);
}

QVX_CHILD(exit_seven) { return 7; }

TEST(Win32Process, KillingAnEndedChildKeepsItsExitCode) {
  platform::ChildHandle child;
  ASSERT_EQ(spawn_child("exit_seven", {}, &child), Status::kOk);
  int code = -1;
  ASSERT_EQ(platform::wait_process(child, kChildTimeoutMs, &code), Status::kOk);
  EXPECT_EQ(platform::kill_process(child), Status::kOk);
  ASSERT_EQ(platform::wait_process(child, 0, &code), Status::kOk);
  EXPECT_EQ(code, 7);
}

DWORD WINAPI wait_for_event(void* event) {
  return WaitForSingleObject(event, kChildTimeoutMs);
}

// Takes the named mutex and counts up the first word of the named section
// as fast as it can, until it is killed. The test support's watchdog is a
// second thread beside it.
QVX_CHILD(hold_and_count) {
  platform::MutexHandle mutex;
  platform::SectionHandle section;
  bool existed = false;
  if (platform::open_mutex(args.at(0).c_str(), &mutex) != platform::Status::kOk ||
      platform::open_section(args.at(1).c_str(), false, &section) != platform::Status::kOk) {
    return 2;
  }
  platform::View view;
  if (platform::map_view(section, false, 0, 0, &view) != platform::Status::kOk) return 3;
  (void)existed;
  if (platform::wait_mutex(mutex, 10000) != platform::WaitResult::kSignalled) return 4;
  auto* counter = static_cast<volatile LONG*>(view.address);
  for (;;) *counter = *counter + 1;
}

// The heir of an abandoned mutex must find its dead holder stopped: the
// word the holder counted up does not move once the wait has returned.
TEST(Win32Mutex, AnAbandonedMutexsHolderRunsNoMore) {
  for (int round = 0; round < 20; ++round) {
    const std::string mutex_name = test_support::unique_name("run-on mutex");
    const std::string section_name = test_support::unique_name("run-on section");
    platform::MutexHandle mutex;
    platform::SectionHandle section;
    bool existed = false;
    ASSERT_EQ(platform::create_mutex(mutex_name.c_str(), &mutex, &existed),
              platform::Status::kOk);
    ASSERT_EQ(platform::create_section(nullptr, nullptr, false, 4096,
                                       section_name.c_str(), &section, &existed),
              platform::Status::kOk);
    platform::View view;
    ASSERT_EQ(platform::map_view(section, false, 0, 0, &view), platform::Status::kOk);
    auto* counter = static_cast<volatile LONG*>(view.address);
    platform::ChildHandle child;
    ASSERT_EQ(test_support::spawn_child("hold_and_count", {mutex_name, section_name},
                                        &child),
              platform::Status::kOk);
    ASSERT_TRUE(test_support::eventually([&] { return *counter > 1000; }));
    // The heir waits on a thread of its own, as another writer would, while
    // the holder is killed.
    LONG moved = 0;
    platform::WaitResult result = platform::WaitResult::kFailed;
    std::thread heir([&] {
      result = platform::wait_mutex(mutex, 10000);
      const LONG at_hand_over = *counter;
      const std::uint64_t end = platform::monotonic_ms() + 20;
      while (platform::monotonic_ms() < end) moved = *counter - at_hand_over;
      platform::release_mutex(mutex);
    });
    platform::sleep_ms(20);
    platform::kill_process(child);
    heir.join();
    test_support::wait_child(child);
    EXPECT_EQ(result, platform::WaitResult::kAbandoned) << "round " << round;
    EXPECT_EQ(moved, 0) << "round " << round
                        << ": the killed holder ran on after the hand-over";
    platform::unmap_view(view);
  }
}

TEST(Win32Process, AThreadIsAliveUntilItEnds) {
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(release, nullptr);
  DWORD id = 0;
  // The handle held here keeps the id from being reused by another thread
  // once this one has ended.
  HANDLE thread = CreateThread(nullptr, 0, wait_for_event, release, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(platform::thread_is_alive(id));
  SetEvent(release);
  EXPECT_EQ(WaitForSingleObject(thread, kChildTimeoutMs), WAIT_OBJECT_0);
  EXPECT_FALSE(platform::thread_is_alive(id));
  EXPECT_FALSE(platform::thread_is_alive(0));
  CloseHandle(thread);
  CloseHandle(release);
}

// Waits, up to 60 s, for the named event: a launched program that a test
// can let go of.
QVX_CHILD(wait_for_named_event) {
  platform::EventHandle event;
  if (platform::open_event(args.at(0).c_str(), &event) != Status::kOk) return 90;
  return platform::wait_event(event, 60000) == platform::WaitResult::kSignalled ? 0 : 91;
}

TEST(Win32Process, AProgramWithItsOwnOutputInheritsNoHandleOfOurs) {
  // An inheritable pipe of ours, on our standard output as under
  // `client | cat`: the program must not inherit it, or the pipe would not
  // end while the program runs.
  std::string name = unique_name("let go");
  for (char& c : name) {
    if (c == ' ') c = '-';
  }
  platform::EventHandle release;
  bool existed = true;
  ASSERT_EQ(platform::create_event(name.c_str(), false, &release, &existed), Status::kOk);
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE saved_output = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, write_end);
  char folder[MAX_PATH + 1] = {};
  GetTempPathA(sizeof folder, folder);
  const std::string output = std::string(folder) + name + ".log";
  const std::string line =
      platform::current_program_path() + " --child wait_for_named_event " + name;
  platform::LaunchFailure failure;
  const Status launched =
      platform::launch_command_line(line.c_str(), output.c_str(), &failure);
  SetStdHandle(STD_OUTPUT_HANDLE, saved_output);
  CloseHandle(write_end);
  ASSERT_EQ(launched, Status::kOk) << failure.system_error;

  bool ended = false;
  for (int i = 0; i < 2000 && !ended; ++i) {
    DWORD available = 0;
    if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) {
      ended = GetLastError() == ERROR_BROKEN_PIPE;
      break;
    }
    Sleep(5);
  }
  CloseHandle(read_end);
  platform::set_event(release);
  EXPECT_TRUE(ended) << "the pipe stayed open while the program ran";
  Sleep(200);
  DeleteFileA(output.c_str());
}

TEST(Win32Process, ProgramPathIsTheModulesFullPath) {
  const std::string path = platform::current_program_path();
  ASSERT_GT(path.size(), 3u);
  EXPECT_EQ(path.substr(1, 2), ":\\") << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".exe") << path;
}

}  // namespace
