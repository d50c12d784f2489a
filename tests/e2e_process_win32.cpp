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
  // The stream keeps owning this handle: it must stay open for as long as it serves as the
  // standard handle.
  if (os_handle == -1) return false;
  return SetStdHandle(which, reinterpret_cast<HANDLE>(os_handle)) != 0;
}

}  // namespace

bool redirect_standard_streams(const std::string& out_path,
                               const std::string& err_path) {
  // The order matters: the handle behind each stream is looked up only after its reopening, which
  // may change it.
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
    // "a\nb\n" grows from 4 bytes to 6. A '\r' already there is kept, so "\r\n" becomes "\r\r\n".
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
  // A process object can outlive its process while handles to it are open, so opening it proves
  // nothing; the zero wait times out only while the process runs.
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

bool kill_by_id(std::uint32_t pid) {
  if (pid == 0) return true;
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  // is_running asks for fewer rights, so a live process that may be watched but not terminated
  // gives false here.
  if (process == nullptr) return !is_running(pid);
  if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process, 137);
  }
  // TerminateProcess only starts the ending, so wait up to 5 s for the process object to be
  // signalled.
  const bool ended = WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

PipedRun run_on_pipe(const std::string& program, const std::string& args_line,
                     std::uint32_t bound_ms) {
  PipedRun run;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return run;
  // CreatePipe made both ends inheritable. With a read end of its own, the child would not see a
  // broken pipe once this side closes.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  // The quotes keep a program path with spaces in one piece; args_line goes through unsplit, for
  // the child to parse.
  std::string line = "\"" + program + "\" " + args_line;
  PROCESS_INFORMATION info{};
  // Handle inheritance must be on (TRUE) for the three standard handles to reach the child.
  const BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &info);
  // While this copy stays open the pipe cannot break, and the loop below would run to its
  // deadline.
  CloseHandle(write_end);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!started) {
    CloseHandle(read_end);
    return run;
  }
  CloseHandle(info.hThread);
  const ULONGLONG end = GetTickCount64() + bound_ms;
  // An anonymous pipe has no wait with a time-out: look, read what is
  // there, and sleep a little between looks.
  while (GetTickCount64() < end) {
    DWORD available = 0;
    // Bytes still buffered are handed out first; the peek fails with ERROR_BROKEN_PIPE once the
    // pipe is empty and its write ends are closed.
    if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) {
      run.pipe_ended = GetLastError() == ERROR_BROKEN_PIPE;
      break;
    }
    if (available == 0) {
      Sleep(5);
      continue;
    }
    char buffer[4096];
    DWORD got = 0;
    // Asking for no more than is there keeps the read from blocking: 10000 waiting bytes come as
    // 4096, 4096 and 1808.
    if (!ReadFile(read_end, buffer, sizeof buffer < available ? sizeof buffer : available,
                  &got, nullptr)) {
      run.pipe_ended = GetLastError() == ERROR_BROKEN_PIPE;
      break;
    }
    run.output.append(buffer, got);
  }
  CloseHandle(read_end);
  const ULONGLONG now = GetTickCount64();
  // The subtraction is unsigned and would wrap past the deadline, hence the 0; a zero wait still
  // notices a program that has already ended.
  const DWORD left = now < end ? static_cast<DWORD>(end - now) : 0;
  if (WaitForSingleObject(info.hProcess, left) == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (GetExitCodeProcess(info.hProcess, &code)) run.exit_code = static_cast<int>(code);
  } else {
    // The 137 is not read back: exit_code stays at -1 to show that the bound was missed.
    TerminateProcess(info.hProcess, 137);
    WaitForSingleObject(info.hProcess, 5000);
  }
  CloseHandle(info.hProcess);
  return run;
}

}  // namespace e2e
