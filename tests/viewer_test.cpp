// viewer_test.cpp: qvx::Viewer against the real render server, a separate
// process on a queue of its own name, read back through the server's
// trace: what each call sends, what its checks refuse (and that nothing is
// sent then), connect() with and without a server, a server that stops,
// and a full queue that the viewer waits on or gives up on with a sentence.

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scene_wire/owned_records.h"
#include "scene_wire/scene_records.h"
#include "tests/e2e_process.h"
#include "tests/e2e_support.h"
#include "tests/support/test_support.h"
#include "viewer/viewer.h"
#include "xqueue/xqueue.h"

namespace e2e {
namespace {

const bool kServersHeadless = set_environment("QVX_SERVER_HEADLESS", "1");
constexpr std::size_t kMaxScenePointsForTest = std::size_t{1} << 22;

using test_support::eventually;

std::vector<std::array<float, 3>> ring(std::size_t n, float radius = 10.0f) {
  std::vector<std::array<float, 3>> points(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float s = 6.2831853f * static_cast<float>(i) / static_cast<float>(n);
    points[i] = {radius * std::cos(s), radius * std::sin(s), 0.01f * static_cast<float>(i)};
  }
  return points;
}

// A server on a fresh queue name, its trace, and a viewer connected to it.
struct Served {
  ScratchFolder folder;
  std::string name = test_support::unique_name("QVX viewer");
  std::string trace = folder.file("trace.txt");
  ServerProcess server{folder, "server"};
  qvx::Viewer viewer;

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--queue", name, "--trace", trace, "--no-preview"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string why;
    ASSERT_TRUE(server.start(args, &why)) << why;
    qvx::ConnectOptions options;
    options.queue = name;
    options.start_server = false;
    qvx::Result<qvx::Viewer> connected = qvx::Viewer::connect(options);
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    viewer = std::move(connected.value());
  }
  // The trace once it holds `lines` lines (the server traces as it takes).
  std::vector<TraceLine> traced(std::size_t lines) {
    std::vector<TraceLine> got;
    eventually([&] {
      got = read_trace(trace);
      return got.size() >= lines;
    });
    return got;
  }
};

TEST(Viewer, APolylineGoesAsABuildOfABeginAPointsRecordPer64PointsAndAnEnd) {
  Served s;
  s.start();
  const auto positions = ring(150);
  std::vector<double> scalars(150);
  for (std::size_t i = 0; i < scalars.size(); ++i) scalars[i] = static_cast<double>(i) * 0.5;
  qvx::Style style;
  style.colour = {0.1f, 0.5f, 1.0f};
  style.markers = true;
  style.size = 0.25f;
  const qvx::Result<qvx::ObjectId> id =
      s.viewer.polyline(qvx::Geometry{positions, scalars, {}}, style);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id.value(), 1);
  ASSERT_FALSE(s.viewer.render());
  EXPECT_EQ(s.viewer.messages_sent(), 6u);

  const std::vector<TraceLine> t = s.traced(6);
  ASSERT_EQ(t.size(), 6u);
  char owner[17];
  std::snprintf(owner, sizeof owner, "%016llx",
                static_cast<unsigned long long>(s.viewer.owner_key()));
  EXPECT_EQ(t[0].command, "objBegin");
  EXPECT_EQ(t[0]["owner"], owner);
  EXPECT_EQ(t[0]["build"], "1");
  EXPECT_EQ(t[0]["name"], "#1");
  EXPECT_EQ(t[0]["kind"], "4");
  EXPECT_EQ(t[0]["points"], "150");
  EXPECT_EQ(t[0]["draw"], "3");     // line and markers
  EXPECT_EQ(t[0]["reading"], "1");  // value_1 a scalar
  EXPECT_EQ(t[0]["size"], "0.25");
  EXPECT_EQ(t[0]["colour"], "0.1,0.5,1");
  EXPECT_EQ(t[0]["map"], "0");
  EXPECT_EQ(t[0]["range"], "0");
  const char* firsts[] = {"0", "64", "128"};
  const char* counts[] = {"64", "64", "22"};
  const char* totals[] = {"64", "128", "150"};
  for (int w = 0; w < 3; ++w) {
    const TraceLine& line = t[static_cast<std::size_t>(1 + w)];
    EXPECT_EQ(line.command, "objPoints") << w;
    EXPECT_EQ(line["owner"], owner) << w;
    EXPECT_EQ(line["first"], firsts[w]) << w;
    EXPECT_EQ(line["point_count"], counts[w]) << w;
    EXPECT_EQ(line["points"], totals[w]) << w;
    EXPECT_EQ(line["result"], "ok") << w;
  }
  // Each chunk starts where the one before ended, in order.
  const std::vector<float> first = parse_floats(t[3]["first_at"]);
  const std::vector<float> last = parse_floats(t[3]["last_at"]);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_FLOAT_EQ(first[0], positions[128][0]);
  EXPECT_FLOAT_EQ(first[2], positions[128][2]);
  EXPECT_FLOAT_EQ(last[1], positions[149][1]);
  EXPECT_EQ(t[4].command, "objEnd");
  EXPECT_EQ(t[4]["point_total"], "150");
  EXPECT_EQ(t[4]["result"], "ok");
  EXPECT_EQ(t[5].command, "render");
  EXPECT_EQ(t[5]["points"], "150");
  EXPECT_EQ(t[5]["objects"], "1");
}

struct StyleCase {
  const char* what;
  bool line, markers, arrows, by_scalar, scalars, vectors;
  const char* draw;     // null: refused
  const char* reading;
  const char* refusal;   // a phrase of the refusal's sentence
};

TEST(Viewer, StylesMapOntoTheDrawingFieldsOrAreRefusedWithAReason) {
  const StyleCase cases[] = {
      {"plain line", true, false, false, true, false, false, "1", "0", nullptr},
      {"line by scalar", true, false, false, true, true, false, "1", "1", nullptr},
      {"scalar not shown", true, false, false, false, true, false, "1", "0", nullptr},
      {"markers only", false, true, false, true, true, false, "2", "1", nullptr},
      {"arrows", false, false, true, false, false, true, "4", "2", nullptr},
      {"line, markers, arrows", true, true, true, false, true, true, "7", "2", nullptr},
      {"arrows without vectors", false, false, true, true, false, false, nullptr, nullptr,
       "arrows need a vector per point"},
      {"arrows with scalar colours", true, false, true, true, true, true, nullptr, nullptr,
       "cannot be shown together"},
      {"nothing", false, false, false, true, false, false, nullptr, nullptr, "nothing to draw"},
  };
  Served s;
  s.start();
  const auto positions = ring(10);
  const std::vector<float> scalars(10, 2.0f);
  const auto vectors = ring(10, 1.0f);
  std::size_t lines = 0;
  for (const StyleCase& c : cases) {
    SCOPED_TRACE(c.what);
    qvx::Style style;
    style.line = c.line;
    style.markers = c.markers;
    style.arrows = c.arrows;
    style.colour_by_scalar = c.by_scalar;
    qvx::Geometry g{positions, {}, {}};
    if (c.scalars) g.scalars = scalars;
    if (c.vectors) g.vectors = vectors;
    const std::uint64_t before = s.viewer.messages_sent();
    const qvx::Result<qvx::ObjectId> id = s.viewer.polyline(g, style);
    if (c.draw == nullptr) {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().code(), XQueueResult::BadArgument);
      EXPECT_NE(id.error().message().find(c.refusal), std::string::npos)
          << id.error().message();
      EXPECT_NE(id.error().message().find("nothing was sent"), std::string::npos);
      EXPECT_EQ(s.viewer.messages_sent(), before);
      continue;
    }
    ASSERT_TRUE(id.ok()) << id.error().message();
    lines += 3;
    const std::vector<TraceLine> t = s.traced(lines);
    ASSERT_EQ(t.size(), lines);
    const TraceLine& begin = t[lines - 3];
    EXPECT_EQ(begin["build"], std::to_string(id.value()));
    EXPECT_EQ(begin["draw"], c.draw);
    EXPECT_EQ(begin["reading"], c.reading);
  }
}

