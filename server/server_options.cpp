// server_options.cpp: parsing of the command line and its variables.

#include "server/server_options.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "xqueue/queue_region.h"

namespace {

std::optional<std::uint32_t> parse_count(std::string_view text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  if (text.empty() || result.ec != std::errc() || result.ptr != end) {
    return std::nullopt;
  }
  return value;
}

struct Range {
  std::uint32_t low;
  std::uint32_t high;
};

// The queue itself refuses a geometry outside [I1]; checking here gives the
// user the reason instead of a bare CreateFailed.
constexpr Range kCapacityRange{kMinCapacity, kMaxCapacity};
constexpr Range kBlockSizeRange{1, 65536};
constexpr Range kRenderCountRange{0, 0xFFFFFFFFu};

bool set_count(const std::string& what, std::string_view text, Range range,
               std::uint32_t* out, std::string* error) {
  const std::optional<std::uint32_t> value = parse_count(text);
  if (!value || *value < range.low || *value > range.high) {
    *error = what + " must be a whole number from " +
             std::to_string(range.low) + " to " + std::to_string(range.high) +
             ", not '" + std::string(text) + "'";
    return false;
  }
  *out = *value;
  return true;
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& args,
                                     const EnvironmentLookup& environment) {
  ParsedCommandLine parsed;
  ServerOptions& options = parsed.options;
  bool trace_given = false;
  bool pid_file_given = false;
  bool exit_after_given = false;
  bool image_given = false;

  auto fail = [&parsed](std::string error) {
    parsed.action = CommandLineAction::kError;
    parsed.error = std::move(error);
    return parsed;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.action = CommandLineAction::kHelp;
      return parsed;
    }
    if (arg == "--version") {
      parsed.action = CommandLineAction::kVersion;
      return parsed;
    }
    // The client's "sc" selects the normal serving mode, as does nothing.
    if (arg == "sc") continue;
    if (arg == "--no-preview") {
      options.preview = false;
      continue;
    }

    // --name VALUE or --name=VALUE
    std::string_view name = arg;
    std::optional<std::string> value;
    if (const std::size_t equals = arg.find('=');
        arg.starts_with("--") && equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = std::string(arg.substr(equals + 1));
    }
    const bool known = name == "--queue" || name == "--trace" ||
                       name == "--pid-file" || name == "--capacity" ||
                       name == "--block-size" ||
                       name == "--exit-after-renders" || name == "--image";
    if (!known) return fail("unknown argument '" + std::string(arg) + "'");
    if (!value) {
      if (i + 1 >= args.size()) {
        return fail("option " + std::string(name) + " needs a value");
      }
      value = args[++i];
    }

    std::string error;
    if (name == "--queue") {
      if (value->empty()) return fail("the queue name must not be empty");
      options.queue_name = *value;
    } else if (name == "--trace") {
      options.trace_path = *value;
      trace_given = true;
    } else if (name == "--image") {
      if (value->empty()) return fail("the image file name must not be empty");
      options.image_path = *value;
      image_given = true;
    } else if (name == "--pid-file") {
      options.pid_file = *value;
      pid_file_given = true;
    } else if (name == "--capacity") {
      if (!set_count("--capacity", *value, kCapacityRange, &options.capacity,
                     &error)) {
        return fail(error);
      }
    } else if (name == "--block-size") {
      if (!set_count("--block-size", *value, kBlockSizeRange,
                     &options.block_size, &error)) {
        return fail(error);
      }
    } else if (name == "--exit-after-renders") {
      if (!set_count("--exit-after-renders", *value, kRenderCountRange,
                     &options.exit_after_renders, &error)) {
        return fail(error);
      }
      exit_after_given = true;
    }
  }

  if (environment) {
    if (const char* v = environment(kTraceVariable); v && !trace_given) {
      options.trace_path = v;
    }
    if (const char* v = environment(kPidFileVariable); v && !pid_file_given) {
      options.pid_file = v;
    }
    if (const char* v = environment(kImageVariable);
        v && *v != '\0' && !image_given) {
      options.image_path = v;
    }
    if (const char* v = environment(kExitAfterRendersVariable);
        v && *v != '\0' && !exit_after_given) {
      std::string error;
      if (!set_count(kExitAfterRendersVariable, v, kRenderCountRange,
                     &options.exit_after_renders, &error)) {
        return fail(error);
      }
    }
  }
  return parsed;
}

std::string usage_text() {
  return std::string(
             "usage: QVX.exe [sc] [options]\n"
             "\n"
             "Serves the scene queue: creates it, receives the scene commands "
             "that clients\n"
             "send and keeps the scene they describe, logging every command "
             "on standard\n"
             "error. On every render request it draws the scene: into FILE "
             "as a PNG with\n"
             "--image, and as characters in the log. \"sc\" (what the client "
             "passes) and no\n"
             "argument both serve.\n"
             "\n"
             "options:\n"
             "  --queue NAME              queue to serve (default \"") +
         kDefaultQueueName +
         "\")\n"
         "  --trace FILE              write one line per message received "
         "to FILE\n"
         "  --pid-file FILE           write the server's process id to FILE "
         "once serving;\n"
         "                            removed again on a clean stop\n"
         "  --capacity N              queue blocks, 64 to 1048576 (default " +
         std::to_string(kDefaultServerCapacity) +
         ")\n"
         "  --block-size N            bytes per block, rounded up to a "
         "multiple of 128\n"
         "                            (default " +
         std::to_string(kDefaultServerBlockSize) +
         ")\n"
         "  --exit-after-renders N    stop cleanly after the Nth render "
         "request\n"
         "  --image FILE              on every render, write the scene as a "
         "640x480 PNG to\n"
         "                            FILE (through FILE.tmp and a rename)\n"
         "  --no-preview              leave the character picture out of "
         "the log\n"
         "  --help, --version\n"
         "\n"
         "environment (used when the option is not given; the client starts "
         "the server\n"
         "as \"QVX.exe sc\" and passes its environment on):\n"
         "  " + kTraceVariable + ", " + kPidFileVariable + ", " +
         kImageVariable + ",\n  " + kExitAfterRendersVariable +
         "\n"
         "\n"
         "Stops cleanly on Ctrl-C (SIGINT) or SIGTERM. Exit status: 0 after "
         "a clean stop,\n"
         "1 when the trace or pid file cannot be written, 2 for a usage "
         "error, otherwise\n"
         "the queue's result code when the queue cannot be created (10: "
         "another server\n"
         "serves the name).\n";
}

std::string version_text() {
  return std::string("QVX.exe render server ") + QVX_SERVER_VERSION + "\n";
}
