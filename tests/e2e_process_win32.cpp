// e2e_process_win32.cpp: the end-to-end tests' process functions on Windows.

#include "tests/e2e_process.h"

#include <windows.h>

#include <io.h>

#include <cstdio>
#include <string>

namespace e2e {
namespace {

// The C runtime's stream and the process's standard handle are separate;
// programs started with inherited handles get the latter.
bool point_handle_at_stream(DWORD which, std::FILE* stream) {
  const intptr_t os_handle = _get_osfhandle(_fileno(stream));
  if (os_handle == -1) return false;
  return SetStdHandle(which, reinterpret_cast<HANDLE>(os_handle)) != 0;
}

}  // namespace

bool redirect_standard_streams(const std::string& out_path,
                               const std::string& err_path) {
  return std::freopen(out_path.c_str(), "wb", stdout) != nullptr &&
         std::freopen(err_path.c_str(), "wb", stderr) != nullptr &&
         point_handle_at_stream(STD_OUTPUT_HANDLE, stdout) &&
         point_handle_at_stream(STD_ERROR_HANDLE, stderr);
}

bool set_environment(const std::string& name, const std::string& value) {
  // Both the process's block (what CreateProcess and WinExec pass on) and
  // the C runtime's copy (what getenv reads here).
  // The runtime copies the text it is given.
  return SetEnvironmentVariableA(name.c_str(), value.c_str()) != 0 &&
         _putenv((name + "=" + value).c_str()) == 0;
}

bool unset_environment(const std::string& name) {
  // "NAME=" removes the variable from the runtime's copy.
  SetEnvironmentVariableA(name.c_str(), nullptr);
  return _putenv((name + "=").c_str()) == 0;
}

std::string console_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool request_stop(std::uint32_t, StopRequest) { return false; }

bool is_running(std::uint32_t pid) {
  if (pid == 0) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

bool kill_by_id(std::uint32_t pid) {
  if (pid == 0) return true;
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return !is_running(pid);
  if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process, 137);
  }
  const bool ended = WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

}  // namespace e2e
