// e2e_test.cpp: the demonstration as a user runs it, with the real render
// server and the real demo program as separate processes on the fixed
// queue "QVX Connection" (CTest runs these tests one at a time under the
// qvx_connection lock).

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_process.h"
#include "tests/e2e_support.h"
#include "tests/support/test_support.h"
#include "xqueue/xqueue.h"

// An independent reader of the server's picture.
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace e2e {
namespace {

constexpr char kQueueName[] = "QVX Connection";
constexpr char kConnectedOutput[] =
    "Open returned 0\nQueue 'QVX Connection' opened ok";

bool queue_is_served() {
  XQueue probe;
  const bool opened = probe.open(kQueueName) == XQueueResult::Ok;
  probe.close();
  return opened;
}

// The nine commands of the demonstration, in order, as the server saw them.
void expect_demo_commands(const std::vector<TraceLine>& trace) {
  struct Expected {
    const char* command;
    const char* length;
  };
  const Expected kCommands[] = {
      {"clearAll", "184"}, {"new", "184"},       {"write", "1992"},
      {"new", "184"},      {"write", "1992"},    {"new", "184"},
      {"write", "1992"},   {"setCamera", "272"}, {"render", "184"},
  };
  struct Polyline {
    const char* id;
    float scalar_c;
    const char* option_b;
    const char* option_a;
    const char* colour;
  };
  const Polyline kPolylines[] = {
      {"1", 0.02f, "1", "1", "10,10,10"},
      {"2", 0.07f, "2", "4", "100,100,10"},
      {"3", 0.02f, "1", "2", "0,40,40"},
  };

  ASSERT_EQ(trace.size(), std::size(kCommands));
  const unsigned long first_sequence =
      std::stoul(trace[0]["sequence"]);
  for (std::size_t i = 0; i < trace.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(trace[i].command, kCommands[i].command);
    EXPECT_EQ(trace[i]["length"], kCommands[i].length);
    EXPECT_EQ(trace[i]["result"], "ok");
    EXPECT_EQ(std::stoul(trace[i]["sequence"]), first_sequence + i);
  }

  for (std::size_t p = 0; p < 3; ++p) {
    const Polyline& expected = kPolylines[p];
    SCOPED_TRACE(std::string("polyline ") + expected.id);
    const TraceLine& created = trace[1 + 2 * p];
    const TraceLine& written = trace[2 + 2 * p];
    EXPECT_EQ(created["id"], expected.id);
    EXPECT_EQ(created["kind"], "4");
    EXPECT_EQ(created["colour"], expected.colour);
    EXPECT_EQ(written["id"], expected.id);
    EXPECT_EQ(written["point_count"], "64");
    EXPECT_EQ(written["points"], "64");
    EXPECT_EQ(written["option_a"], expected.option_a);
    EXPECT_EQ(written["option_b"], expected.option_b);
    // The trace writes floats so that they read back bit for bit.
    EXPECT_EQ(std::strtof(written["scalar_c"].c_str(), nullptr),
              expected.scalar_c);
    EXPECT_EQ(parse_floats(written["first"]),
              (std::vector<float>{0.0f, 10.0f, 0.0f}));
    const std::vector<float> last = parse_floats(written["last"]);
    ASSERT_EQ(last.size(), 3u);
    EXPECT_EQ(last[2], 2.52f);
  }

  const TraceLine& camera = trace[7];
  EXPECT_EQ(camera["eye"], "0,0,60");
  EXPECT_EQ(camera["target"], "0,0,0");
  EXPECT_EQ(camera["near"], "55");
  EXPECT_EQ(camera["far"], "64");
  const TraceLine& render = trace[8];
  EXPECT_EQ(render["objects"], "3");
  EXPECT_EQ(render["points"], "192");
  EXPECT_EQ(render["eye"], "0,0,60");
}

// Whether the pixel at (x, y) or one within two pixels of it is within
// `tolerance` of the colour in each channel.
bool shows_near(const stbi_uc* pixels, int width, int height, double x,
                double y, const int (&colour)[3], int tolerance) {
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      const int px = static_cast<int>(x) + dx;
      const int py = static_cast<int>(y) + dy;
      if (px < 0 || py < 0 || px >= width || py >= height) continue;
      const stbi_uc* p =
          pixels + 3 * (static_cast<std::size_t>(py) * static_cast<std::size_t>(width) +
                        static_cast<std::size_t>(px));
      bool close = true;
      for (int c = 0; c < 3; ++c) close = close && std::abs(p[c] - colour[c]) <= tolerance;
      if (close) return true;
    }
  }
  return false;
}

