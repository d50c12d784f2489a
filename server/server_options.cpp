// server_options.cpp: the command line (through CLI11) and its variables.
//
// CLI11 takes the syntax: option names, "--name VALUE" and "--name=VALUE",
// the positional "sc", --help. Every value is taken as text and checked
// here, so that the messages name the option, the range and the text given.

#include "server/server_options.h"

#include <charconv>
#include <optional>
#include <string_view>

#include <CLI/CLI.hpp>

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
constexpr Range kImageSideRange{1, kMaxImageSide};
constexpr Range kThreadIdRange{1, 0xFFFFFFFFu};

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

// "WxH", each side 1 ... kMaxImageSide.
bool set_size(std::string_view text, ServerOptions* options,
              std::string* error) {
  const std::size_t x = text.find('x');
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string ignored;
  if (x == std::string_view::npos ||
      !set_count("", text.substr(0, x), kImageSideRange, &width, &ignored) ||
      !set_count("", text.substr(x + 1), kImageSideRange, &height, &ignored)) {
    *error = "--size must be WIDTHxHEIGHT, each from 1 to " +
             std::to_string(kMaxImageSide) + ", not '" + std::string(text) +
             "'";
    return false;
  }
  options->image_width = static_cast<int>(width);
  options->image_height = static_cast<int>(height);
  return true;
}