TEST(Viewer, APointSetIsAPointObjectWithItsStyle) {
  Served s;
  s.start();
  const auto positions = ring(70);
  const std::vector<float> scalars(70, 1.0f);
  qvx::Style plain;
  plain.colour = {1.0f, 0.0f, 0.0f};
  ASSERT_TRUE(s.viewer.points(positions, plain).ok());
  qvx::Style sized = plain;
  sized.size = 0.5f;
  ASSERT_TRUE(s.viewer.points(qvx::Geometry{positions, scalars, {}}, sized).ok());

  const std::vector<TraceLine> t = s.traced(8);
  ASSERT_EQ(t.size(), 8u);
  EXPECT_EQ(t[0]["kind"], "7");
  EXPECT_EQ(t[0]["colour"], "1,0,0");
  EXPECT_EQ(t[0]["draw"], "2");
  EXPECT_EQ(t[1]["point_count"], "64");
  EXPECT_EQ(t[2]["point_count"], "6");
  EXPECT_EQ(t[2]["points"], "70");
  EXPECT_EQ(t[3].command, "objEnd");
  EXPECT_EQ(t[4]["kind"], "7");
  EXPECT_EQ(t[4]["reading"], "1");
  EXPECT_EQ(t[4]["size"], "0.5");
}

TEST(Viewer, ManyPolylinesInOneCallByOffsets) {
  Served s;
  s.start();
  const auto positions = ring(200);
  const std::vector<std::int64_t> offsets{0, 3, 3, 70, 200};
  const qvx::Result<std::vector<qvx::ObjectId>> ids =
      s.viewer.polylines(qvx::Geometry{positions, {}, {}}, offsets, qvx::Style{});
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  EXPECT_EQ(ids.value(), (std::vector<qvx::ObjectId>{1, 2, 3, 4}));
  // Each a build: begin, its points records, end.
  const std::vector<TraceLine> t = s.traced(14);
  ASSERT_EQ(t.size(), 14u);
  const char* expected[][3] = {
      {"objBegin", "1", ""},  {"objPoints", "1", "3"}, {"objEnd", "1", "3"},
      {"objBegin", "2", ""},  {"objEnd", "2", "0"},    {"objBegin", "3", ""},
      {"objPoints", "3", "64"}, {"objPoints", "3", "67"}, {"objEnd", "3", "67"},
      {"objBegin", "4", ""},  {"objPoints", "4", "64"}, {"objPoints", "4", "128"},
      {"objPoints", "4", "130"}, {"objEnd", "4", "130"}};
  for (std::size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t[i].command, expected[i][0]);
    EXPECT_EQ(t[i]["build"], expected[i][1]);
    EXPECT_EQ(t[i]["result"], "ok");
    if (t[i].command != "objBegin") {
      EXPECT_EQ(t[i]["points"], expected[i][2]);
    }
  }
  // Every points record starts at the point it should: the first point of
  // each polyline, then every 64th after it (-1: a line without points).
  const int starts[] = {-1, 0, -1, -1, -1, -1, 3, 3 + 64, -1, -1, 70, 70 + 64, 70 + 128, -1};
  for (std::size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    ASSERT_EQ(t[i].command == "objPoints", starts[i] >= 0);
    if (starts[i] < 0) continue;
    const std::vector<float> first = parse_floats(t[i]["first_at"]);
    ASSERT_EQ(first.size(), 3u);
    for (std::size_t axis = 0; axis < 3; ++axis) {
      EXPECT_FLOAT_EQ(first[axis], positions[static_cast<std::size_t>(starts[i])][axis])
          << "axis " << axis;
    }
  }

  struct BadOffsets {
    std::vector<std::int64_t> offsets;
    const char* phrase;
  };
  const BadOffsets bad[] = {
      {{}, "offsets is empty"},
      {{1, 200}, "run from 0 to the number of points (200)"},
      {{0, 100}, "not from 0 to 100"},
      {{0, 50, 40, 200}, "decrease at entry 2"},
  };
  const std::uint64_t before = s.viewer.messages_sent();
  for (const BadOffsets& b : bad) {
    const auto refused = s.viewer.polylines(qvx::Geometry{positions, {}, {}}, b.offsets, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), XQueueResult::BadArgument);
    EXPECT_NE(refused.error().message().find(b.phrase), std::string::npos)
        << refused.error().message();
  }
  const std::vector<float> short_scalars(199, 0.0f);
  const auto mismatched =
      s.viewer.polylines(qvx::Geometry{positions, short_scalars, {}}, offsets, {});
  ASSERT_FALSE(mismatched.ok());
  EXPECT_NE(mismatched.error().message().find("199 scalars for 200 points"), std::string::npos);
  EXPECT_EQ(s.viewer.messages_sent(), before);
}

TEST(Viewer, CommandsGoAsTheirRecordsAndBadValuesAreRefused) {
  Served s;
  s.start();
  ASSERT_TRUE(s.viewer.polyline(ring(5), {}).ok());
  ASSERT_FALSE(s.viewer.remove(1));
  ASSERT_FALSE(s.viewer.clear());
  qvx::Camera camera;
  camera.eye = {1, 2, 30};
  camera.target = {1, 2, 0};
  camera.near_distance = 5;
  camera.far_distance = 50;
  camera.up = {0, 1, 0};
  ASSERT_FALSE(s.viewer.camera(camera));
  // Halves in green and blue: each channel rounded, not cut (0x80, not 0x7f).
  ASSERT_FALSE(s.viewer.background({1.0f, 0.5f, 0.5f}));
  ASSERT_FALSE(s.viewer.render());
  const std::vector<TraceLine> t = s.traced(8);
  ASSERT_EQ(t.size(), 8u);
  EXPECT_EQ(t[3].command, "objRemove");
  EXPECT_EQ(t[3]["name"], "#1");
  EXPECT_EQ(t[3]["removed"], "1");
  EXPECT_EQ(t[3]["result"], "ok");
  EXPECT_EQ(t[4].command, "ownerClear");
  EXPECT_EQ(t[5].command, "setCamera");
  EXPECT_EQ(t[5]["eye"], "1,2,30");
  EXPECT_EQ(t[5]["near"], "5");
  EXPECT_EQ(t[5]["far"], "50");
  EXPECT_EQ(t[5]["vec_e"], "0,1,0");
  EXPECT_EQ(t[6].command, "setBackGround");
  EXPECT_EQ(t[6]["values"].substr(0, 6), "ff8080");
  EXPECT_EQ(t[7].command, "render");
  EXPECT_EQ(t[7]["eye"], "1,2,30");

  struct BadCamera {
    qvx::Camera camera;
    const char* phrase;
  };
  const double nan = std::nan("");
  const BadCamera bad[] = {
      {{{0, 0, 1}, {0, 0, 1}, 1, 10, {}}, "the eye is on the target"},
      {{{0, 0, nan}, {0, 0, 0}, 1, 10, {}}, "must be finite"},
      {{{0, 0, 10}, {0, 0, 0}, 0, 10, {}}, "near must be a positive distance"},
      {{{0, 0, 10}, {0, 0, 0}, 5, 5, {}}, "must lie beyond near"},
  };
  const std::uint64_t before = s.viewer.messages_sent();
  for (const BadCamera& b : bad) {
    const qvx::Error e = s.viewer.camera(b.camera);
    EXPECT_EQ(e.code(), XQueueResult::BadArgument) << b.phrase;
    EXPECT_NE(e.message().find(b.phrase), std::string::npos) << e.message();
  }
  EXPECT_EQ(s.viewer.background({1.5f, 0, 0}).code(), XQueueResult::BadArgument);
  qvx::Style red;
  red.colour = {0, -0.1f, 0};
  EXPECT_NE(s.viewer.polyline(ring(3), red).error().message().find("go from 0 to 1"),
            std::string::npos);
  qvx::Style wide;
  wide.size = -1;
  EXPECT_EQ(s.viewer.polyline(ring(3), wide).error().code(), XQueueResult::BadArgument);
  EXPECT_EQ(s.viewer.messages_sent(), before);
}

