// e2e_support.cpp: the child entry that runs a program with redirected
// output, the file readers and the server process wrapper.

#include "tests/e2e_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/e2e_process.h"
#include "tests/support/test_support.h"

namespace {

// What run_redirected returns when it had to kill the program it ran.
constexpr int kProgramKilled = 250;

}  // namespace

// run_redirected OUT ERR LIFETIME_MS PROGRAM ARGS...
QVX_CHILD(run_redirected) {
  if (args.size() < 4) return 99;
  if (!e2e::redirect_standard_streams(args[0], args[1])) return 98;
  const auto lifetime_ms =
      static_cast<std::uint32_t>(std::strtoul(args[2].c_str(), nullptr, 10));
  const std::vector<std::string> program_args(args.begin() + 4, args.end());
  platform::ChildHandle child;
  const platform::Status started =
      platform::spawn_process(args[3], program_args, &child);
  if (started != platform::Status::kOk) {
    std::fprintf(stderr, "run_redirected: cannot start %s: %s\n",
                 args[3].c_str(), platform::status_name(started));
    return 97;
  }
  int code = -1;
  if (platform::wait_process(child, lifetime_ms, &code) ==
      platform::Status::kOk) {
    return code;
  }
  std::fprintf(stderr, "run_redirected: %s still ran after %u ms; killed\n",
               args[3].c_str(), lifetime_ms);
  platform::kill_process(child);
  platform::wait_process(child, 10000, &code);
  return kProgramKilled;
}

namespace e2e {

std::filesystem::path program_folder() {
  return std::filesystem::path(platform::current_program_path()).parent_path();
}

std::filesystem::path server_program() { return program_folder() / "QVX.exe"; }

std::filesystem::path demo_program() {
  const std::filesystem::path self(platform::current_program_path());
  return program_folder() /
         (self.extension() == ".exe" ? "demo.exe" : "demo");
}

// ---------------------------------------------------------------------------
// Scratch folder and files

ScratchFolder::ScratchFolder() {
  static std::atomic<unsigned> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("qvx-e2e-" + std::to_string(platform::current_process_id()) + "-" +
           std::to_string(counter.fetch_add(1)));
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
  if (::testing::Test::HasFailure()) {
    std::printf("test files kept in %s\n", path_.string().c_str());
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchFolder::file(const std::string& name) const {
  return (path_ / name).string();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whole lines only: a line still being written is not returned yet.
std::vector<std::string> read_lines(const std::string& path) {
  const std::string text = read_file(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::uint32_t read_pid_file(const std::string& path) {
  const std::string text = read_file(path);
  return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// ---------------------------------------------------------------------------
// The trace

const std::string& TraceLine::operator[](const std::string& key) const {
  static const std::string kMissing = "<missing>";
  auto found = fields.find(key);
  return found == fields.end() ? kMissing : found->second;
}

TraceLine parse_trace_line(const std::string& line) {
  TraceLine parsed;
  std::istringstream words(line);
  words >> parsed.command;
  for (std::string word; words >> word;) {
    const std::size_t equals = word.find('=');
    if (equals == std::string::npos) continue;
    parsed.fields[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return parsed;
}

std::vector<TraceLine> read_trace(const std::string& path) {
  std::vector<TraceLine> trace;
  for (const std::string& line : read_lines(path)) {
    trace.push_back(parse_trace_line(line));
  }
  return trace;
}

std::vector<float> parse_floats(const std::string& list) {
  std::vector<float> values;
  std::istringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    values.push_back(std::strtof(item.c_str(), nullptr));
  }
  return values;
}

// ---------------------------------------------------------------------------
// Programs

ProgramRun run_program(const std::filesystem::path& program,
                       const std::vector<std::string>& args,
                       const ScratchFolder& folder, const std::string& tag,
                       std::uint32_t bound_ms) {
  const std::string out = folder.file(tag + ".out");
  const std::string err = folder.file(tag + ".err");
  std::vector<std::string> runner_args{out, err, std::to_string(bound_ms),
                                       program.string()};
  runner_args.insert(runner_args.end(), args.begin(), args.end());
  ProgramRun run;
  platform::ChildHandle runner;
  if (test_support::spawn_child("run_redirected", runner_args, &runner) !=
      platform::Status::kOk) {
    run.err = "cannot start the runner";
    return run;
  }
  // The runner ends the program at bound_ms; the margin covers its own exit.
  run.exit_code = test_support::wait_child(runner, bound_ms + 15000);
  if (run.exit_code == kProgramKilled) run.exit_code = -1;
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

ServerProcess::ServerProcess(const ScratchFolder& folder,
                             const std::string& tag)
    : out_path_(folder.file(tag + ".out")),
      err_path_(folder.file(tag + ".err")),
      pid_file_(folder.file(tag + ".pid")) {}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::start(const std::vector<std::string>& args,
                          std::string* why) {
  std::vector<std::string> runner_args{out_path_, err_path_,
                                       std::to_string(kProgramLifetimeMs),
                                       server_program().string()};
  runner_args.insert(runner_args.end(), args.begin(), args.end());
  runner_args.push_back("--pid-file");
  runner_args.push_back(pid_file_);
  if (test_support::spawn_child("run_redirected", runner_args, &runner_) !=
      platform::Status::kOk) {
    *why = "cannot start the runner for " + server_program().string();
    return false;
  }
  const bool ready = test_support::eventually(
      [this] {
        if (out().find(kReadyLinePrefix) != std::string::npos) return true;
        int code = -1;
        if (platform::wait_process(runner_, 0, &code) ==
            platform::Status::kOk) {
          ended_ = true;
          exit_code_ = code;
          return true;
        }
        return false;
      },
      kStartBoundMs);
  if (!ready || ended_) {
    *why = ended_ ? "the server ended with " + std::to_string(exit_code_) +
                        " before it was ready; its log:\n" + err()
                  : "no readiness line within the bound; its log:\n" + err();
    return false;
  }
  // The pid file is written before the readiness line.
  pid_ = read_pid_file(pid_file_);
  if (pid_ == 0) {
    *why = "the server is ready but wrote no pid file";
    return false;
  }
  return true;
}

int ServerProcess::wait_exit(std::uint32_t bound_ms) {
  if (ended_ || !runner_) return exit_code_;
  int code = -1;
  if (platform::wait_process(runner_, bound_ms, &code) ==
      platform::Status::kOk) {
    ended_ = true;
    exit_code_ = code == kProgramKilled ? -1 : code;
    return exit_code_;
  }
  stop();
  return -1;
}

void ServerProcess::stop() {
  if (ended_ || !runner_) return;
  // The server first: the runner is only its parent, and killing the runner
  // alone would leave the server behind.
  if (pid_ == 0) pid_ = read_pid_file(pid_file_);
  if (pid_ != 0) kill_by_id(pid_);
  // With no pid known the server may still be starting; the runner ends it
  // at its lifetime bound, so wait for the runner that long.
  const std::uint32_t bound = pid_ != 0 ? 10000 : kProgramLifetimeMs + 10000;
  int code = -1;
  if (platform::wait_process(runner_, bound, &code) != platform::Status::kOk) {
    platform::kill_process(runner_);
    platform::wait_process(runner_, 10000, &code);
  }
  ended_ = true;
  exit_code_ = -1;
}

}  // namespace e2e
