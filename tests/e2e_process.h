// e2e_process.h: what the end-to-end tests need from the operating system
// beyond the platform contract: their own standard streams, environment
// variables that programs they start inherit, and processes known only by
// id (the render server that a client launched detached).
//
// One file per system implements it (e2e_process_posix.cpp,
// e2e_process_win32.cpp), chosen by CMake.
//
// Threads: call from the test's main thread.

#ifndef QVX_TESTS_E2E_PROCESS_H_
#define QVX_TESTS_E2E_PROCESS_H_

#include <cstdint>
#include <string>

namespace e2e {

// Points this process's standard output and error at the two files
// (created or truncated), at the level that programs it starts inherit.
bool redirect_standard_streams(const std::string& out_path,
                               const std::string& err_path);

// Sets (or, with unset_environment, removes) a variable of this process's
// environment, which programs started afterwards inherit.
bool set_environment(const std::string& name, const std::string& value);
bool unset_environment(const std::string& name);

// The bytes a program's standard output holds after it printed `text` in
// the C runtime's text mode: line ends are CR LF on Windows.
std::string console_text(const std::string& text);

enum class StopRequest : std::uint8_t { kInterrupt, kTerminate };

// Asks the process to stop as Ctrl-C or a termination request from the
// system's tools would. False when this build cannot send such a request
// to another process: a Windows program has no way to deliver one to a
// process outside its console group.
bool request_stop(std::uint32_t pid, StopRequest request);

// Whether a process of that id is running (a process that has ended but
// was not yet reaped counts as ended).
bool is_running(std::uint32_t pid);

// Ends the process at once. True when it is gone afterwards.
bool kill_by_id(std::uint32_t pid);

// A program run with its standard output and error on one pipe, as under
// `program 2>&1 | cat`, read until the pipe ends.
struct PipedRun {
  bool pipe_ended = false;  // the pipe's every write end closed within the bound
  int exit_code = -1;       // -1: the program did not end within the bound
  std::string output;
};
// Standard input is the null device. Waits at most bound_ms for the pipe
// to end and for the program; a program still running then is killed.
PipedRun run_on_pipe(const std::string& program, const std::string& args_line,
                     std::uint32_t bound_ms);

}  // namespace e2e

#endif  // QVX_TESTS_E2E_PROCESS_H_
