// process.cpp (win32): threads, time, program launch and child processes.
//
// Sections:
//   1. Command-line quoting and inheritable standard handles
//   2. Handle traits
//   3. Threads and time
//   4. Launch by command line
//   5. Child processes
//   6. The running program

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_error.h"

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// 1. Command-line quoting and inheritable standard handles

// What a killed child reports: 128 + SIGKILL, as the posix backend does, so
// the code above reads one value on both systems.
constexpr UINT kKilledExitCode = 137;

HANDLE native_of(const void* native) { return const_cast<void*>(native); }

// Appends one argument so that the C runtime's parser (the rules of
// CommandLineToArgvW) hands it back unchanged: backslashes are literal except
// in front of a quote, where each one is doubled and the quote escaped.
void append_quoted_argument(const std::string& argument, std::string* line) {
  if (!argument.empty() &&
      argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    *line += argument;
    return;
  }
  *line += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line->append(backslashes * 2 + 1, '\\');
    } else {
      line->append(backslashes, '\\');
    }
    backslashes = 0;
    *line += c;
  }
  // The closing quote follows: backslashes before it are doubled too.
  line->append(backslashes * 2, '\\');
  *line += '"';
}

// The program name is parsed by different rules: everything up to the
// closing quote is taken literally (a path holds no quote anyway).
std::string command_line_for(const std::string& program,
                             const std::vector<std::string>& args) {
  std::string line = "\"" + program + "\"";
  for (const std::string& argument : args) {
    line += ' ';
    append_quoted_argument(argument, &line);
  }
  return line;
}

// An inheritable duplicate of one of this process's standard handles, so the
// child writes to the same console, pipe or file; closed once the child has
// its own copy. A missing handle stays missing.
class InheritableStdHandle {
 public:
  explicit InheritableStdHandle(DWORD which) {
    HANDLE original = GetStdHandle(which);
    if (original == nullptr || original == INVALID_HANDLE_VALUE) return;
    HANDLE self = GetCurrentProcess();
    if (DuplicateHandle(self, original, self, &handle_, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
      return;
    }
    handle_ = nullptr;
  }
  ~InheritableStdHandle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  InheritableStdHandle(const InheritableStdHandle&) = delete;
  InheritableStdHandle& operator=(const InheritableStdHandle&) = delete;

  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------
// 2. Handle traits

void ChildTraits::close(void* native) { CloseHandle(native); }

// ---------------------------------------------------------------------------
// 3. Threads and time

std::uint32_t current_thread_id() { return GetCurrentThreadId(); }
std::uint32_t current_process_id() { return GetCurrentProcessId(); }

bool thread_is_alive(std::uint32_t thread_id) {
  if (thread_id == 0) return false;
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, thread_id);
  if (thread == nullptr) {
    // A thread of another user exists even though we may not wait on it.
    return win32::status_from_last_error() == Status::kAccessDenied;
  }
  const bool alive = WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
  CloseHandle(thread);
  return alive;
}

void sleep_ms(std::uint32_t ms) { Sleep(ms); }

std::uint64_t monotonic_ms() { return GetTickCount64(); }

bool watch_briefly(bool (*ready)(const void* context), const void* context,
                   std::uint32_t limit_us) {
  static const bool several_processors = [] {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
      return true;
    }
    return (process_mask & (process_mask - 1)) != 0;  // more than one bit
  }();
  if (!several_processors) return false;
  LARGE_INTEGER frequency;
  LARGE_INTEGER start;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const long long limit_ticks = frequency.QuadPart * limit_us / 1000000;
  for (;;) {
    // Sixteen looks between two reads of the counter keep the watch cheap.
    for (int i = 0; i < 16; ++i) {
      if (ready(context)) return true;
      YieldProcessor();
    }
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    if (now.QuadPart - start.QuadPart >= limit_ticks) return ready(context);
  }
}

// ---------------------------------------------------------------------------
// 4. Launch by command line

Status launch_command_line(const char* command_line) {
  if (command_line == nullptr || command_line[0] == '\0') {
    return Status::kInvalidArgument;
  }
  const UINT result = WinExec(command_line, SW_SHOWNORMAL);
  if (result > 31) return Status::kOk;
  // WinExec's failures are 0 (out of memory or resources) or an error code
  // such as ERROR_FILE_NOT_FOUND or ERROR_BAD_FORMAT.
  if (result == 0) return Status::kNoResources;
  return win32::status_from_error(result);
}

// ---------------------------------------------------------------------------
// 5. Child processes

Status spawn_process(const std::string& program,
                     const std::vector<std::string>& args, ChildHandle* out) {
  if (out == nullptr) return Status::kInvalidArgument;
  out->reset();
  if (program.empty()) return Status::kInvalidName;

  std::string line = command_line_for(program, args);
  InheritableStdHandle input(STD_INPUT_HANDLE);
  InheritableStdHandle output(STD_OUTPUT_HANDLE);
  InheritableStdHandle error(STD_ERROR_HANDLE);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = output.get();
  startup.hStdError = error.get();
  PROCESS_INFORMATION info{};
  // No application name: the program is then looked for the way a command
  // line would find it (its folder, the current folder, the system, PATH).
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0,
                      nullptr, nullptr, &startup, &info)) {
    return win32::status_from_last_error();
  }
  CloseHandle(info.hThread);
  *out = ChildHandle(info.hProcess);
  return Status::kOk;
}

Status wait_process(const ChildHandle& child, std::uint32_t timeout_ms,
                    int* exit_code) {
  if (!child) return Status::kInvalidArgument;
  HANDLE process = native_of(child.native());
  switch (WaitForSingleObject(process, timeout_ms)) {
    case WAIT_OBJECT_0:
      break;
    case WAIT_TIMEOUT:
      return Status::kFailed;
    default:
      return win32::status_from_last_error();
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) {
    return win32::status_from_last_error();
  }
  // Exit codes are 32-bit unsigned on Windows; crash codes such as
  // 0xC0000005 come out negative, as they do in the C runtime.
  if (exit_code != nullptr) *exit_code = static_cast<int>(code);
  return Status::kOk;
}

Status kill_process(const ChildHandle& child) {
  if (!child) return Status::kInvalidArgument;
  HANDLE process = native_of(child.native());
  // A child that has ended already keeps its own exit code; TerminateProcess
  // would refuse it with a denied access.
  if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return Status::kOk;
  if (!TerminateProcess(process, kKilledExitCode)) {
    const Status status = win32::status_from_last_error();
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return Status::kOk;
    return status;
  }
  return Status::kOk;
}

std::uint32_t process_id(const ChildHandle& child) {
  if (!child) return 0;
  return GetProcessId(native_of(child.native()));
}

// ---------------------------------------------------------------------------
// 6. The running program

std::string current_program_path() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(path.size());
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), size);
    if (length == 0) return std::string();
    // A full buffer means the path was cut; try again with more room.
    if (length < size) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace platform
