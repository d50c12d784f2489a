// process.cpp (win32): threads, time, program launch and child processes.
//
// Sections:
//   1. Command-line quoting and inheritable standard handles
//   2. Handle traits
//   3. Threads and time
//   4. Launch by command line, and the temporary folder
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

// A handle closed by its destructor; INVALID_HANDLE_VALUE and null are
// both "none".
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle)
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
  }
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  bool valid() const { return handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  void reset() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }
  HANDLE handle_ = nullptr;
};

// The program of a command line as CreateProcess reads it: up to the first
// space, or the quoted part.
std::string program_of(const char* command_line) {
  std::string line(command_line);
  if (!line.empty() && line[0] == '"') {
    const std::size_t end = line.find('"', 1);
    return line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  return line.substr(0, line.find(' '));
}

// The folders a bare program name is looked for in, in CreateProcess's
// order; for a name with a folder, that folder.
std::vector<std::string> search_folders(const std::string& program) {
  if (program.find_first_of("\\/:") != std::string::npos) {
    const std::size_t cut = program.find_last_of("\\/:");
    return {program.substr(0, cut == 0 ? 1 : cut)};
  }
  std::vector<std::string> folders;
  const std::string self = current_program_path();
  const std::size_t cut = self.find_last_of("\\/");
  folders.push_back(cut == std::string::npos ? std::string(".") : self.substr(0, cut));
  char here[MAX_PATH + 1] = {};
  const DWORD here_length = GetCurrentDirectoryA(sizeof here, here);
  folders.push_back(here_length > 0 && here_length <= MAX_PATH
                        ? std::string(here, here_length)
                        : std::string("."));
  char system[MAX_PATH + 1] = {};
  if (const UINT n = GetSystemDirectoryA(system, sizeof system); n > 0 && n <= MAX_PATH) {
    folders.emplace_back(system, n);
  }
  char windows[MAX_PATH + 1] = {};
  if (const UINT n = GetWindowsDirectoryA(windows, sizeof windows); n > 0 && n <= MAX_PATH) {
    folders.emplace_back(windows, n);
  }
  const DWORD path_length = GetEnvironmentVariableA("PATH", nullptr, 0);
  if (path_length > 0) {
    std::string path(path_length, '\0');
    const DWORD n = GetEnvironmentVariableA("PATH", path.data(), path_length);
    path.resize(n);
    std::size_t start = 0;
    while (start <= path.size()) {
      const std::size_t end = path.find(';', start);
      const std::string folder =
          path.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!folder.empty()) folders.push_back(folder);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return folders;
}

// Fills in why a launch failed: where a missing program was looked for, or
// the system's text for the error.
void describe_failure(DWORD error, LaunchFailure* failure) {
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    failure->searched = search_folders(failure->program);
    return;
  }
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string message = n > 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) LocalFree(text);
  // Some texts name the program as an insert, which was not filled in.
  if (const std::size_t insert = message.find("%1"); insert != std::string::npos) {
    message.replace(insert, 2, failure->program);
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  failure->system_error = message.empty() ? "error " + std::to_string(error)
                                          : message + " (error " + std::to_string(error) + ")";
}

}  // namespace

// ---------------------------------------------------------------------------
// 2. Handle traits

void ChildTraits::close(void* native) { CloseHandle(native); }

// ---------------------------------------------------------------------------
// 3. Threads and time

std::uint32_t current_thread_id() { return GetCurrentThreadId(); }
std::uint32_t current_process_id() { return GetCurrentProcessId(); }

std::uint64_t thread_start_mark(std::uint32_t thread_id) {
  if (thread_id == 0) return 0;
  HANDLE thread =
      OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread_id);
  if (thread == nullptr) {
    // A thread of another user exists even though we may not look at it.
    return win32::status_from_last_error() == Status::kAccessDenied ? 1 : 0;
  }
  std::uint64_t mark = 0;
  if (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) {
    // The creation time, in 100 ns steps since 1601: a later thread given
    // the same id started later. Plus 2, so that it is never 0 or 1.
    FILETIME created{}, exited{}, kernel{}, user{};
    mark = GetThreadTimes(thread, &created, &exited, &kernel, &user)
               ? ((std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime) + 2
               : 1;
  }
  CloseHandle(thread);
  return mark;
}

bool thread_is_alive(std::uint32_t thread_id) { return thread_start_mark(thread_id) != 0; }

bool thread_exists(std::uint32_t thread_id) { return thread_start_mark(thread_id) != 0; }

std::string describe_thread(std::uint32_t thread_id) {
  std::string text = "thread " + std::to_string(thread_id);
  HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread_id);
  if (thread == nullptr) return text;
  const DWORD process = GetProcessIdOfThread(thread);
  CloseHandle(thread);
  if (process != 0) text += " of process " + std::to_string(process);
  return text;
}