TEST(Viewer, ConnectSaysWhyNoServerServes) {
  const std::string name = test_support::unique_name("QVX viewer none");
  qvx::ConnectOptions options;
  options.queue = name;
  options.start_server = false;
  options.connect_timeout_ms = 200;
  const std::uint64_t start = platform::monotonic_ms();
  qvx::Result<qvx::Viewer> none = qvx::Viewer::connect(options);
  ASSERT_FALSE(none.ok());
  EXPECT_GE(platform::monotonic_ms() - start, 200u);  // it waited its time-out
  EXPECT_EQ(none.error().code(), XQueueResult::NoServer);
  EXPECT_NE(none.error().message().find("'" + name + "'"), std::string::npos);
  EXPECT_NE(none.error().message().find("none was to be started"), std::string::npos);

  options.start_server = true;
  options.server_path = (program_folder() / "no-such-server.exe").string();
  qvx::Result<qvx::Viewer> missing = qvx::Viewer::connect(options);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), XQueueResult::NoServer);
  EXPECT_NE(missing.error().message().find("could not be started"), std::string::npos)
      << missing.error().message();
  // A bare name that is nowhere: the folders looked in.
  options.server_path = "no-such-server.exe";
  missing = qvx::Viewer::connect(options);
  EXPECT_NE(missing.error().message().find("could not be started: not found in '"),
            std::string::npos)
      << missing.error().message();

  options.queue = "";
  EXPECT_EQ(qvx::Viewer::connect(options).error().code(), XQueueResult::BadArgument);

  // A viewer that never connected, or was closed, sends nothing.
  qvx::Viewer empty;
  EXPECT_EQ(empty.render().code(), XQueueResult::NotOpen);
  EXPECT_EQ(empty.polyline(ring(3), {}).error().code(), XQueueResult::NotOpen);
}

// connect() starts the server on the viewer's queue and returns once it
// serves: the first call after it is delivered. The server stops after its
// render (a clean stop); every call after that fails at once with 11.
TEST(Viewer, ConnectStartsTheServerAndAStoppedServerFailsFast) {
  ScratchFolder folder;
  const std::string pid_file = folder.file("server.pid");
  ASSERT_TRUE(set_environment("QVX_SERVER_PIDFILE", pid_file));
  ASSERT_TRUE(set_environment("QVX_SERVER_EXIT_AFTER_RENDERS", "1"));
  ASSERT_TRUE(set_environment("QVX_SERVER_TRACE", folder.file("trace.txt")));
  qvx::ConnectOptions options;
  options.queue = test_support::unique_name("QVX viewer started");
  options.server_path = server_program().string();
  options.server_log = folder.file("server.log");
  options.connect_timeout_ms = kStartBoundMs;
  qvx::Result<qvx::Viewer> connected = qvx::Viewer::connect(options);
  unset_environment("QVX_SERVER_PIDFILE");
  unset_environment("QVX_SERVER_EXIT_AFTER_RENDERS");
  unset_environment("QVX_SERVER_TRACE");
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  qvx::Viewer& viewer = connected.value();
  // The server writes its pid file just after it starts to serve.
  std::uint32_t pid = 0;
  ASSERT_TRUE(eventually([&] { return (pid = read_pid_file(pid_file)) != 0; }, kStartBoundMs));
  struct KillAtEnd {
    std::uint32_t pid;
    ~KillAtEnd() {
      if (is_running(pid)) kill_by_id(pid);
    }
  } kill_at_end{pid};
  EXPECT_NE(read_file(options.server_log).find("QVX server ready on queue '" + options.queue),
            std::string::npos);

  ASSERT_TRUE(viewer.polyline(ring(100), {}).ok());
  ASSERT_FALSE(viewer.render());
  ASSERT_TRUE(eventually([&] { return !is_running(pid); }, kRunBoundMs))
      << "the server did not stop after its render";
  const std::uint64_t start = platform::monotonic_ms();
  const qvx::Error gone = viewer.clear();
  EXPECT_EQ(gone.code(), XQueueResult::NoServer) << gone.message();
  EXPECT_NE(gone.message().find("no server"), std::string::npos) << gone.message();
  const qvx::Result<qvx::ObjectId> lost = viewer.polyline(ring(100), {});
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().code(), XQueueResult::NoServer);
  EXPECT_NE(lost.error().message().find("0 of its 4 messages went"), std::string::npos)
      << lost.error().message();
  EXPECT_LT(platform::monotonic_ms() - start, 1000u);
  const std::vector<TraceLine> t = read_trace(folder.file("trace.txt"));
  ASSERT_EQ(t.size(), 5u);  // begin, two points records, end, render
  EXPECT_EQ(t[1]["points"], "64");
  EXPECT_EQ(t[2]["points"], "100");
}

// A server killed (SIGKILL, TerminateProcess) under its viewer: a call
// larger than the queue fills the queue that nobody reads any more, and its
// wait for room finds the server dead: NoServer within a second of the
// kill, saying how far the call got, and every call after it at once.
TEST(Viewer, AKilledServerFailsTheCallWithNoServerWithinASecondThenAtOnce) {
  Served s;
  s.start();
  ASSERT_TRUE(s.viewer.polyline(ring(100), {}).ok());
  ASSERT_TRUE(eventually([&] { return read_trace(s.trace).size() == 4; }));
  const std::uint64_t killed = platform::monotonic_ms();
  s.server.stop();
  const qvx::Result<qvx::ObjectId> cut = s.viewer.polyline(ring(64 * 2000), {});
  const std::uint64_t noticed = platform::monotonic_ms();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().code(), XQueueResult::NoServer) << cut.error().message();
  EXPECT_NE(cut.error().message().find("polyline 2 not delivered whole: "), std::string::npos)
      << cut.error().message();
  EXPECT_NE(cut.error().message().find(" of its 2002 messages went"), std::string::npos)
      << cut.error().message();
  EXPECT_LT(noticed - killed, 1000u);

  const qvx::Error render = s.viewer.render();
  const qvx::Result<qvx::ObjectId> next = s.viewer.polyline(ring(10), {});
  const qvx::Result<std::vector<qvx::ObjectId>> batch =
      s.viewer.polylines(qvx::Geometry{ring(10), {}, {}}, std::vector<std::int64_t>{0, 5, 10}, {});
  EXPECT_LT(platform::monotonic_ms() - noticed, 200u);
  EXPECT_EQ(render.code(), XQueueResult::NoServer);
  EXPECT_EQ(next.error().code(), XQueueResult::NoServer);
  EXPECT_NE(next.error().message().find("0 of its 3 messages went"), std::string::npos)
      << next.error().message();
  EXPECT_EQ(batch.error().code(), XQueueResult::NoServer);
  EXPECT_NE(batch.error().message().find("polylines: 0 of 2 delivered whole"), std::string::npos)
      << batch.error().message();
  EXPECT_NE(batch.error().message().find("the other 1 were not sent"), std::string::npos)
      << batch.error().message();
}

