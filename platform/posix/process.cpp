// process.cpp: threads, time and processes on posix.
//
// Sections:
//   1. Threads and time.
//   2. launch_command_line and launch_detached: finding the program as
//      Windows does, and starting it detached.
//   3. Child processes: spawn_process, wait_process, kill_process.
//   4. current_program_path.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_error.h"
#include "platform/posix/spin_wait.h"

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// 2. Finding a program for launch_command_line

std::vector<std::string> split_at_spaces(const char* line) {
  std::vector<std::string> words;
  std::string word;
  for (const char* c = line; *c != '\0'; ++c) {
    if (*c == ' ') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(*c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The program's path, looked for where WinExec looks: a name with a folder
// as it stands; a bare name in the running program's folder, the current
// folder, then each folder of PATH. Empty when not found; `searched` gets
// the folders looked in.
std::string find_program(const std::string& program,
                         std::vector<std::string>* searched) {
  searched->clear();
  if (program.find('/') != std::string::npos) {
    searched->push_back(folder_of(program));
    return is_executable_file(program) ? program : std::string();
  }
  std::vector<std::string> folders{folder_of(current_program_path()), "."};
  if (const char* path = std::getenv("PATH")) {
    std::string folder;
    for (const char* c = path;; ++c) {
      if (*c == ':' || *c == '\0') {
        if (!folder.empty()) folders.push_back(folder);
        folder.clear();
        if (*c == '\0') break;
      } else {
        folder.push_back(*c);
      }
    }
  }
  for (const std::string& folder : folders) {
    // The current folder is named by its path, for a person to read.
    if (folder == ".") {
      char here[PATH_MAX];
      searched->push_back(::getcwd(here, sizeof here) != nullptr ? here : folder);
    } else {
      searched->push_back(folder);
    }
    const std::string candidate = folder + "/" + program;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::string();
}

// The launched program's standard output and error: the file, appended to,
// when it can be opened as a regular file of ours without following a link
// (a fixed name in a shared temporary folder must not let another user
// point it elsewhere); the null device otherwise. -1 only when even that
// fails. Close-on-exec: only the program's own copies survive its exec.
int open_output(const char* path) {
  if (path != nullptr) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd >= 0) {
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        return fd;
      }
      ::close(fd);
    }
  }
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// Reads the errno that a child wrote before it gave up; 0 when the pipe
// closed without one (the exec worked: the descriptor closed on exec).
int read_child_error(int fd) {
  int error = 0;
  unsigned char* out = reinterpret_cast<unsigned char*>(&error);
  std::size_t got = 0;
  while (got < sizeof error) {
    const ssize_t n = ::read(fd, out + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof error ? error : 0;
}

// Writes errno to the pipe from a child; async-signal-safe.
void write_child_error(int fd, int error) {
  const ssize_t written = ::write(fd, &error, sizeof error);
  static_cast<void>(written);
}

// ---------------------------------------------------------------------------
// 3. Child process records

struct Child {
  pid_t pid = -1;
  bool ended = false;  // reaped; pid may already name another process
  int exit_code = 0;
};

int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 255;
}

// Reaps the child if it ended; true once it has.
bool reap_if_ended(Child* child) {
  if (child->ended) return true;
  int wait_status = 0;
  pid_t result;
  do {
    result = ::waitpid(child->pid, &wait_status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == child->pid) {
    child->ended = true;
    child->exit_code = exit_code_of(wait_status);
  } else if (result < 0) {
    // Not our child any more (reaped elsewhere): nothing is left to wait for.
    child->ended = true;
    child->exit_code = 255;
  }
  return child->ended;
}

// ---------------------------------------------------------------------------
// 1. Threads: what /proc tells of a thread (thread_start_mark, describe_thread)

// Reads a file of /proc, which is at most a few kilobytes; false when it
// cannot be opened (no such thread, or /proc hidden from us).
bool read_small_file(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || out->size() > 65536) break;
    out->append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return !out->empty();
}

// The mark of a thread from its /proc/<tid>/stat: its start time in clock
// ticks since boot (field 22), plus 2 so that it is never 0 or 1; 0 for a
// thread that has ended (state Z or X); 1 when the line cannot be read. The
// name in field 2 may hold spaces and parentheses, so the fields are counted
// from its last ')'.
std::uint64_t start_mark_of_stat(const std::string& stat) {
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 1;
  std::size_t at = name_end + 1;
  std::string field;
  for (int number = 3; number <= 22; ++number) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    const std::size_t end = stat.find(' ', at);
    field = stat.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (field.empty()) return 1;
    if (number == 3 && (field == "Z" || field == "X")) return 0;
    at = end == std::string::npos ? stat.size() : end;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
  if (errno != 0 || end == field.c_str() || *end != '\0') return 1;
  return static_cast<std::uint64_t>(ticks) + 2;
}

// The value of a "Key:\tvalue" line of /proc/<tid>/status, or "".
std::string status_field(const std::string& status, const std::string& key) {
  const std::string prefix = key + ":";
  for (std::size_t at = 0; at < status.size();) {
    std::size_t end = status.find('\n', at);
    if (end == std::string::npos) end = status.size();
    if (status.compare(at, prefix.size(), prefix) == 0) {
      std::size_t value = at + prefix.size();
      while (value < end && (status[value] == ' ' || status[value] == '\t')) ++value;
      return status.substr(value, end - value);
    }
    at = end + 1;
  }
  return "";
}

}  // namespace

// ---------------------------------------------------------------------------
// 1. Threads and time

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::gettid()); }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t thread_start_mark(std::uint32_t thread_id) {
  // 0 and values above INT_MAX would address process groups, not a thread.
  if (thread_id == 0 || thread_id > static_cast<std::uint32_t>(INT_MAX)) return 0;
  // Linux delivers kill() to the thread group of any thread id. EPERM: the
  // thread runs, as another user's.
  if (::kill(static_cast<pid_t>(thread_id), 0) != 0 && errno != EPERM) return 0;
  // /proc/<tid>/stat answers for every thread id, not only a process's.
  std::string stat;
  if (!read_small_file("/proc/" + std::to_string(thread_id) + "/stat", &stat)) return 1;
  return start_mark_of_stat(stat);
}

