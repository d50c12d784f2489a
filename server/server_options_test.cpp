// server_options_test.cpp: the command line and its environment variables.

#include "server/server_options.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Environment = std::map<std::string, std::string>;

ParsedCommandLine parse(const std::vector<std::string>& args,
                        const Environment& environment = {}) {
  return parse_command_line(args, [&environment](const char* name) -> const char* {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
}

TEST(server_options, ServingCommandLines) {
  struct Row {
    std::vector<std::string> args;
    Environment environment;
    ServerOptions expected;
  };
  const ServerOptions defaults;
  auto with = [&defaults](auto change) {
    ServerOptions options = defaults;
    change(&options);
    return options;
  };
  const std::vector<Row> rows = {
      {{}, {}, defaults},
      {{"sc"}, {}, defaults},
      {{"--queue", "Other Q"}, {},
       with([](ServerOptions* o) { o->queue_name = "Other Q"; })},
      {{"sc", "--queue=Q=2"}, {},
       with([](ServerOptions* o) { o->queue_name = "Q=2"; })},
      {{"--trace", "t.txt", "--pid-file", "p"}, {},
       with([](ServerOptions* o) {
         o->trace_path = "t.txt";
         o->pid_file = "p";
       })},
      {{"--capacity", "64", "--block-size=256", "--exit-after-renders", "3"},
       {},
       with([](ServerOptions* o) {
         o->capacity = 64;
         o->block_size = 256;
         o->exit_after_renders = 3;
       })},
      // The variables stand in for options the fixed "sc" line cannot pass.
      {{"sc"},
       {{kTraceVariable, "env-trace"},
        {kPidFileVariable, "env-pid"},
        {kExitAfterRendersVariable, "1"}},
       with([](ServerOptions* o) {
         o->trace_path = "env-trace";
         o->pid_file = "env-pid";
         o->exit_after_renders = 1;
       })},
      // An option beats its variable; an empty count variable is unset.
      {{"--trace", "opt-trace", "--exit-after-renders", "0"},
       {{kTraceVariable, "env-trace"}, {kExitAfterRendersVariable, "5"}},
       with([](ServerOptions* o) { o->trace_path = "opt-trace"; })},
      {{}, {{kExitAfterRendersVariable, ""}}, defaults},
      {{"--image", "scene.png", "--no-preview"}, {},
       with([](ServerOptions* o) {
         o->image_path = "scene.png";
         o->preview = false;
       })},
      {{"sc"}, {{kImageVariable, "env.png"}},
       with([](ServerOptions* o) { o->image_path = "env.png"; })},
      {{"--image=opt.png"}, {{kImageVariable, "env.png"}},
       with([](ServerOptions* o) { o->image_path = "opt.png"; })},
      {{}, {{kImageVariable, ""}}, defaults},
      {{"--image", "frames/%05d.png"}, {},
       with([](ServerOptions* o) { o->image_path = "frames/%05d.png"; })},
      {{"--size", "640x480", "--headless"}, {},
       with([](ServerOptions* o) {
         o->image_width = 640;
         o->image_height = 480;
         o->headless = true;
       })},
      {{"--size=1x4096", "--trace="}, {},
       with([](ServerOptions* o) {
         o->image_width = 1;
         o->image_height = 4096;
       })},
      {{"sc"}, {{kHeadlessVariable, "1"}},
       with([](ServerOptions* o) { o->headless = true; })},
      {{"sc"}, {{kHeadlessVariable, "0"}}, defaults},
      {{"sc"}, {{kHeadlessVariable, ""}}, defaults},
      {{"--log-frames"}, {},
       with([](ServerOptions* o) { o->log_frames = true; })},
  };
  for (const Row& row : rows) {
    std::string line;
    for (const std::string& arg : row.args) line += arg + " ";
    SCOPED_TRACE(line);
    const ParsedCommandLine parsed = parse(row.args, row.environment);
    ASSERT_EQ(parsed.action, CommandLineAction::kServe) << parsed.error;
    EXPECT_EQ(parsed.options.queue_name, row.expected.queue_name);
    EXPECT_EQ(parsed.options.trace_path, row.expected.trace_path);
    EXPECT_EQ(parsed.options.pid_file, row.expected.pid_file);
    EXPECT_EQ(parsed.options.capacity, row.expected.capacity);
    EXPECT_EQ(parsed.options.block_size, row.expected.block_size);
    EXPECT_EQ(parsed.options.exit_after_renders,
              row.expected.exit_after_renders);
    EXPECT_EQ(parsed.options.image_path, row.expected.image_path);
    // The picture's name is read with its path, and only then.
    EXPECT_EQ(parsed.options.image.has_value(), !row.expected.image_path.empty());
    EXPECT_EQ(parsed.options.preview, row.expected.preview);
    EXPECT_EQ(parsed.options.image_width, row.expected.image_width);
    EXPECT_EQ(parsed.options.image_height, row.expected.image_height);
    EXPECT_EQ(parsed.options.headless, row.expected.headless);
    EXPECT_EQ(parsed.options.log_frames, row.expected.log_frames);
  }
}

TEST(server_options, HelpAndVersionWinOverEverythingAfterThem) {
  EXPECT_EQ(parse({"--help"}).action, CommandLineAction::kHelp);
  EXPECT_EQ(parse({"sc", "-h", "--bogus"}).action, CommandLineAction::kHelp);
  EXPECT_EQ(parse({"--version"}).action, CommandLineAction::kVersion);
  EXPECT_NE(usage_text().find("--trace FILE"), std::string::npos);
  EXPECT_NE(version_text().find("QVX.exe"), std::string::npos);
}

TEST(server_options, MistakesAreReportedWithTheirCause) {
  struct Row {
    std::vector<std::string> args;
    Environment environment;
    const char* error_part;
  };
  const std::vector<Row> rows = {
      {{"serve"}, {}, "unknown argument 'serve'"},
      {{"--queue"}, {}, "--queue needs a value"},
      {{"--queue="}, {}, "must not be empty"},
      {{"--image"}, {}, "--image needs a value"},
      {{"--image="}, {}, "must not be empty"},
      {{"--no-preview=1"}, {}, "unknown argument '--no-preview=1'"},
      {{"--capacity", "63"}, {}, "--capacity must be a whole number from 64"},
      {{"--capacity", "1048577"}, {}, "--capacity"},
      {{"--capacity", "12x"}, {}, "not '12x'"},
      {{"--capacity", "-5"}, {}, "--capacity"},
      {{"--block-size", "0"}, {}, "--block-size"},
      {{"--exit-after-renders", "4294967296"}, {}, "--exit-after-renders"},
      {{}, {{kExitAfterRendersVariable, "two"}}, kExitAfterRendersVariable},
      {{"--size", "640"}, {}, "--size must be WIDTHxHEIGHT"},
      {{"--size", "0x480"}, {}, "not '0x480'"},
      {{"--size", "640x4097"}, {}, "--size"},
      {{"--size", "640x480x2"}, {}, "--size"},
      {{"--size"}, {}, "--size needs a value"},
      {{"--headless=1"}, {}, "unknown argument '--headless=1'"},
      {{"--log-frames=0"}, {}, "unknown argument '--log-frames=0'"},
      {{"sc", "--bogus"}, {}, "unknown argument '--bogus'"},
      // A numbered picture's pattern, from the option or its variable.
      {{"--image", "frames/%s.png"}, {}, "'%s', which is not an integer conversion"},
      {{}, {{kImageVariable, "%d-%d.png"}}, "has a second conversion at '%d.png'"},
  };
  for (const Row& row : rows) {
    const ParsedCommandLine parsed = parse(row.args, row.environment);
    EXPECT_EQ(parsed.action, CommandLineAction::kError);
    EXPECT_NE(parsed.error.find(row.error_part), std::string::npos)
        << parsed.error;
  }
}

}  // namespace
