// e2e_process_posix.cpp: the end-to-end tests' process functions on Linux.

#include "tests/e2e_process.h"

#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <signal.h>
#include <sys/types.h>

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
  if (pid == 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie still answers kill(); its state in /proc tells that it ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return true;
  const char state = text[paren + 2];
  return state != 'Z' && state != 'X';
}

bool kill_by_id(std::uint32_t pid) {
  if (!is_running(pid)) return true;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  for (int i = 0; i < 200 && is_running(pid); ++i) platform::sleep_ms(10);
  return !is_running(pid);
}

}  // namespace e2e