bool thread_is_alive(std::uint32_t thread_id) { return thread_start_mark(thread_id) != 0; }

bool thread_exists(std::uint32_t thread_id) {
  if (thread_id == 0 || thread_id > static_cast<std::uint32_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(thread_id), 0) == 0 || errno == EPERM;
}

std::string describe_thread(std::uint32_t thread_id) {
  std::string text = "thread " + std::to_string(thread_id);
  std::string status;
  if (thread_id == 0 || thread_id > static_cast<std::uint32_t>(INT_MAX) ||
      !read_small_file("/proc/" + std::to_string(thread_id) + "/status", &status)) {
    return text;
  }
  const std::string process = status_field(status, "Tgid");
  const std::string name = status_field(status, "Name");
  if (!process.empty()) text += " of process " + process;
  if (!name.empty()) text += " (" + name + ")";
  return text;
}

void sleep_ms(std::uint32_t ms) {
  timespec remaining{static_cast<time_t>(ms / 1000),
                     static_cast<long>(ms % 1000) * 1000000};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

bool watch_briefly(bool (*ready)(const void* context), const void* context,
                   std::uint32_t limit_us) {
  // One pause between looks: the caller watches a count that moves in
  // small steps, and wants each step seen at once.
  // One history per thread: the watch has no object of its own.
  thread_local posix::SpinHistory history;
  return posix::spin_wait([ready, context] { return ready(context); },
                          std::int64_t{limit_us} * 1000, 1, history);
}

std::uint64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

std::uint64_t coarse_monotonic_ms() {
  // A read of the vDSO's last tick, without the clock source: a few
  // nanoseconds where CLOCK_MONOTONIC takes some 25.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// ---------------------------------------------------------------------------
// 2. launch_command_line

namespace {

// A watched launch: the middle process, which stays to watch the program,
// and the pipes to it. The middle process writes the program's exit code
// to `status` when it ends, and leaves when it has, or when `stop` (whose
// write end only we hold) closes.
struct Watched {
  pid_t middle = -1;
  int status = -1;  // read end, non-blocking
  int stop = -1;    // write end
  bool ended = false;
  int exit_code = 0;
};

// The middle process's watch: async-signal-safe calls only (it is a fork of
// a process that may have threads, and never execs).
[[noreturn]] void watch_program(pid_t program, int status_fd, int stop_fd) {
  for (;;) {
    int wait_status = 0;
    const pid_t ended = ::waitpid(program, &wait_status, WNOHANG);
    if (ended == program || (ended < 0 && errno != EINTR)) {
      const int code = ended == program ? exit_code_of(wait_status) : 255;
      write_child_error(status_fd, code);
      ::_exit(0);
    }
    pollfd stop{stop_fd, POLLIN, 0};
    // The launcher closed its end (POLLHUP) or wrote: the watch is over.
    if (::poll(&stop, 1, 10) > 0) ::_exit(0);
  }
}

// Both launches: words[0] the program as named, the rest its arguments.
Status launch_words(std::vector<std::string> words, const char* output_path,
                    LaunchFailure* failure, LaunchWatch* watch) {
  failure->program = words[0];
  const std::string path = find_program(words[0], &failure->searched);
  if (path.empty()) return Status::kNotFound;
  failure->searched.clear();
  failure->path = path;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The output descriptor is opened here, not in the child: open and fstat
  // are async-signal-safe, but a failure is easier to see here.
  const int output = output_path != nullptr ? open_output(output_path) : -1;
  const int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // A child that fails before or in its exec writes its errno here; the
  // write end closes on a successful exec.
  int report[2];
  // For a watch: the exit code from the middle process, and its stop.
  int status_pipe[2] = {-1, -1};
  int stop_pipe[2] = {-1, -1};
  const auto close_all = [](int* fds) {
    for (int k = 0; k < 2; ++k) {
      if (fds[k] >= 0) ::close(fds[k]);
      fds[k] = -1;
    }
  };
  if (::pipe2(report, O_CLOEXEC) != 0 ||
      (watch != nullptr &&
       (::pipe2(status_pipe, O_CLOEXEC) != 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0))) {
    const int error = errno;
    if (output >= 0) ::close(output);
    if (null_input >= 0) ::close(null_input);
    close_all(status_pipe);
    close_all(stop_pipe);
    failure->system_error = posix::error_text(error);
    return posix::status_from_errno(error);
  }

  // Everything the children need is ready: between fork and exec they call
  // async-signal-safe functions only, as a multi-threaded parent requires.
  const pid_t middle = ::fork();
  if (middle == 0) {
    // The middle child calls setsid, leaving our terminal and process group
    // behind so that no terminal signal of ours reaches the program, and
    // leaves at once, so that init adopts the program (no zombie of ours).
    ::close(report[0]);
    ::setsid();
    const pid_t program = ::fork();
    if (program == 0) {
      // dup2 clears close-on-exec on the copies, and only on them.
      if (null_input >= 0) ::dup2(null_input, STDIN_FILENO);
      if (output >= 0) {
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
      }
      // Whatever else of ours is open without close-on-exec stays ours:
      // a pipe of the caller's that reached the program would stay open
      // as long as it runs. (A kernel without close_range leaves them.)
      if (output_path != nullptr) ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(path.c_str(), argv.data(), environ);
      write_child_error(report[1], errno);
      ::_exit(127);
    }
    if (program < 0) write_child_error(report[1], errno);
    if (program < 0 || status_pipe[1] < 0) ::_exit(program < 0 ? 1 : 0);
    // Watched: the report pipe must close for the launcher to go on.
    ::close(report[1]);
    ::close(status_pipe[0]);
    ::close(stop_pipe[1]);
    watch_program(program, status_pipe[1], stop_pipe[0]);
  }
  const int fork_error = middle < 0 ? errno : 0;
  ::close(report[1]);
  if (output >= 0) ::close(output);
  if (null_input >= 0) ::close(null_input);
  if (status_pipe[1] >= 0) ::close(status_pipe[1]);
  if (stop_pipe[0] >= 0) ::close(stop_pipe[0]);
  status_pipe[1] = stop_pipe[0] = -1;
  int error = fork_error;
  if (middle > 0) {
    if (watch == nullptr) {
      int wait_status = 0;
      while (::waitpid(middle, &wait_status, 0) < 0 && errno == EINTR) {
      }
    }
    // Returns once the program's exec closed the pipe, or with its error.
    error = read_child_error(report[0]);
  }
  ::close(report[0]);
  if (watch != nullptr && middle > 0) {
    // The watch is handed out even when the exec failed: closing it reaps
    // the middle process.
    ::fcntl(status_pipe[0], F_SETFL, O_NONBLOCK);
    *watch = LaunchWatch(new Watched{middle, status_pipe[0], stop_pipe[1], false, 0});
    if (error != 0) watch->reset();
  } else {
    close_all(status_pipe);
    close_all(stop_pipe);
  }
  if (error == 0) return Status::kOk;
  failure->system_error = posix::error_text(error);
  return posix::status_from_errno(error);
}

}  // namespace

Status launch_command_line(const char* command_line, const char* output_path,
                           LaunchFailure* failure) {
  LaunchFailure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = LaunchFailure{};
  if (command_line == nullptr) return Status::kInvalidArgument;
  std::vector<std::string> words = split_at_spaces(command_line);
  if (words.empty()) return Status::kInvalidArgument;
  return launch_words(std::move(words), output_path, failure, nullptr);
}

std::string user_temporary_folder() {
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') {
      std::string folder(value);
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      return folder;
    }
  }
  return "/tmp";
}

