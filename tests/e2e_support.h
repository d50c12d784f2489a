// e2e_support.h: running the real programs (QVX.exe, demo) from the
// end-to-end tests, and reading what the server wrote.
//
// The programs are found next to the test binary (CMake builds them into the
// same bin/ folder). A program whose output a test reads runs under this
// binary's child entry "run_redirected", which points its own standard
// streams at files and starts the program with them, waiting for it at most
// a given time and killing it after that: a program a test starts never
// outlives the bound, even when the test itself is killed.
//
// Threads: the test's main thread.

#ifndef QVX_TESTS_E2E_SUPPORT_H_
#define QVX_TESTS_E2E_SUPPORT_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace e2e {

// Generous upper bounds, for liveness only: a first wine start in a new
// prefix alone takes several seconds.
inline constexpr std::uint32_t kStartBoundMs = 30000;
inline constexpr std::uint32_t kRunBoundMs = 30000;
// How long run_redirected lets a program live at most.
inline constexpr std::uint32_t kProgramLifetimeMs = 90000;

inline constexpr char kReadyLinePrefix[] = "QVX server ready on queue '";

std::filesystem::path program_folder();
// QVX.exe on every system; demo or demo.exe, as this binary is named.
std::filesystem::path server_program();
std::filesystem::path demo_program();

// A fresh folder for one test's files, removed by the destructor unless
// the test failed (then its path is printed, to look at the files).
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::string file(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::string& path);
std::vector<std::string> read_lines(const std::string& path);
// The process id in a pid file, or 0 while there is none.
std::uint32_t read_pid_file(const std::string& path);

// One line of the server's trace: its command word and key=value fields.
struct TraceLine {
  std::string command;
  std::map<std::string, std::string> fields;

  const std::string& operator[](const std::string& key) const;
};
TraceLine parse_trace_line(const std::string& line);
std::vector<TraceLine> read_trace(const std::string& path);
// "1.5,2,3" -> {1.5f, 2, 3}
std::vector<float> parse_floats(const std::string& list);

// A program run to its end with its output in files.
struct ProgramRun {
  int exit_code = -1;  // -1: did not end within the bound (it was killed)
  std::string out;
  std::string err;
};
ProgramRun run_program(const std::filesystem::path& program,
                       const std::vector<std::string>& args,
                       const ScratchFolder& folder, const std::string& tag,
                       std::uint32_t bound_ms = kRunBoundMs);

// A render server started by the test with a pid file and its output in
// files; stopped (killed if need be) by the destructor.
class ServerProcess {
 public:
  ServerProcess(const ScratchFolder& folder, const std::string& tag);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts QVX.exe with `args` and --pid-file; waits for the readiness line
  // on its standard output. False (with the reason in *why) otherwise.
  bool start(const std::vector<std::string>& args, std::string* why);
  // Waits for the server to end; its exit code, or -1 past the bound.
  int wait_exit(std::uint32_t bound_ms = kRunBoundMs);
  // Kills the server if it still runs and reaps the runner.
  void stop();

  std::uint32_t pid() const { return pid_; }
  const std::string& pid_file() const { return pid_file_; }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  std::string out_path_;
  std::string err_path_;
  std::string pid_file_;
  platform::ChildHandle runner_;
  std::uint32_t pid_ = 0;
  bool ended_ = false;
  int exit_code_ = -1;
};

}  // namespace e2e

#endif  // QVX_TESTS_E2E_SUPPORT_H_