// The picture of the demonstration: a 1280x960 PNG in which the camera puts
// the helix on a ring about the middle, with its three renderings where
// the points are: the markers of polyline 3 (6 cos s, at the top of its
// colour map at the first point), the yellow arrows of polyline 2 (along
// (0, 12, 0) at the first point: up the picture) and the line of
// polyline 1 (10 sin s, at the bottom of its map there). docs/server.md
// gives the colours.
void expect_demo_picture(const std::string& path) {
  const std::string png = read_file(path);
  const std::string signature("\x89PNG\r\n\x1a\n", 8);
  ASSERT_EQ(png.compare(0, signature.size(), signature), 0)
      << path << " does not start with the PNG signature";
  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(
      reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()),
      &width, &height, &channels, 3);
  ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 960);
  // 25 degrees from top to bottom: 480 / tan(12.5 degrees) pixels per unit
  // of offset over depth.
  const double focal = 480.0 / std::tan(12.5 * 3.14159265358979323846 / 180.0);
  auto x_of = [&](int i) {
    return 640.0 + focal * 10.0 * std::sin(i / 10.0) / (60.0 - 0.04 * i);
  };
  auto y_of = [&](int i) {
    return 480.0 - focal * 10.0 * std::cos(i / 10.0) / (60.0 - 0.04 * i);
  };
  const int kMapHigh[3] = {180, 4, 38};
  const int kMapLow[3] = {59, 76, 192};
  const int kYellow[3] = {255, 255, 26};
  const int kBackground[3] = {38, 41, 48};
  EXPECT_TRUE(shows_near(pixels, width, height, x_of(0), y_of(0), kMapHigh, 24))
      << "no marker at the first point";
  EXPECT_TRUE(shows_near(pixels, width, height, x_of(0), y_of(0) - 20, kYellow, 40))
      << "no arrow from the first point";
  EXPECT_TRUE(shows_near(pixels, width, height, (x_of(0) + x_of(1)) / 2,
                         (y_of(0) + y_of(1)) / 2, kMapLow, 24))
      << "no line between the first points";
  EXPECT_TRUE(shows_near(pixels, width, height, 640, 480, kBackground, 0))
      << "the middle of the ring is not background";
  stbi_image_free(pixels);
}

class e2e_demo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(server_program()))
        << server_program() << " is missing: build the qvx_server target";
    ASSERT_TRUE(std::filesystem::exists(demo_program()))
        << demo_program() << " is missing: build the demo target";
    ASSERT_FALSE(queue_is_served())
        << "a server already serves '" << kQueueName
        << "'; stop it before running these tests";
  }
};