Status launch_detached(const std::string& program, const std::vector<std::string>& args,
                       const std::string& output_path, LaunchFailure* failure,
                       LaunchWatch* watch) {
  LaunchFailure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = LaunchFailure{};
  if (watch != nullptr) watch->reset();
  if (program.empty()) return Status::kInvalidName;
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  // The null device is no regular file of ours: open_output falls back to
  // it, as it does for a file it cannot take.
  return launch_words(std::move(words), output_path.empty() ? "/dev/null" : output_path.c_str(),
                      failure, watch);
}

void LaunchWatchTraits::close(void* native) {
  auto* watched = static_cast<Watched*>(native);
  // Closing the stop pipe ends the middle process's watch within its 10 ms
  // poll; it is reaped here so that it leaves no zombie.
  ::close(watched->stop);
  ::close(watched->status);
  int wait_status = 0;
  while (::waitpid(watched->middle, &wait_status, 0) < 0 && errno == EINTR) {
  }
  delete watched;
}

Status launched_exit_code(const LaunchWatch& watch, int* exit_code) {
  auto* watched = static_cast<Watched*>(watch.native());
  if (watched == nullptr) return Status::kInvalidArgument;
  if (!watched->ended) {
    int code = 0;
    const ssize_t n = ::read(watched->status, &code, sizeof code);
    if (n == static_cast<ssize_t>(sizeof code)) {
      watched->ended = true;
      watched->exit_code = code;
    } else if (n == 0) {
      // The middle process left without a word (killed): nothing more
      // can be told.
      return Status::kFailed;
    } else {
      return Status::kFailed;
    }
  }
  if (exit_code != nullptr) *exit_code = watched->exit_code;
  return Status::kOk;
}

