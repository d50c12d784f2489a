// server_options.h: the render server's command line and the environment
// variables that stand in for it.
//
// The client starts the server with the fixed command line "QVX.exe sc", so
// a test or a script that needs a trace, a pid file, a picture or a bounded
// run of a server started that way sets the matching environment variable before it
// runs the client; the client passes its environment on. An option given on
// the command line wins over its variable.
//
// The command line is parsed by CLI11; the values are checked here, so that
// every mistake is reported in the same words whatever the parser's own.
//
// Threads: plain functions of their arguments.

#ifndef QVX_SERVER_SERVER_OPTIONS_H_
#define QVX_SERVER_SERVER_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/pictures/picture_name.h"

inline constexpr char kDefaultQueueName[] = "QVX Connection";
// 1024 blocks of 512 bytes (488 of payload, 512 KiB): a 184-byte command
// in one block, a 1992-byte point record in five; why, in
// docs/performance.md ("The server's geometry").
inline constexpr std::uint32_t kDefaultServerCapacity = 1024;
inline constexpr std::uint32_t kDefaultServerBlockSize = 512;

inline constexpr char kTraceVariable[] = "QVX_SERVER_TRACE";
inline constexpr char kPidFileVariable[] = "QVX_SERVER_PIDFILE";
inline constexpr char kExitAfterRendersVariable[] =
    "QVX_SERVER_EXIT_AFTER_RENDERS";
inline constexpr char kImageVariable[] = "QVX_SERVER_IMAGE";
inline constexpr char kHeadlessVariable[] = "QVX_SERVER_HEADLESS";
inline constexpr char kEndWithThreadVariable[] = "QVX_SERVER_END_WITH_THREAD";

// The picture's size when --size is not given.
inline constexpr int kDefaultImageWidth = 1280;
inline constexpr int kDefaultImageHeight = 960;
// The largest side --size admits: within every OpenGL implementation's
// framebuffer limit, and 4096 x 4096 x 4 bytes stays a modest allocation.
inline constexpr int kMaxImageSide = 4096;

struct ServerOptions {
  std::string queue_name = kDefaultQueueName;
  std::string trace_path;  // empty: no trace
  std::string pid_file;    // empty: none written
  std::uint32_t capacity = kDefaultServerCapacity;
  std::uint32_t block_size = kDefaultServerBlockSize;
  std::uint32_t exit_after_renders = 0;  // 0: serve until stopped
  std::string image_path;  // empty: no picture written
  // image_path read as a plain name or a numbered pattern; set with it.
  std::optional<PictureName> image;
  int image_width = kDefaultImageWidth;  // --size WxH
  int image_height = kDefaultImageHeight;
  bool preview = true;     // the character picture in the log
  bool headless = false;   // no window even where a display is there
  bool log_frames = false; // one log line per frame the window draws
  // --end-with-thread: stop cleanly once the thread of this id has ended
  // (0: never). Test suites set it to their main thread, so that a server
  // a failed or aborted test started, even one started detached by a
  // client, does not outlive the run.
  std::uint32_t end_with_thread = 0;
};

enum class CommandLineAction : std::uint8_t { kServe, kHelp, kVersion, kError };

struct ParsedCommandLine {
  CommandLineAction action = CommandLineAction::kServe;
  ServerOptions options;
  std::string error;  // with kError: what was wrong, one line
};

// Looks a variable up; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// `args` are the arguments after the program name.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args,
                                     const EnvironmentLookup& environment);

std::string usage_text();
std::string version_text();

#endif  // QVX_SERVER_SERVER_OPTIONS_H_