// The test's own server endpoint, which receives only when told: a full
// queue that the viewer waits on and then gives up on, saying how far it got.
TEST(Viewer, AFullQueueIsWaitedOnUntilTheDeadlineThenTheCallSaysWhatWentAndWhatDidNot) {
  const std::string name = test_support::unique_name("QVX viewer full");
  XQueue server;
  // 64 blocks of 256 bytes: the "objBegin" takes two, a points record eight.
  ASSERT_EQ(server.create(name.c_str(), 64, 256), XQueueResult::Ok);
  qvx::ConnectOptions options;
  options.queue = name;
  options.start_server = false;
  options.send_timeout_ms = 300;
  qvx::Result<qvx::Viewer> connected = qvx::Viewer::connect(options);
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  const std::uint64_t start = platform::monotonic_ms();
  // With a bound of the test's own: a wait that never gives up fails here
  // (the reader then drains the queue, so that it ends) instead of
  // stalling the run until the watchdog.
  qvx::Result<qvx::ObjectId> stuck = qvx::Error(XQueueResult::Ok, "");
  std::atomic<bool> draining{false};
  std::thread drainer;
  const bool returned = test_support::returns_within(
      10000, [&] { stuck = connected->polyline(ring(64 * 20), {}); },
      [&] {
        draining = true;
        drainer = std::thread([&] {
          std::vector<unsigned char> bytes(4096);
          while (draining) {
            std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
            std::uint32_t sequence = 0;
            if (server.receive(bytes.data(), &length, &sequence, nullptr, 100) !=
                XQueueResult::Ok) {
              server.wait_for_message(10);
            }
          }
        });
      });
  draining = false;
  if (drainer.joinable()) drainer.join();
  const std::uint64_t waited = platform::monotonic_ms() - start;
  ASSERT_TRUE(returned) << "the call waited for room without end";
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().code(), XQueueResult::WaitFailed);
  EXPECT_GE(waited, 300u);
  // The begin and seven points records fill 58 of the 64 blocks; the
  // eighth would need eight.
  EXPECT_NE(stuck.error().message().find("polyline 1 not delivered whole: 8 of its 22 messages "
                                         "went (1280 points)"),
            std::string::npos)
      << stuck.error().message();
  EXPECT_NE(stuck.error().message().find("the server is not taking messages for 300 ms"),
            std::string::npos);
  EXPECT_EQ(connected->messages_sent(), 8u);
  EXPECT_EQ(load(server.header()->messages_sent), 8u);

  // What went is whole: the begin and the first seven chunks, in order.
  std::vector<unsigned char> buffer(4096);
  std::uint32_t received = 0;
  for (;;) {
    std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
    std::uint32_t sequence = 0;
    if (server.receive(buffer.data(), &length, &sequence, nullptr, 1000) != XQueueResult::Ok) {
      break;
    }
    ++received;
    EXPECT_EQ(sequence, received);
    EXPECT_EQ(length, received == 1 ? kObjectBeginBytes : kObjectPointsBytes);
  }
  EXPECT_EQ(received, 8u);

  // A reader that starts taking messages only after several of the
  // viewer's 50 ms waits: the call waits its way through them and delivers
  // every message, in order.
  qvx::ConnectOptions patient = options;
  patient.send_timeout_ms = 10000;
  qvx::Result<qvx::Viewer> second = qvx::Viewer::connect(patient);
  ASSERT_TRUE(second.ok()) << second.error().message();
  std::uint32_t late = 0;
  std::uint32_t last_count = 0;
  std::thread reader([&] {
    platform::sleep_ms(400);
    std::vector<unsigned char> bytes(4096);
    const std::uint64_t give_up = platform::monotonic_ms() + 20000;
    while (late < 42 && platform::monotonic_ms() < give_up) {
      std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
      std::uint32_t sequence = 0;
      if (server.receive(bytes.data(), &length, &sequence, nullptr, 1000) == XQueueResult::Ok) {
        ++late;
        if (length == kObjectPointsBytes) {
          ObjectPointsRecord record{};
          std::memcpy(&record, bytes.data(), sizeof record);
          last_count = record.count;
        }
      } else {
        server.wait_for_message(100);
      }
    }
  });
  const std::uint64_t begun = platform::monotonic_ms();
  const qvx::Result<qvx::ObjectId> waited_through = second->polyline(ring(64 * 39 + 5), {});
  const std::uint64_t took = platform::monotonic_ms() - begun;
  reader.join();
  ASSERT_TRUE(waited_through.ok()) << waited_through.error().message();
  EXPECT_GE(took, 300u);
  EXPECT_EQ(late, 42u);
  EXPECT_EQ(last_count, 5u);
}

TEST(Viewer, BackPressureDeliversAnObjectLargerThanTheQueue) {
  Served s;
  // 64 blocks: about seven points records at a time, against 502 messages.
  s.start({"--capacity", "64", "--block-size", "256"});
  const auto positions = ring(64 * 500);
  const qvx::Result<qvx::ObjectId> id = s.viewer.polyline(positions, {});
  ASSERT_TRUE(id.ok()) << id.error().message();
  const std::vector<TraceLine> t = s.traced(502);
  ASSERT_EQ(t.size(), 502u);
  EXPECT_EQ(t.back()["points"], "32000");
  EXPECT_EQ(t.back()["result"], "ok");
  const std::vector<float> last = parse_floats(t[500]["last_at"]);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_FLOAT_EQ(last[2], positions.back()[2]);
}

TEST(Viewer, MovingHandsTheEndpointOverAndMoveAssignmentClosesWhatItHeld) {
  Served s;
  s.start();
  XQueue probe;
  ASSERT_EQ(probe.open(s.name.c_str()), XQueueResult::Ok);
  qvx::ConnectOptions options;
  options.queue = s.name;
  options.start_server = false;
  qvx::Result<qvx::Viewer> second = qvx::Viewer::connect(options);
  ASSERT_TRUE(second.ok());
  const auto clients = [&] { return load(probe.header()->client_count); };
  EXPECT_EQ(clients(), 3u);  // s.viewer, second, the probe
  s.viewer = std::move(second.value());
  EXPECT_EQ(clients(), 2u);
  EXPECT_FALSE(second->is_open());
  EXPECT_EQ(second->clear().code(), XQueueResult::NotOpen);
  qvx::Viewer taken(std::move(s.viewer));
  EXPECT_EQ(clients(), 2u);
  EXPECT_FALSE(taken.clear());
  taken.close();
  EXPECT_EQ(clients(), 1u);
}


// A queue's name may take the whole 519 bytes of the full name: 512 bytes
// after "XQueue_". One byte more is refused at once, before anything is
// waited for, since the cut would make it another queue's name.
TEST(Viewer, AQueueNameOf512BytesServesAndOneOf513IsRefused) {
  Served s;
  s.name += std::string(512 - s.name.size(), 'n');
  ASSERT_EQ(s.name.size(), 512u);
  s.start();
  ASSERT_TRUE(s.viewer.polyline(ring(10), {}).ok());
  EXPECT_EQ(s.traced(3).size(), 3u);

  qvx::ConnectOptions options;
  options.queue = s.name + "x";
  options.start_server = false;
  options.connect_timeout_ms = 5000;
  const std::uint64_t start = platform::monotonic_ms();
  const qvx::Result<qvx::Viewer> refused = qvx::Viewer::connect(options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), XQueueResult::BadArgument) << refused.error().message();
  EXPECT_NE(refused.error().message().find("longer than 512 bytes"), std::string::npos)
      << refused.error().message();
  EXPECT_LT(platform::monotonic_ms() - start, 1000u) << "the refusal waited";
}