void sleep_ms(std::uint32_t ms) { Sleep(ms); }

std::uint64_t monotonic_ms() { return GetTickCount64(); }

// The tick count is already the cheap reading.
std::uint64_t coarse_monotonic_ms() { return GetTickCount64(); }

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

namespace {

// launch_command_line, handing the process's handle to `process` when given
// (then the launch is never a WinExec).
Status launch_line(const char* command_line, const char* output_path,
                   LaunchFailure* failure, HANDLE* process) {
  LaunchFailure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = LaunchFailure{};
  if (command_line == nullptr || command_line[0] == '\0') {
    return Status::kInvalidArgument;
  }
  failure->program = program_of(command_line);
  if (output_path == nullptr && process == nullptr) {
    const UINT result = WinExec(command_line, SW_SHOWNORMAL);
    if (result > 31) return Status::kOk;
    // WinExec's failures are 0 (out of memory or resources) or an error
    // code such as ERROR_FILE_NOT_FOUND or ERROR_BAD_FORMAT.
    const DWORD error = result == 0 ? ERROR_NOT_ENOUGH_MEMORY : result;
    describe_failure(error, failure);
    return result == 0 ? Status::kNoResources : win32::status_from_error(error);
  }

  // The program's own standard streams: the null device in, the file out,
  // both inheritable, and (through the handle list) the only handles of
  // ours it inherits, so that a pipe on our standard output closes when we
  // end, however long the program runs.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle input(CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
  OwnedHandle output(CreateFileA(output_path, FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
  if (!output.valid()) {
    output = OwnedHandle(CreateFileA("NUL", GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  std::vector<HANDLE> handles;
  if (input.valid()) handles.push_back(input.get());
  if (output.valid()) handles.push_back(output.get());

  SIZE_T list_bytes = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_bytes);
  std::vector<unsigned char> list_memory(list_bytes);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  bool have_list = !handles.empty() &&
                   InitializeProcThreadAttributeList(list, 1, 0, &list_bytes);
  if (have_list &&
      !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                 handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(list);
    have_list = false;
  }

  STARTUPINFOEXA startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_SHOWNORMAL;
  if (have_list) {
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = output.get();
    startup.lpAttributeList = list;
  }
  std::string line(command_line);
  PROCESS_INFORMATION info{};
  // No application name: the program is looked for as WinExec looks (its
  // folder, the current folder, the system folders, PATH). Without a handle
  // list nothing is inherited: the program then has no standard streams of
  // ours, and no log either.
  const BOOL started = CreateProcessA(
      nullptr, line.data(), nullptr, nullptr, have_list ? TRUE : FALSE,
      have_list ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr,
      &startup.StartupInfo, &info);
  const DWORD error = started ? ERROR_SUCCESS : GetLastError();
  if (have_list) DeleteProcThreadAttributeList(list);
  if (!started) {
    describe_failure(error, failure);
    return win32::status_from_error(error);
  }
  CloseHandle(info.hThread);
  if (process != nullptr) {
    *process = info.hProcess;
  } else {
    CloseHandle(info.hProcess);
  }
  return Status::kOk;
}

}  // namespace

Status launch_command_line(const char* command_line, const char* output_path,
                           LaunchFailure* failure) {
  return launch_line(command_line, output_path, failure, nullptr);
}

std::string user_temporary_folder() {
  char buffer[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathA(sizeof buffer, buffer);
  if (length == 0 || length > MAX_PATH) return ".";
  std::string folder(buffer, length);
  while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) {
    folder.pop_back();
  }
  return folder;
}

Status launch_detached(const std::string& program,
                       const std::vector<std::string>& args,
                       const std::string& output_path, LaunchFailure* failure,
                       LaunchWatch* watch) {
  if (watch != nullptr) watch->reset();
  if (program.empty()) return Status::kInvalidName;
  // The arguments quoted as the C runtime reads them back, and the
  // program's streams as launch_command_line gives them with a file.
  const std::string line = command_line_for(program, args);
  HANDLE process = nullptr;
  const Status status =
      launch_line(line.c_str(), output_path.empty() ? "NUL" : output_path.c_str(), failure,
                  watch != nullptr ? &process : nullptr);
  if (status == Status::kOk && watch != nullptr) *watch = LaunchWatch(process);
  return status;
}

void LaunchWatchTraits::close(void* native) { CloseHandle(native); }

Status launched_exit_code(const LaunchWatch& watch, int* exit_code) {
  if (!watch) return Status::kInvalidArgument;
  HANDLE process = native_of(watch.native());
  if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return Status::kFailed;
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return Status::kFailed;
  if (exit_code != nullptr) *exit_code = static_cast<int>(code);
  return Status::kOk;
}

ProgramFile program_file(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ProgramFile::kMissing;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ProgramFile::kFolder;
  return ProgramFile::kProgram;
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