TEST_F(e2e_demo, DrawsTheSceneInARunningServer) {
  ScratchFolder folder;
  const std::string trace = folder.file("trace.txt");
  const std::string picture = folder.file("scene.png");
  ServerProcess server(folder, "server");
  std::string why;
  // The render limit stops the server through its own protocol, the one
  // clean stop that works the same on every system.
  ASSERT_TRUE(server.start({"sc", "--trace", trace, "--image", picture,
                            "--exit-after-renders", "1", "--headless"},
                           &why))
      << why;
  ASSERT_TRUE(queue_is_served());

  const ProgramRun demo = run_program(demo_program(), {}, folder, "demo");
  EXPECT_EQ(demo.exit_code, 0) << demo.err;
  EXPECT_EQ(demo.out, console_text(kConnectedOutput));

  EXPECT_TRUE(test_support::eventually(
      [&] { return read_lines(trace).size() >= 9; }, kRunBoundMs))
      << read_file(trace);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
  expect_demo_commands(read_trace(trace));

  EXPECT_EQ(server.out(),
            console_text("QVX server ready on queue 'QVX Connection'\n"));
  EXPECT_NE(server.err().find("stopped (after 1 render): 9 messages "
                              "received, 9 applied, 0 skipped"),
            std::string::npos)
      << server.err();
  // The render drew: the preview in the log, the picture in its file.
  EXPECT_NE(server.err().find(
                console_text("QVX: preview, 64 x 24 characters: '#' id 1, "
                             "'*' id 2, 'o' id 3\n")),
            std::string::npos)
      << server.err();
  EXPECT_NE(server.err().find("image of render 1 written to '" + picture),
            std::string::npos)
      << server.err();
  expect_demo_picture(picture);
  EXPECT_FALSE(std::filesystem::exists(picture + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(server.pid_file()));
  EXPECT_FALSE(queue_is_served());
}

// The server the demo launches is found through the variables it honours:
// it writes its pid where QVX_SERVER_PIDFILE says, its picture where
// QVX_SERVER_IMAGE says, and stops after the first render. Whatever
// happens, the guard ends it.
class LaunchedServerGuard {
 public:
  LaunchedServerGuard(const std::string& pid_file, const std::string& trace,
                      const std::string& picture)
      : pid_file_(pid_file) {
    set_environment("QVX_SERVER_PIDFILE", pid_file);
    set_environment("QVX_SERVER_TRACE", trace);
    set_environment("QVX_SERVER_IMAGE", picture);
    set_environment("QVX_SERVER_EXIT_AFTER_RENDERS", "1");
    // The picture only, even where a display is there.
    set_environment("QVX_SERVER_HEADLESS", "1");
  }
  ~LaunchedServerGuard() {
    unset_environment("QVX_SERVER_PIDFILE");
    unset_environment("QVX_SERVER_TRACE");
    unset_environment("QVX_SERVER_IMAGE");
    unset_environment("QVX_SERVER_EXIT_AFTER_RENDERS");
    unset_environment("QVX_SERVER_HEADLESS");
    // A server that was launched but not yet seen may still be starting.
    const std::uint32_t pid = pid_ != 0 ? pid_ : wait_for_pid();
    if (pid != 0 && is_running(pid)) {
      EXPECT_TRUE(kill_by_id(pid)) << "the launched server " << pid
                                   << " would not end";
    }
  }
  LaunchedServerGuard(const LaunchedServerGuard&) = delete;
  LaunchedServerGuard& operator=(const LaunchedServerGuard&) = delete;

  // The launched server's pid once its pid file appeared; 0 past the bound.
  std::uint32_t wait_for_pid() {
    test_support::eventually(
        [this] { return (pid_ = read_pid_file(pid_file_)) != 0; },
        kStartBoundMs);
    return pid_;
  }

 private:
  std::string pid_file_;
  std::uint32_t pid_ = 0;
};

TEST_F(e2e_demo, StartsTheServerWhenNoneRunsAndDrawsOnTheNextRun) {
  ScratchFolder folder;
  const std::string pid_file = folder.file("launched.pid");
  const std::string trace = folder.file("launched-trace.txt");
  const std::string picture = folder.file("launched-scene.png");
  LaunchedServerGuard guard(pid_file, trace, picture);

  const ProgramRun first = run_program(demo_program(), {}, folder, "first");
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out.rfind("Open returned ", 0), 0u) << first.out;
  EXPECT_EQ(first.out.rfind(console_text(kConnectedOutput), 0),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("Cannot open queue, attempting to start server"),
            std::string::npos)
      << first.out;

  const std::uint32_t pid = guard.wait_for_pid();
  ASSERT_NE(pid, 0u) << "the demo did not start a server that wrote "
                     << pid_file;
  EXPECT_TRUE(is_running(pid));
  ASSERT_TRUE(queue_is_served());

  const ProgramRun second = run_program(demo_program(), {}, folder, "second");
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, console_text(kConnectedOutput));

  EXPECT_TRUE(test_support::eventually(
      [&] { return read_lines(trace).size() >= 9; }, kRunBoundMs))
      << read_file(trace);
  // After the render it stops cleanly and removes its pid file.
  EXPECT_TRUE(test_support::eventually(
      [&] { return !std::filesystem::exists(pid_file); }, kRunBoundMs));
  EXPECT_TRUE(test_support::eventually([&] { return !is_running(pid); },
                                       kRunBoundMs));
  expect_demo_commands(read_trace(trace));
  expect_demo_picture(picture);
}