// A killed server leaves its region behind while an endpoint still holds
// it: server count 1, the creating thread gone. connect() takes that for
// no server and starts one, which lays the region out again and serves.
TEST(Viewer, ConnectAfterAKilledServerStartsANewOne) {
  Served s;
  s.start();
  XQueue held;  // keeps the dead server's region alive
  ASSERT_EQ(held.open(s.name.c_str()), XQueueResult::Ok);
  s.server.stop();
  ASSERT_EQ(held.header()->server_count, 1u) << "a killed server leaves its count";
  // Its serving thread, which holds the server-life mutex, may still be on
  // its way out after the process counts as ended; connecting then would
  // find a server that is still dying.
  const std::uint32_t creator = held.header()->creator_thread;
  ASSERT_TRUE(eventually([&] { return !platform::thread_is_alive(creator); }, kRunBoundMs));

  const std::string pid_file = s.folder.file("second.pid");
  ASSERT_TRUE(set_environment("QVX_SERVER_PIDFILE", pid_file));
  ASSERT_TRUE(set_environment("QVX_SERVER_TRACE", s.folder.file("second-trace.txt")));
  qvx::ConnectOptions options;
  options.queue = s.name;
  options.server_path = server_program().string();
  options.server_log = s.folder.file("second.log");
  options.connect_timeout_ms = kStartBoundMs;
  qvx::Result<qvx::Viewer> connected = qvx::Viewer::connect(options);
  unset_environment("QVX_SERVER_PIDFILE");
  unset_environment("QVX_SERVER_TRACE");
  std::uint32_t pid = 0;
  eventually([&] { return (pid = read_pid_file(pid_file)) != 0; }, connected.ok() ? kStartBoundMs : 0);
  struct KillAtEnd {
    std::uint32_t pid;
    ~KillAtEnd() {
      if (pid != 0 && is_running(pid)) kill_by_id(pid);
    }
  } kill_at_end{pid};
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  EXPECT_NE(pid, 0u) << "no server was started";
  ASSERT_TRUE(connected.value().polyline(ring(10), {}).ok());
  EXPECT_TRUE(eventually(
      [&] { return read_trace(s.folder.file("second-trace.txt")).size() == 3; }, kRunBoundMs))
      << "the new server did not take the polyline";
}

// A free list shorter than its count says (a party that wrote without the
// mutex, or damage) makes a send report NoFreeBlock after it rebuilt the
// lists; nothing was stored, and the viewer sends the message again.
TEST(Viewer, ASendThatFindsTheFreeListShortIsMadeAgain) {
  const std::string name = test_support::unique_name("QVX viewer short list");
  XQueue server;
  // 64 blocks of 256 bytes: the begin takes two, its points record eight.
  ASSERT_EQ(server.create(name.c_str(), 64, 256), XQueueResult::Ok);
  qvx::ConnectOptions options;
  options.queue = name;
  options.start_server = false;
  qvx::Result<qvx::Viewer> connected = qvx::Viewer::connect(options);
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  // The free list ends after its fourth block; its count still says 64.
  auto* h = const_cast<QueueHeader*>(server.header());
  auto* fourth = reinterpret_cast<QueueBlock*>(reinterpret_cast<unsigned char*>(h) + 4 * 256);
  ASSERT_EQ(fourth->index, 3);
  fourth->next = kNoBlock;
  h->free_tail = 3;

  const qvx::Result<qvx::ObjectId> id = connected->polyline(ring(10), {});
  ASSERT_TRUE(id.ok()) << id.error().message();
  std::vector<unsigned char> buffer(4096);
  std::uint32_t received = 0;
  for (;;) {
    std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
    std::uint32_t sequence = 0;
    if (server.receive(buffer.data(), &length, &sequence, nullptr, 1000) != XQueueResult::Ok) {
      break;
    }
    ++received;
    EXPECT_EQ(length, received == 1   ? kObjectBeginBytes
                      : received == 2 ? kObjectPointsBytes
                                      : kObjectEndBytes);
  }
  EXPECT_EQ(received, 3u) << "the begin, its points and its end";
}
// A grid of (n + 1) x (n + 1) vertices in the plane z = 0 and its 2 n^2
// triangles.
struct Grid {
  std::vector<std::array<float, 3>> vertices;
  std::vector<std::array<std::uint32_t, 3>> faces;
};
Grid grid(std::uint32_t n) {
  Grid g;
  for (std::uint32_t j = 0; j <= n; ++j) {
    for (std::uint32_t i = 0; i <= n; ++i) {
      g.vertices.push_back({static_cast<float>(i), static_cast<float>(j), 0.0f});
    }
  }
  for (std::uint32_t j = 0; j < n; ++j) {
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t v = j * (n + 1) + i;
      g.faces.push_back({v, v + 1, v + n + 2});
      g.faces.push_back({v, v + n + 2, v + n + 1});
    }
  }
  return g;
}

TEST(Viewer, AMeshAndALabelGoAsOwnedBuildsOfFacesAndText) {
  Served s;
  s.start();
  const Grid g = grid(12);  // 169 vertices, 288 triangles
  std::vector<double> height(g.vertices.size(), 2.0);
  qvx::MeshStyle style;
  style.wireframe = true;
  style.range_low = 0;
  style.range_high = 4;
  style.name = "ground";
  style.colour_map = "magma";
  const qvx::Result<qvx::ObjectId> id =
      s.viewer.mesh({g.vertices, g.faces, height, {}}, style);
  ASSERT_TRUE(id.ok()) << id.error().message();
  qvx::LabelStyle label_style;
  label_style.size_px = 20;
  label_style.name = "city";
  const qvx::Result<qvx::ObjectId> label =
      s.viewer.label({1, 2, 3}, "S\xC3\xA3o Paulo", label_style);  // "São Paulo"
  ASSERT_TRUE(label.ok()) << label.error().message();
  EXPECT_EQ(label.value(), id.value() + 1);
  // The mesh: a begin, 3 points (64, 64, 41), 2 faces (149, 139), an end;
  // the label: a begin, its point, its text, an end.
  EXPECT_EQ(s.viewer.messages_sent(), 11u);
  const std::vector<TraceLine> t = s.traced(11);
  ASSERT_EQ(t.size(), 11u);
  EXPECT_EQ(t[0].command, "objBegin");
  EXPECT_EQ(t[0]["kind"], "9");
  EXPECT_EQ(t[0]["name"], "ground");
  EXPECT_EQ(t[0]["items"], "288");
  // Wireframe (draw bit 1), scalars, magma, the given range.
  EXPECT_EQ(t[0]["draw"], "1");
  EXPECT_EQ(t[0]["reading"], "1");
  EXPECT_EQ(t[0]["map"], "2");
  EXPECT_EQ(t[0]["range"], "1");
  EXPECT_EQ(t[0]["low_high"], "0,4");
  EXPECT_EQ(t[3]["point_count"], "41");
  EXPECT_EQ(t[3]["points"], "169");
  EXPECT_EQ(t[4].command, "objFaces");
  EXPECT_EQ(t[4]["face_count"], "149");
  EXPECT_EQ(t[5]["first"], "149");
  EXPECT_EQ(t[5]["face_count"], "139");
  EXPECT_EQ(t[5]["faces"], "288");
  EXPECT_EQ(t[6].command, "objEnd");
  EXPECT_EQ(t[6]["item_total"], "288");
  EXPECT_EQ(t[7]["kind"], "10");
  EXPECT_EQ(t[7]["name"], "city");
  EXPECT_EQ(t[7]["items"], "10");
  EXPECT_EQ(t[7]["size_px"], "20");
  EXPECT_EQ(t[8]["first_at"], "1,2,3");
  EXPECT_EQ(t[9].command, "objText");
  EXPECT_EQ(t[9]["text_bytes"], "10");
  EXPECT_EQ(t[10]["item_total"], "10");
  for (const TraceLine& line : t) EXPECT_EQ(line["result"], "ok") << line.command;
}