ProgramFile program_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ProgramFile::kMissing;
  if (S_ISDIR(st.st_mode)) return ProgramFile::kFolder;
  if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    return ProgramFile::kNotExecutable;
  }
  return ProgramFile::kProgram;
}

// ---------------------------------------------------------------------------
// 3. Child processes

void ChildTraits::close(void* native) {
  auto* child = static_cast<Child*>(native);
  // A child still running is left to run; it is reaped when it ends only
  // if someone waits for it, else when this process ends.
  reap_if_ended(child);
  delete child;
}

Status spawn_process(const std::string& program, const std::vector<std::string>& args,
                     ChildHandle* out) {
  if (out == nullptr) return Status::kInvalidArgument;
  out->reset();
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) return posix::status_from_errno(error);
  *out = ChildHandle(new Child{pid, false, 0});
  return Status::kOk;
}

Status wait_process(const ChildHandle& handle, std::uint32_t timeout_ms, int* exit_code) {
  auto* child = static_cast<Child*>(handle.native());
  if (child == nullptr) return Status::kInvalidArgument;
  const std::uint64_t start = monotonic_ms();
  // Polling keeps this free of signal handlers; the pause grows to 10 ms so
  // a long wait costs little and a short one ends promptly.
  std::uint32_t pause = 1;
  while (!reap_if_ended(child)) {
    const std::uint64_t waited = monotonic_ms() - start;
    if (timeout_ms != kInfinite && waited >= timeout_ms) return Status::kFailed;
    sleep_ms(pause);
    if (pause < 10) ++pause;
  }
  if (exit_code != nullptr) *exit_code = child->exit_code;
  return Status::kOk;
}

Status kill_process(const ChildHandle& handle) {
  auto* child = static_cast<Child*>(handle.native());
  if (child == nullptr) return Status::kInvalidArgument;
  // Once reaped, the pid may belong to someone else: never signal it.
  if (child->ended) return Status::kOk;
  if (::kill(child->pid, SIGKILL) != 0 && errno != ESRCH) {
    return posix::status_from_last_errno();
  }
  return Status::kOk;
}

std::uint32_t process_id(const ChildHandle& handle) {
  const auto* child = static_cast<const Child*>(handle.native());
  return child != nullptr ? static_cast<std::uint32_t>(child->pid) : 0;
}

// ---------------------------------------------------------------------------
// 4. current_program_path

std::string current_program_path() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return std::string();
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace platform