// Whether the variable is set to something other than "" and "0".
bool variable_on(const char* value) {
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

// The option's name out of CLI11's "--queue: 1 required TEXT missing".
std::string option_in(const std::string& message) {
  const std::size_t colon = message.find(':');
  return colon == std::string::npos ? message : message.substr(0, colon);
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& args,
                                     const EnvironmentLookup& environment) {
  ParsedCommandLine parsed;
  ServerOptions& options = parsed.options;
  auto fail = [&parsed](std::string error) {
    parsed.action = CommandLineAction::kError;
    parsed.error = std::move(error);
    return parsed;
  };

  // Help and version win over anything that follows them, mistakes too.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      parsed.action = CommandLineAction::kHelp;
      return parsed;
    }
    if (arg == "--version") {
      parsed.action = CommandLineAction::kVersion;
      return parsed;
    }
    // CLI11 would read "--no-preview=0" as a flag turned off; a switch
    // takes no value here.
    if ((arg.starts_with("--no-preview=") || arg.starts_with("--headless=") ||
         arg.starts_with("--log-frames="))) {
      return fail("unknown argument '" + arg + "'");
    }
  }

  CLI::App app;
  app.set_help_flag();
  app.allow_extras();
  std::string queue, trace, pid_file, capacity, block_size, exit_after, image,
      size, end_with;
  bool no_preview = false;
  CLI::Option* queue_option = app.add_option("--queue", queue);
  CLI::Option* trace_option = app.add_option("--trace", trace);
  CLI::Option* pid_option = app.add_option("--pid-file", pid_file);
  CLI::Option* capacity_option = app.add_option("--capacity", capacity);
  CLI::Option* block_option = app.add_option("--block-size", block_size);
  CLI::Option* exit_option = app.add_option("--exit-after-renders", exit_after);
  CLI::Option* image_option = app.add_option("--image", image);
  CLI::Option* size_option = app.add_option("--size", size);
  CLI::Option* end_option = app.add_option("--end-with-thread", end_with);
  app.add_flag("--no-preview", no_preview);
  CLI::Option* headless_option = app.add_flag("--headless", options.headless);
  app.add_flag("--log-frames", options.log_frames);

  // CLI11 takes the arguments last first. It reads "--name=" as a name
  // without its value; here it is an empty value, which the checks below
  // judge as any other.
  std::vector<std::string> reversed;
  for (auto arg = args.rbegin(); arg != args.rend(); ++arg) {
    if (arg->starts_with("--") && arg->size() > 3 && arg->back() == '=') {
      reversed.push_back("");
      reversed.push_back(arg->substr(0, arg->size() - 1));
    } else {
      reversed.push_back(*arg);
    }
  }
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& e) {
    return fail("option " + option_in(e.what()) + " needs a value");
  } catch (const CLI::ParseError& e) {
    return fail(e.what());
  }
  // The client's "sc" selects the normal serving mode, as does nothing.
  for (const std::string& extra : app.remaining()) {
    if (extra != "sc") return fail("unknown argument '" + extra + "'");
  }

  std::string error;
  if (queue_option->count() != 0) {
    if (queue.empty()) return fail("the queue name must not be empty");
    options.queue_name = queue;
  }
  if (trace_option->count() != 0) options.trace_path = trace;
  if (pid_option->count() != 0) options.pid_file = pid_file;
  if (image_option->count() != 0) {
    if (image.empty()) return fail("the image file name must not be empty");
    options.image_path = image;
  }
  if (capacity_option->count() != 0 &&
      !set_count("--capacity", capacity, kCapacityRange, &options.capacity,
                 &error)) {
    return fail(error);
  }
  if (block_option->count() != 0 &&
      !set_count("--block-size", block_size, kBlockSizeRange,
                 &options.block_size, &error)) {
    return fail(error);
  }
  if (exit_option->count() != 0 &&
      !set_count("--exit-after-renders", exit_after, kRenderCountRange,
                 &options.exit_after_renders, &error)) {
    return fail(error);
  }
  if (size_option->count() != 0 && !set_size(size, &options, &error)) {
    return fail(error);
  }
  if (end_option->count() != 0 &&
      !set_count("--end-with-thread", end_with, kThreadIdRange, &options.end_with_thread,
                 &error)) {
    return fail(error);
  }
  options.preview = !no_preview;

  if (environment) {
    if (const char* v = environment(kTraceVariable);
        v && trace_option->count() == 0) {
      options.trace_path = v;
    }
    if (const char* v = environment(kPidFileVariable);
        v && pid_option->count() == 0) {
      options.pid_file = v;
    }
    if (const char* v = environment(kImageVariable);
        v && *v != '\0' && image_option->count() == 0) {
      options.image_path = v;
    }
    if (const char* v = environment(kExitAfterRendersVariable);
        v && *v != '\0' && exit_option->count() == 0) {
      if (!set_count(kExitAfterRendersVariable, v, kRenderCountRange,
                     &options.exit_after_renders, &error)) {
        return fail(error);
      }
    }
    if (headless_option->count() == 0 &&
        variable_on(environment(kHeadlessVariable))) {
      options.headless = true;
    }
    if (const char* v = environment(kEndWithThreadVariable);
        v && *v != '\0' && end_option->count() == 0) {
      if (!set_count(kEndWithThreadVariable, v, kThreadIdRange, &options.end_with_thread,
                     &error)) {
        return fail(error);
      }
    }
  }
  if (!options.image_path.empty()) {
    options.image = PictureName::parse(options.image_path, &error);
    if (!options.image) return fail(error);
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
             "error. It shows the scene in a window where a display is there "
             "and draws it on\n"
             "every render request: into FILE as a PNG with --image, and as "
             "characters in\n"
             "the log. \"sc\" (what the client passes) and no argument both "
             "serve.\n"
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
         "PNG to FILE\n"
         "                            (through FILE.tmp and a rename); a "
         "pattern such as\n"
         "                            'frames/%05d.png' writes every "
         "render to a file of its own\n"
         "  --size WxH                the picture's size (default " +
         std::to_string(kDefaultImageWidth) + "x" +
         std::to_string(kDefaultImageHeight) +
         ")\n"
         "  --headless                open no window, even where a display "
         "is there\n"
         "  --no-preview              leave the character picture out of "
         "the log\n"
         "  --log-frames              log each frame the window draws: its "
         "number, time,\n"
         "                            points drawn, full or light\n"
         "  --end-with-thread ID      stop cleanly once the thread ID has "
         "ended (test suites\n"
         "                            give their main thread)\n"
         "  --help, --version\n"
         "\n"
         "environment (used when the option is not given; the client starts "
         "the server\n"
         "as \"QVX.exe sc\" and passes its environment on):\n"
         "  " + kTraceVariable + ", " + kPidFileVariable + ", " +
         kImageVariable + ",\n  " + kExitAfterRendersVariable + ", " +
         kHeadlessVariable + " (1: --headless),\n  " + kEndWithThreadVariable +
         "\n"
         "\n"
         "In the window: left drag turns the view around the target, the "
         "wheel zooms,\n"
         "right or middle drag pans; R gives the client's camera back, F "
         "frames the\n"
         "whole scene, S saves a PNG in the working folder, G switches the "
         "ground grid,\n"
         "D the depth cue; Esc or closing the window stops the server.\n"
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