TEST(Viewer, MeshesLabelsAndPixelSizesAreRefusedBeforeAnythingIsSent) {
  Served s;
  s.start();
  const Grid g = grid(2);  // 9 vertices
  const std::vector<std::array<std::uint32_t, 3>> past = {{0, 1, 9}};
  const std::vector<std::int64_t> negative = {0, 1, -1};
  const std::vector<double> short_scalars(8, 1.0);
  const std::vector<double> scalars(9, 1.0);
  const std::vector<std::array<float, 3>> bad_colours(9, {0.5f, 1.5f, 0.0f});
  const std::vector<std::array<float, 3>> colours(9, {0.5f, 0.5f, 0.0f});
  struct Case {
    const char* what;
    qvx::MeshGeometry geometry;
    qvx::MeshStyle style;
    const char* phrase;
  };
  qvx::MeshStyle plain;
  qvx::MeshStyle backwards;
  backwards.range_low = 3;
  backwards.range_high = 1;
  qvx::MeshStyle not_finite;
  not_finite.range_high = NAN;
  qvx::MeshStyle too_bright;
  too_bright.colour = {1.2f, 0, 0};
  const auto with = [](auto change) {
    qvx::MeshStyle style;
    change(style);
    return style;
  };
  const Case cases[] = {
      {"a name of 128 bytes", {g.vertices, g.faces, {}, {}},
       with([](qvx::MeshStyle& m) { m.name = std::string(128, 'n'); }),
       "the name is 128 bytes long; at most 127"},
      {"a name of the viewer's own", {g.vertices, g.faces, {}, {}},
       with([](qvx::MeshStyle& m) { m.name = "#3"; }), "may not begin with '#'"},
      {"an unknown colour map", {g.vertices, g.faces, scalars, {}},
       with([](qvx::MeshStyle& m) { m.colour_map = "jet"; }), "no colour map is called 'jet'"},
      {"a range and a scale", {g.vertices, g.faces, scalars, {}}, with([](qvx::MeshStyle& m) {
         m.range_low = 0;
         m.range_high = 1;
         m.scale = "height";
       }),
       "give a range or a scale, not both"},
      {"a scale's name of 48 bytes", {g.vertices, g.faces, scalars, {}},
       with([](qvx::MeshStyle& m) { m.scale = std::string(48, 's'); }),
       "the scale's name is 48 bytes long"},
      {"a bar's label of 48 bytes", {g.vertices, g.faces, scalars, {}},
       with([](qvx::MeshStyle& m) { m.label = std::string(48, 'l'); }),
       "the label is 48 bytes long"},
      {"a face past the vertices", {g.vertices, past, {}, {}}, plain,
       "face 0 names vertex 9, but the vertices run from 0 to 8"},
      {"a negative index", {g.vertices, qvx::Faces::of_int64(negative.data(), 1), {}, {}}, plain,
       "names vertex -1"},
      {"no faces", {g.vertices, {}, {}, {}}, plain, "it has no faces"},
      {"scalars not one per vertex", {g.vertices, g.faces, short_scalars, {}}, plain,
       "8 scalars for 9 vertices"},
      {"scalars and colours", {g.vertices, g.faces, scalars, colours}, plain, "cannot both"},
      {"a colour past 1", {g.vertices, g.faces, {}, bad_colours}, plain, "outside 0 to 1"},
      {"a range backwards", {g.vertices, g.faces, scalars, {}}, backwards, "low below high"},
      {"a range not finite", {g.vertices, g.faces, scalars, {}}, not_finite, "low below high"},
      {"the mesh's colour", {g.vertices, g.faces, {}, {}}, too_bright, "go from 0 to 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const qvx::Result<qvx::ObjectId> r = s.viewer.mesh(c.geometry, c.style);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), XQueueResult::BadArgument);
    EXPECT_NE(r.error().message().find(c.phrase), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("nothing was sent"), std::string::npos);
  }
  // The scene's limits, without making arrays that large: the views only
  // say how many there are.
  const qvx::Points3 many = qvx::Points3::of_floats(nullptr, qvx::kMaxScenePoints + 1);
  const qvx::Result<qvx::ObjectId> big = s.viewer.mesh({many, g.faces, {}, {}}, plain);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message().find("4194305 vertices is more than the scene holds (4194304"),
            std::string::npos) << big.error().message();
  const qvx::Faces lots = qvx::Faces::of_int64(nullptr, qvx::kMaxSceneTriangles + 1);
  const qvx::Result<qvx::ObjectId> lots_of = s.viewer.mesh({g.vertices, lots, {}, {}}, plain);
  ASSERT_FALSE(lots_of.ok());
  EXPECT_NE(lots_of.error().message().find("4194305 triangles"), std::string::npos);

  struct LabelCase {
    const char* what;
    qvx::Vec3 position;
    std::string text;
    float size_px;
    const char* phrase;
  };
  const LabelCase labels[] = {
      {"empty", {0, 0, 0}, "", 0, "its text is empty"},
      {"257 bytes", {0, 0, 0}, std::string(257, 'a'), 0, "257 bytes long; a label holds at most 256"},
      {"Latin-1, not UTF-8", {0, 0, 0}, "S\xE3o", 0, "not UTF-8 from byte 1"},
      {"a cut character", {0, 0, 0}, "ab\xC3", 0, "not UTF-8 from byte 2"},
      {"an overlong form", {0, 0, 0}, "\xC0\xAF", 0, "not UTF-8 from byte 0"},
      {"a surrogate", {0, 0, 0}, "\xED\xA0\x80", 0, "not UTF-8 from byte 0"},
      {"a zero byte", {0, 0, 0}, std::string("a\0b", 3), 0, "zero byte"},
      {"a position not finite", {0, NAN, 0}, "x", 0, "position must be finite"},
      {"a size too small", {0, 0, 0}, "x", 5, "from 6 to 96"},
      {"a fractional size", {0, 0, 0}, "x", 12.5f, "from 6 to 96, not 12.5"},
  };
  for (const LabelCase& c : labels) {
    SCOPED_TRACE(c.what);
    qvx::LabelStyle style;
    style.size_px = c.size_px;
    const qvx::Result<qvx::ObjectId> r = s.viewer.label(c.position, c.text, style);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.phrase), std::string::npos) << r.error().message();
  }
  for (const auto& [name, phrase] :
       {std::pair<std::string, const char*>{std::string(128, 'n'), "at most 127 bytes"},
        {"#1", "may not begin with '#'"}, {std::string("a\0b", 3), "zero byte"}}) {
    SCOPED_TRACE(phrase);
    qvx::LabelStyle style;
    style.name = name;
    const qvx::Result<qvx::ObjectId> r = s.viewer.label({0, 0, 0}, "x", style);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(phrase), std::string::npos) << r.error().message();
  }
  for (float size_px : {0.5f, 2.5f, 257.0f, -1.0f, static_cast<float>(NAN)}) {
    SCOPED_TRACE(size_px);
    qvx::Style style;
    style.size_px = size_px;
    const qvx::Result<qvx::ObjectId> r = s.viewer.points(ring(3), style);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("size_px is 0 (by size) or a whole number of pixels from 1 "
                                       "to 256"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(s.viewer.messages_sent(), 0u);
  // A point set of 2-pixel markers goes as a point set's build with
  // size_px 2.
  qvx::Style two;
  two.size_px = 2;
  ASSERT_TRUE(s.viewer.points(ring(3), two).ok());
  const std::vector<TraceLine> t = s.traced(3);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0]["kind"], "7");
  EXPECT_EQ(t[0]["size_px"], "2");
}