// A writer that died holding the write mutex: the demo's first send is the
// one to find it abandoned, repairs the queue, and still stores its command.
QVX_CHILD(lock_the_queue_and_die) {
  XQueue queue;
  if (queue.open(kQueueName) != XQueueResult::Ok) return 2;
  if (queue.lock(10000) != XQueueResult::Ok) return 3;
  std::_Exit(0);
}

TEST_F(e2e_demo, SendsEveryCommandAfterAWriterDiedHoldingTheMutex) {
  ScratchFolder folder;
  const std::string trace = folder.file("trace.txt");
  ServerProcess server(folder, "server");
  std::string why;
  ASSERT_TRUE(server.start({"sc", "--trace", trace, "--exit-after-renders", "1",
                            "--headless"},
                           &why))
      << why;
  platform::ChildHandle writer;
  ASSERT_EQ(test_support::spawn_child("lock_the_queue_and_die", {}, &writer),
            platform::Status::kOk);
  ASSERT_EQ(test_support::wait_child(writer, kRunBoundMs), 0);

  const ProgramRun demo = run_program(demo_program(), {}, folder, "demo");
  EXPECT_EQ(demo.exit_code, 0) << demo.err;
  EXPECT_EQ(demo.out, console_text(kConnectedOutput));
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
  const std::vector<TraceLine> lines = read_trace(trace);
  ASSERT_EQ(lines.size(), 9u) << read_file(trace);
  EXPECT_EQ(lines[0].command, "clearAll");
  expect_demo_commands(lines);
}

// An environment variable set for one test and given back after it.
class EnvironmentSetting {
 public:
  EnvironmentSetting(const char* name, const std::string* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value != nullptr) {
      set_environment(name_, *value);
    } else {
      unset_environment(name_);
    }
  }
  ~EnvironmentSetting() {
    if (had_) {
      set_environment(name_, old_);
    } else {
      unset_environment(name_);
    }
  }
  EnvironmentSetting(const EnvironmentSetting&) = delete;
  EnvironmentSetting& operator=(const EnvironmentSetting&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

TEST_F(e2e_demo, OnAPipeItEndsWhenItDoesWhileTheServerItStartedRuns) {
  ScratchFolder folder;
  const std::string pid_file = folder.file("launched.pid");
  const std::string trace = folder.file("launched-trace.txt");
  const std::string picture = folder.file("launched-scene.png");
  // The user's temporary folder, where the started server writes its log,
  // is the scratch folder.
  const std::string temporary = std::filesystem::path(trace).parent_path().string();
  const EnvironmentSetting runtime_dir("XDG_RUNTIME_DIR", nullptr);
  const EnvironmentSetting tmpdir("TMPDIR", &temporary);
  const EnvironmentSetting tmp("TMP", &temporary);
  const EnvironmentSetting temp("TEMP", &temporary);
  LaunchedServerGuard guard(pid_file, trace, picture);

  const PipedRun run = run_on_pipe(demo_program().string(), "", kRunBoundMs);
  EXPECT_TRUE(run.pipe_ended) << "the demo's pipe stayed open: " << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("Cannot open queue, attempting to start server"),
            std::string::npos)
      << run.output;
  const std::uint32_t pid = guard.wait_for_pid();
  ASSERT_NE(pid, 0u) << "the demo did not start a server";
  // It still runs (it stops after a render, and none came): the pipe ended
  // without waiting for it.
  EXPECT_TRUE(is_running(pid));
  const std::string log = folder.file("QVX-server.log");
  EXPECT_TRUE(test_support::eventually(
      [&] { return read_file(log).find(kReadyLinePrefix) != std::string::npos; },
      kStartBoundMs))
      << "no readiness line in the server's log '" << log << "': " << read_file(log);
  EXPECT_EQ(run.output.find(kReadyLinePrefix), std::string::npos) << run.output;
}

}  // namespace
}  // namespace e2e
