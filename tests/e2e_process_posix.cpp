// e2e_process_posix.cpp: the end-to-end tests' process functions on Linux.

#include "tests/e2e_process.h"

#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <vector>

// Starts, signals and watches processes through POSIX calls, and looks into /proc where a signal
// alone cannot tell an ended process from a running one. Functions that take a pid keep no record
// of it, so kill_by_id asks is_running before and after its signal. run_on_pipe instead owns its
// child from spawn to reaping, with one deadline for both reading and waiting. The child gets
// environ as it stands at the spawn, including earlier setenv changes.
extern char** environ;

namespace e2e {

bool redirect_standard_streams(const std::string& out_path,
                               const std::string& err_path) {
  // freopen keeps descriptors 1 and 2, which is what a started program
  // inherits.
  return std::freopen(out_path.c_str(), "wb", stdout) != nullptr &&
         std::freopen(err_path.c_str(), "wb", stderr) != nullptr;
}

bool set_environment(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool unset_environment(const std::string& name) {
  return ::unsetenv(name.c_str()) == 0;
}

std::string console_text(const std::string& text) { return text; }

bool request_stop(std::uint32_t pid, StopRequest request) {
  const int number = request == StopRequest::kInterrupt ? SIGINT : SIGTERM;
  return ::kill(static_cast<pid_t>(pid), number) == 0;
}

bool is_running(std::uint32_t pid) {
  // To kill(), 0 means the caller's own process group, so the probe below would succeed.
  if (pid == 0) return false;
  // Signal 0 delivers nothing and only checks the target; EPERM still proves that the process
  // exists.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie still answers kill(); its state in /proc tells that it ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The name in parentheses may itself hold spaces or ')', so the last one counts: in "42 (a) b) S
  // 1" the state is the 'S' two places after it.
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return true;
  const char state = text[paren + 2];
  if (state != 'Z' && state != 'X') return true;
  // The group's first thread turns zombie as soon as it ends, while the
  // others may still be on their way out, a dying server's serving thread
  // with the queue's server-life mutex among them: the process has ended
  // once its first thread is the only one left.
  std::error_code error;
  std::size_t threads = 0;
  for (const auto& entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/task", error)) {
    (void)entry;
    ++threads;
  }
  // A task folder that cannot be opened leaves the count at 0, which also reads as ended.
  return threads > 1;
}

bool kill_by_id(std::uint32_t pid) {
  if (!is_running(pid)) return true;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // SIGKILL takes effect asynchronously: poll for about 2 s (200 times 10 ms).
  for (int i = 0; i < 200 && is_running(pid); ++i) platform::sleep_ms(10);
  return !is_running(pid);
}

PipedRun run_on_pipe(const std::string& program, const std::string& args_line,
                     std::uint32_t bound_ms) {
  PipedRun run;
  std::vector<std::string> words{program};
  std::istringstream split(args_line);
  // Splits at white space only; quotes do not group words.
  for (std::string word; split >> word;) words.push_back(word);
  std::vector<char*> argv;
  // These pointers reach into words, which must not change until the spawn is done.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int ends[2];
  // Close-on-exec keeps the original ends out of started programs; the copies made by dup2 at 1
  // and 2 stay open.
  if (::pipe2(ends, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr,
                                  argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (error != 0) {
    ::close(ends[0]);
    return run;
  }
  const std::uint64_t end = platform::monotonic_ms() + bound_ms;
  for (;;) {
    const std::uint64_t now = platform::monotonic_ms();
    if (now >= end) break;
    pollfd ready{ends[0], POLLIN, 0};
    // A time-out or an interrupted wait goes back to the clock check.
    if (::poll(&ready, 1, static_cast<int>(end - now)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    // Zero bytes means that no write end is left, which needs this process's own copy closed right
    // after the spawn.
    if (n == 0) {
      run.pipe_ended = true;
      break;
    }
    if (n > 0) run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) {
      // Death by a signal is reported as a shell does: SIGKILL (9) gives 137.
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Checked after waitpid, so a program that ended by the deadline still gives its status; a
    // killed one leaves exit_code at -1.
    if (reaped < 0 || platform::monotonic_ms() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    platform::sleep_ms(5);
  }
  return run;
}

}  // namespace e2e