// Every refusal of a drawing call: before anything is sent, with the limit
// or the reason in its sentence.
TEST(Viewer, CallsPastTheLimitsOrWithBadOptionsAreRefusedBeforeAnythingIsSent) {
  Served s;
  s.start();
  const auto five = ring(5);
  const std::vector<float> five_scalars(5, 1.0f);
  const std::vector<std::array<float, 3>> grey(5, {0.5f, 0.5f, 0.5f});
  std::vector<std::array<float, 3>> bright = grey;
  bright[3] = {0.5f, 1.5f, 0.5f};
  std::vector<std::array<float, 3>> unknown = grey;
  unknown[1][2] = std::nanf("");
  const std::vector<std::array<float, 3>> too_many(kMaxScenePointsForTest + 1);
  struct Case {
    const char* what;
    qvx::Geometry geometry;
    qvx::Style style;
    const char* phrase;
  };
  auto styled = [](auto change) {
    qvx::Style style;
    change(style);
    return style;
  };
  const Case cases[] = {
      {"more points than the scene holds", {too_many, {}, {}}, {},
       "4194305 points are more than the scene holds (4194304 points in all)"},
      {"a name of 128 bytes", {five, {}, {}},
       styled([](qvx::Style& st) { st.name = std::string(128, 'n'); }),
       "the name is 128 bytes long; at most 127 bytes"},
      {"a name with a zero byte", {five, {}, {}},
       styled([](qvx::Style& st) { st.name = std::string("a\0b", 3); }), "holds a zero byte"},
      {"a name of the viewer's own form", {five, {}, {}},
       styled([](qvx::Style& st) { st.name = "#3"; }), "may not begin with '#'"},
      {"a scale's name of 48 bytes", {five, five_scalars, {}},
       styled([](qvx::Style& st) { st.scale = std::string(48, 's'); }),
       "the scale's name is 48 bytes long; at most 47 bytes"},
      {"a label of 48 bytes", {five, five_scalars, {}},
       styled([](qvx::Style& st) { st.label = std::string(48, 'l'); }),
       "the label is 48 bytes long; at most 47 bytes"},
      {"an unknown colour map", {five, five_scalars, {}},
       styled([](qvx::Style& st) { st.colour_map = "jet"; }),
       "no colour map is called 'jet'; the maps are coolwarm, viridis, magma, greys and hsv"},
      {"a range upside down", {five, five_scalars, {}},
       styled([](qvx::Style& st) {
         st.has_range = true;
         st.range_low = 2;
         st.range_high = 1;
       }),
       "a range is (low, high), finite, low below high, not (2, 1)"},
      {"an empty range", {five, five_scalars, {}},
       styled([](qvx::Style& st) {
         st.has_range = true;
         st.range_low = st.range_high = 1;
       }),
       "low below high, not (1, 1)"},
      {"a range that is not a number", {five, five_scalars, {}},
       styled([](qvx::Style& st) {
         st.has_range = true;
         st.range_high = std::nan("");
       }),
       "finite, low below high, not (0, nan)"},
      {"a range and a scale", {five, five_scalars, {}},
       styled([](qvx::Style& st) {
         st.has_range = true;
         st.scale = "s";
       }),
       "give a range or a scale, not both"},
      {"colours for other points", {five, {}, {}, ring(4)}, {},
       "4 colours for 5 points (one per point)"},
      {"a colour past 1", {five, {}, {}, bright}, {},
       "colour 3 has a part outside 0 to 1 (1.5)"},
      {"a colour that is not a number", {five, {}, {}, unknown}, {},
       "colour 1 has a part outside 0 to 1 (nan)"},
      {"colours with scalars", {five, five_scalars, {}, grey}, {},
       "colours and scalars cannot both colour the points"},
      {"colours with arrows", {five, {}, five, grey}, styled([](qvx::Style& st) { st.arrows = true; }),
       "colours per point and arrows cannot be shown together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int call = 0; call < 3; ++call) {
      std::string message;
      if (call == 0) {
        message = s.viewer.polyline(c.geometry, c.style).error().message();
      } else if (call == 1) {
        message = s.viewer.points(c.geometry, c.style).error().message();
      } else {
        const std::vector<std::int64_t> offsets{
            0, static_cast<std::int64_t>(c.geometry.positions.size())};
        message = s.viewer.polylines(c.geometry, offsets, c.style).error().message();
      }
      EXPECT_NE(message.find(c.phrase), std::string::npos) << call << ": " << message;
      EXPECT_NE(message.find("nothing was sent"), std::string::npos) << message;
    }
  }
  // More polylines than the scene holds objects.
  const std::vector<std::int64_t> empties(qvx::kMaxSceneObjects + 2, 0);
  const auto many = s.viewer.polylines(qvx::Geometry{}, empties, {});
  EXPECT_NE(many.error().message().find("65537 polylines are more objects than the scene "
                                        "holds (65536)"),
            std::string::npos)
      << many.error().message();
  // Removal by name: empty, too long.
  EXPECT_NE(s.viewer.remove("").message().find("the name is empty"), std::string::npos);
  EXPECT_NE(s.viewer.remove(std::string(128, 'n')).message().find("at most 127 bytes"),
            std::string::npos);
  EXPECT_NE(s.viewer.remove("x", std::string(48, 'o')).message().find("at most 47 bytes"),
            std::string::npos);
  EXPECT_EQ(s.viewer.messages_sent(), 0u);
  // An owner's label too long for its field.
  qvx::ConnectOptions options;
  options.queue = s.name;
  options.start_server = false;
  options.owner = std::string(48, 'o');
  const qvx::Result<qvx::Viewer> long_owner = qvx::Viewer::connect(options);
  EXPECT_EQ(long_owner.error().code(), XQueueResult::BadArgument);
  EXPECT_NE(long_owner.error().message().find("the owner's label is 48 bytes long"),
            std::string::npos);
}

// A position that is not a number is sent as it is: the server keeps it
// (it counts among the object's points) and leaves it out of the drawing,
// breaking a polyline there (docs/server.md, "How it is drawn").
TEST(Viewer, APositionThatIsNotANumberIsSentAndKept) {
  Served s;
  s.start();
  auto points = ring(5);
  points[2][1] = std::nanf("");
  ASSERT_TRUE(s.viewer.polyline(points, {}).ok());
  ASSERT_FALSE(s.viewer.render());
  const std::vector<TraceLine> t = s.traced(4);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[1]["result"], "ok");
  EXPECT_EQ(t[2]["result"], "ok");
  EXPECT_EQ(t[3]["points"], "5");
}

// Many programs at once: each a viewer of its own, all with the same names
// (and so the same build numbers), their messages interleaved in the queue.

// The meshes and labels each writer sends besides its polylines: after
// every kMeshEvery-th polyline a mesh "mesh k" of kMeshVertices vertices
// and mesh_faces(TAG) triangles, after every kLabelEvery-th a label.
constexpr unsigned kMeshEvery = 2;
constexpr unsigned kLabelEvery = 16;
constexpr std::size_t kMeshVertices = 1200;
std::size_t mesh_faces(float tag) { return 2000 + 50 * static_cast<std::size_t>(tag); }

// interleaved_writer QUEUE OWNER GO_FILE OBJECTS POINTS TAG: waits for
// GO_FILE, then draws OBJECTS polylines "line 0", "line 1", ... of POINTS
// points each, every point (i, k, TAG); between them its meshes (every
// vertex at z = TAG) and labels (at z = TAG, the text "writer TAG").
QVX_CHILD(interleaved_writer) {
  if (args.size() != 6) return 90;
  qvx::ConnectOptions options;
  options.queue = args[0];
  options.start_server = false;
  options.owner = args[1];
  qvx::Result<qvx::Viewer> viewer = qvx::Viewer::connect(options);
  if (!viewer) {
    std::fprintf(stderr, "%s\n", viewer.error().message().c_str());
    return 91;
  }
  if (!test_support::eventually([&] { return std::filesystem::exists(args[2]); }, 30000)) {
    return 92;
  }
  const auto objects = std::stoul(args[3]);
  const auto points = std::stoul(args[4]);
  const float tag = std::stof(args[5]);
  std::vector<std::array<float, 3>> line(points);
  for (unsigned long k = 0; k < objects; ++k) {
    for (std::size_t i = 0; i < points; ++i) {
      line[i] = {static_cast<float>(i), static_cast<float>(k), tag};
    }
    qvx::Style style;
    style.name = "line " + std::to_string(k);
    const qvx::Result<qvx::ObjectId> id = viewer->polyline(line, style);
    if (!id) {
      std::fprintf(stderr, "%s\n", id.error().message().c_str());
      return 93;
    }
    if (k % kMeshEvery == 0) {
      std::vector<std::array<float, 3>> vertices(kMeshVertices);
      for (std::size_t i = 0; i < kMeshVertices; ++i) {
        vertices[i] = {static_cast<float>(i % 20), static_cast<float>(i / 20), tag};
      }
      std::vector<std::array<std::uint32_t, 3>> faces(mesh_faces(tag));
      for (std::size_t f = 0; f < faces.size(); ++f) {
        const auto a = static_cast<std::uint32_t>(f % (kMeshVertices - 21));
        faces[f] = {a, a + 1, a + 20};
      }
      qvx::MeshStyle mesh_style;
      mesh_style.name = "mesh " + std::to_string(k / kMeshEvery);
      const qvx::Result<qvx::ObjectId> mesh = viewer->mesh({vertices, faces, {}, {}}, mesh_style);
      if (!mesh) {
        std::fprintf(stderr, "%s\n", mesh.error().message().c_str());
        return 94;
      }
    }
    if (k % kLabelEvery == 0) {
      qvx::LabelStyle label_style;
      label_style.name = "label " + std::to_string(k / kLabelEvery);
      const qvx::Result<qvx::ObjectId> label =
          viewer->label({0, static_cast<double>(k), tag}, "writer " + args[5], label_style);
      if (!label) {
        std::fprintf(stderr, "%s\n", label.error().message().c_str());
        return 95;
      }
    }
  }
  return 0;
}

// Two writer processes at once, twice (the second run replacing the
// first's objects by name, with fewer points): each program's objects end
// whole and its own, however their messages interleaved: polylines,
// meshes (each program's of its own count of triangles) and labels.
TEST(Viewer, TwoProgramsSendingAtOnceWithTheSameNamesEndWithTheirOwnObjectsWhole) {
  Served s;
  s.start();
  // Long enough (some 4000 messages each) that both run at once.
  constexpr unsigned kObjects = 64;
  const unsigned runs[2] = {4000, 2900};  // points per object, per run
  std::size_t lines = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const std::string go = s.folder.file("go" + std::to_string(run));
    platform::ChildHandle writers[2];
    for (int w = 0; w < 2; ++w) {
      ASSERT_EQ(test_support::spawn_child(
                    "interleaved_writer",
                    {s.name, "writer " + std::to_string(w), go, std::to_string(kObjects),
                     std::to_string(runs[run]), std::to_string(w + 1)},
                    &writers[w]),
                platform::Status::kOk);
    }
    // Both connected and waiting: then both start at once.
    platform::sleep_ms(300);
    { std::ofstream(go) << "go\n"; }
    for (int w = 0; w < 2; ++w) EXPECT_EQ(test_support::wait_child(writers[w]), 0) << w;
    ASSERT_FALSE(s.viewer.render());
    const std::size_t per_object = 2 + (runs[run] + 63) / 64;
    constexpr std::size_t kMeshes = kObjects / kMeshEvery;
    constexpr std::size_t kLabels = kObjects / kLabelEvery;
    std::size_t per_run = 1;  // the render
    for (const float tag : {1.0f, 2.0f}) {
      per_run += kObjects * per_object +
                 kMeshes * (2 + (kMeshVertices + 63) / 64 + (mesh_faces(tag) + 148) / 149) +
                 kLabels * 4;
    }
    lines += per_run;
    const std::vector<TraceLine> t = s.traced(lines);
    ASSERT_EQ(t.size(), lines);
    // Every message applied; whose each is, by its owner's label; the
    // points each chunk carries are its program's (z is the tag).
    std::map<std::string, std::string> label_of;  // owner -> label
    std::map<std::string, float> tag_of{{"writer\\x200", 1.0f}, {"writer\\x201", 2.0f}};
    std::size_t ended = 0;
    std::size_t meshes_ended = 0;
    std::size_t labels_ended = 0;
    bool interleaved = false;
    bool faces_interleaved = false;
    std::string building;  // the owner of the build last begun
    // Each build's kind by (owner, sender, build): the two programs number
    // their builds alike.
    std::map<std::string, std::string> kind_of;
    const auto build_of = [](const TraceLine& line) {
      return line["owner"] + "/" + line["sender"] + "/" + line["build"];
    };
    for (std::size_t i = lines - per_run; i + 1 < lines; ++i) {
      const TraceLine& line = t[i];
      ASSERT_EQ(line["result"], "ok") << line.command;
      if (line.command == "objBegin") {
        label_of[line["owner"]] = line["of"];
        building = line["owner"];
        kind_of[build_of(line)] = line["kind"];
      } else if (line.command == "objPoints") {
        const std::vector<float> first = parse_floats(line["first_at"]);
        ASSERT_EQ(first.size(), 3u);
        EXPECT_EQ(first[2], tag_of.at(label_of.at(line["owner"])));
        interleaved = interleaved || line["owner"] != building;
      } else if (line.command == "objFaces") {
        // A mesh's faces follow on from its own, never another's.
        EXPECT_EQ(std::stoul(line["faces"]),
                  std::stoul(line["first"]) + std::stoul(line["face_count"]));
        faces_interleaved = faces_interleaved || line["owner"] != building;
      } else if (line.command == "objEnd") {
        const std::string kind = kind_of.at(build_of(line));
        const float tag = tag_of.at(label_of.at(line["owner"]));
        if (kind == "9") {
          EXPECT_EQ(line["points"], std::to_string(kMeshVertices));
          EXPECT_EQ(line["item_total"], std::to_string(mesh_faces(tag)));
          ++meshes_ended;
        } else if (kind == "10") {
          EXPECT_EQ(line["points"], "1");
          EXPECT_EQ(line["item_total"], "8");  // "writer 1"
          ++labels_ended;
        } else {
          EXPECT_EQ(line["points"], std::to_string(runs[run]));
          ++ended;
        }
        if (run == 1) {
          EXPECT_EQ(line["replaced"], "1");
        }
      }
    }
    EXPECT_EQ(label_of.size(), 2u);
    EXPECT_EQ(ended, 2 * kObjects);
    EXPECT_EQ(meshes_ended, 2 * kMeshes);
    EXPECT_EQ(labels_ended, 2 * kLabels);
    EXPECT_TRUE(interleaved) << "the two programs' builds never overlapped in the queue";
    EXPECT_TRUE(faces_interleaved) << "no mesh's faces met another program's build";
    EXPECT_EQ(t.back()["objects"], std::to_string(2 * (kObjects + kMeshes + kLabels)));
    EXPECT_EQ(t.back()["points"],
              std::to_string(2 * (kObjects * runs[run] + kMeshes * kMeshVertices + kLabels)));
  }
}

}  // namespace
}  // namespace e2e
