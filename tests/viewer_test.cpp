// viewer_test.cpp: qvx::Viewer against the real render server, a separate
// process on a queue of its own name, read back through the server's
// trace: what each call sends, what its checks refuse (and that nothing is
// sent then), connect() with and without a server, a server that stops,
// and a full queue that the viewer waits on or gives up on with a sentence.

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scene_wire/scene_records.h"
#include "tests/e2e_process.h"
#include "tests/e2e_support.h"
#include "tests/support/test_support.h"
#include "viewer/viewer.h"
#include "xqueue/xqueue.h"

namespace e2e {
namespace {

const bool kServersHeadless = set_environment("QVX_SERVER_HEADLESS", "1");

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

TEST(Viewer, APolylineGoesAsOneNewAndAWritePer64Points) {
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
  EXPECT_EQ(s.viewer.messages_sent(), 5u);

  const std::vector<TraceLine> t = s.traced(5);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].command, "new");
  EXPECT_EQ(t[0]["kind"], "4");
  EXPECT_EQ(t[0]["id"], "1");
  EXPECT_EQ(t[0]["colour"], "10,50,100");
  const char* counts[] = {"64", "64", "22"};
  const char* totals[] = {"64", "128", "150"};
  for (int w = 0; w < 3; ++w) {
    const TraceLine& line = t[static_cast<std::size_t>(1 + w)];
    EXPECT_EQ(line.command, "write") << w;
    EXPECT_EQ(line["point_count"], counts[w]) << w;
    EXPECT_EQ(line["points"], totals[w]) << w;
    EXPECT_EQ(line["option_a"], "3") << w;  // line and markers
    EXPECT_EQ(line["option_b"], "1") << w;  // value_1 a scalar
    EXPECT_EQ(line["scalar_c"], "0.25") << w;
  }
  // Each chunk starts where the one before ended, in order.
  const std::vector<float> first = parse_floats(t[3]["first"]);
  const std::vector<float> last = parse_floats(t[3]["last"]);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_FLOAT_EQ(first[0], positions[128][0]);
  EXPECT_FLOAT_EQ(first[2], positions[128][2]);
  EXPECT_FLOAT_EQ(last[1], positions[149][1]);
  EXPECT_EQ(t[4].command, "render");
  EXPECT_EQ(t[4]["points"], "150");
}

struct StyleCase {
  const char* what;
  bool line, markers, arrows, by_scalar, scalars, vectors;
  const char* option_a;  // null: refused
  const char* option_b;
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
    if (c.option_a == nullptr) {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().code(), XQueueResult::BadArgument);
      EXPECT_NE(id.error().message().find(c.refusal), std::string::npos)
          << id.error().message();
      EXPECT_NE(id.error().message().find("nothing was sent"), std::string::npos);
      EXPECT_EQ(s.viewer.messages_sent(), before);
      continue;
    }
    ASSERT_TRUE(id.ok()) << id.error().message();
    lines += 2;
    const std::vector<TraceLine> t = s.traced(lines);
    ASSERT_EQ(t.size(), lines);
    const TraceLine& write = t[lines - 1];
    EXPECT_EQ(write["id"], std::to_string(id.value()));
    EXPECT_EQ(write["option_a"], c.option_a);
    EXPECT_EQ(write["option_b"], c.option_b);
  }
}

TEST(Viewer, APointSetIsAPointObjectUnlessItsStyleNeedsMore) {
  Served s;
  s.start();
  const auto positions = ring(70);
  const std::vector<float> scalars(70, 1.0f);
  qvx::Style plain;
  plain.colour = {1.0f, 0.0f, 0.0f};
  ASSERT_TRUE(s.viewer.points(positions, plain).ok());
  qvx::Style sized = plain;
  sized.size = 0.5f;
  ASSERT_TRUE(s.viewer.points(positions, sized).ok());
  ASSERT_TRUE(s.viewer.points(qvx::Geometry{positions, scalars, {}}, plain).ok());

  const std::vector<TraceLine> t = s.traced(9);
  ASSERT_EQ(t.size(), 9u);
  EXPECT_EQ(t[0]["kind"], "7");
  EXPECT_EQ(t[0]["colour"], "100,0,0");
  EXPECT_EQ(t[1]["point_count"], "64");
  EXPECT_EQ(t[2]["point_count"], "6");
  EXPECT_EQ(t[2]["points"], "70");
  // Markers without their line, as a polyline.
  EXPECT_EQ(t[3]["kind"], "4");
  EXPECT_EQ(t[5]["option_a"], "2");
  EXPECT_EQ(t[5]["option_b"], "0");
  EXPECT_EQ(t[5]["scalar_c"], "0.5");
  EXPECT_EQ(t[8]["option_a"], "2");
  EXPECT_EQ(t[8]["option_b"], "1");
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
  // new + 1 write, new alone, new + 2, new + 3.
  const std::vector<TraceLine> t = s.traced(10);
  ASSERT_EQ(t.size(), 10u);
  const char* expected[][3] = {{"new", "1", ""},   {"write", "1", "3"},  {"new", "2", ""},
                               {"new", "3", ""},   {"write", "3", "64"}, {"write", "3", "67"},
                               {"new", "4", ""},   {"write", "4", "64"}, {"write", "4", "128"},
                               {"write", "4", "130"}};
  for (std::size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t[i].command, expected[i][0]);
    EXPECT_EQ(t[i]["id"], expected[i][1]);
    if (t[i].command == "write") {
      EXPECT_EQ(t[i]["points"], expected[i][2]);
    }
  }
  // Every write starts at the point it should: the first point of each
  // polyline, then every 64th after it.
  // The point each trace line's write starts at (the "new" lines: none).
  const std::size_t starts[] = {0, 0, 0, 0, 3, 3 + 64, 0, 70, 70 + 64, 70 + 128};
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].command != "write") continue;
    SCOPED_TRACE("line " + std::to_string(i));
    const std::vector<float> first = parse_floats(t[i]["first"]);
    ASSERT_EQ(first.size(), 3u);
    for (std::size_t axis = 0; axis < 3; ++axis) {
      EXPECT_FLOAT_EQ(first[axis], positions[starts[i]][axis]) << "axis " << axis;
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
  const std::vector<TraceLine> t = s.traced(7);
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(t[2].command, "delete");
  EXPECT_EQ(t[2]["id"], "1");
  EXPECT_EQ(t[2]["result"], "ok");
  EXPECT_EQ(t[3].command, "clearAll");
  EXPECT_EQ(t[4].command, "setCamera");
  EXPECT_EQ(t[4]["eye"], "1,2,30");
  EXPECT_EQ(t[4]["near"], "5");
  EXPECT_EQ(t[4]["far"], "50");
  EXPECT_EQ(t[4]["vec_e"], "0,1,0");
  EXPECT_EQ(t[5].command, "setBackGround");
  EXPECT_EQ(t[5]["values"].substr(0, 6), "ff8080");
  EXPECT_EQ(t[6].command, "render");
  EXPECT_EQ(t[6]["eye"], "1,2,30");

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
  EXPECT_NE(lost.error().message().find("0 of its 3 messages went"), std::string::npos)
      << lost.error().message();
  EXPECT_LT(platform::monotonic_ms() - start, 1000u);
  const std::vector<TraceLine> t = read_trace(folder.file("trace.txt"));
  ASSERT_EQ(t.size(), 4u);  // new, two writes, render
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
  ASSERT_TRUE(eventually([&] { return read_trace(s.trace).size() == 3; }));
  const std::uint64_t killed = platform::monotonic_ms();
  s.server.stop();
  const qvx::Result<qvx::ObjectId> cut = s.viewer.polyline(ring(64 * 2000), {});
  const std::uint64_t noticed = platform::monotonic_ms();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().code(), XQueueResult::NoServer) << cut.error().message();
  EXPECT_NE(cut.error().message().find("polyline 2 not delivered whole: "), std::string::npos)
      << cut.error().message();
  EXPECT_NE(cut.error().message().find(" of its 2001 messages went"), std::string::npos)
      << cut.error().message();
  EXPECT_LT(noticed - killed, 1000u);

  const qvx::Error render = s.viewer.render();
  const qvx::Result<qvx::ObjectId> next = s.viewer.polyline(ring(10), {});
  const qvx::Result<std::vector<qvx::ObjectId>> batch =
      s.viewer.polylines(qvx::Geometry{ring(10), {}, {}}, std::vector<std::int64_t>{0, 5, 10}, {});
  EXPECT_LT(platform::monotonic_ms() - noticed, 200u);
  EXPECT_EQ(render.code(), XQueueResult::NoServer);
  EXPECT_EQ(next.error().code(), XQueueResult::NoServer);
  EXPECT_NE(next.error().message().find("0 of its 2 messages went"), std::string::npos)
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
  // 64 blocks of 256 bytes: the "new" takes one, a write record nine.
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
  // The "new" and seven writes fill the 64 blocks.
  EXPECT_NE(stuck.error().message().find("polyline 1 not delivered whole: 8 of its 21 messages "
                                         "went (1280 points)"),
            std::string::npos)
      << stuck.error().message();
  EXPECT_NE(stuck.error().message().find("the server is not taking messages for 300 ms"),
            std::string::npos);
  EXPECT_EQ(connected->messages_sent(), 8u);
  EXPECT_EQ(load(server.header()->messages_sent), 8u);

  // What went is whole: the new and the first seven chunks, in order.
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
    EXPECT_EQ(length, received == 1 ? 184u : 1992u);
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
    while (late < 41 && platform::monotonic_ms() < give_up) {
      std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
      std::uint32_t sequence = 0;
      if (server.receive(bytes.data(), &length, &sequence, nullptr, 1000) == XQueueResult::Ok) {
        ++late;
        SceneRecord record{};
        std::memcpy(&record, bytes.data(), std::min<std::size_t>(length, sizeof record));
        last_count = record.point_count;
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
  EXPECT_EQ(late, 41u);
  EXPECT_EQ(last_count, 5u);
}

TEST(Viewer, BackPressureDeliversAnObjectLargerThanTheQueue) {
  Served s;
  // 64 blocks: about seven write records at a time, against 501 messages.
  s.start({"--capacity", "64", "--block-size", "256"});
  const auto positions = ring(64 * 500);
  const qvx::Result<qvx::ObjectId> id = s.viewer.polyline(positions, {});
  ASSERT_TRUE(id.ok()) << id.error().message();
  const std::vector<TraceLine> t = s.traced(501);
  ASSERT_EQ(t.size(), 501u);
  EXPECT_EQ(t.back()["points"], "32000");
  const std::vector<float> last = parse_floats(t.back()["last"]);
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
  EXPECT_EQ(s.traced(2).size(), 2u);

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
      [&] { return read_trace(s.folder.file("second-trace.txt")).size() == 2; }, kRunBoundMs))
      << "the new server did not take the polyline";
}

// A free list shorter than its count says (a party that wrote without the
// mutex, or damage) makes a send report NoFreeBlock after it rebuilt the
// lists; nothing was stored, and the viewer sends the message again.
TEST(Viewer, ASendThatFindsTheFreeListShortIsMadeAgain) {
  const std::string name = test_support::unique_name("QVX viewer short list");
  XQueue server;
  // 64 blocks of 256 bytes: the "new" takes one, its write record nine.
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
    EXPECT_EQ(length, received == 1 ? 184u : 1992u);
  }
  EXPECT_EQ(received, 2u) << "the new and its write";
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

TEST(Viewer, AMeshGoesAsNewVertexWritesAndFacesOfOneHundredFifty) {
  Served s;
  s.start();
  const Grid g = grid(12);  // 169 vertices, 288 triangles
  std::vector<double> height(g.vertices.size(), 2.0);
  qvx::MeshStyle style;
  style.wireframe = true;
  style.range_low = 0;
  style.range_high = 4;
  const qvx::Result<qvx::ObjectId> id =
      s.viewer.mesh({g.vertices, g.faces, height, {}}, style);
  ASSERT_TRUE(id.ok()) << id.error().message();
  qvx::LabelStyle label_style;
  label_style.size_px = 20;
  const qvx::Result<qvx::ObjectId> label =
      s.viewer.label({1, 2, 3}, "S\xC3\xA3o Paulo", label_style);  // "São Paulo"
  ASSERT_TRUE(label.ok()) << label.error().message();
  EXPECT_EQ(label.value(), id.value() + 1);
  // 1 new, 3 writes (64, 64, 41), 2 faces (150, 138), 1 label.
  EXPECT_EQ(s.viewer.messages_sent(), 7u);
  const std::vector<TraceLine> t = s.traced(7);
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(t[0].command, "new");
  EXPECT_EQ(t[0]["kind"], "9");
  // Wireframe, scalars, range; the range in vec_a.
  EXPECT_EQ(t[0]["words"], "11,0,0");
  EXPECT_EQ(t[0]["vec_a"], "0,4,0");
  EXPECT_EQ(t[3]["point_count"], "41");
  EXPECT_EQ(t[3]["points"], "169");
  EXPECT_EQ(t[4].command, "faces");
  EXPECT_EQ(t[4]["face_count"], "150");
  EXPECT_EQ(t[5]["face_count"], "138");
  EXPECT_EQ(t[5]["faces"], "288");
  EXPECT_EQ(t[6].command, "label");
  EXPECT_EQ(t[6]["text_bytes"], "10");
  EXPECT_EQ(t[6]["position"], "1,2,3");
  EXPECT_EQ(t[6]["size"], "20");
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
  const Case cases[] = {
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
  // A point set of 2-pixel markers goes as a point object with word_a 2.
  qvx::Style two;
  two.size_px = 2;
  ASSERT_TRUE(s.viewer.points(ring(3), two).ok());
  const std::vector<TraceLine> t = s.traced(2);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]["kind"], "7");
  EXPECT_EQ(t[0]["words"], "2,0,0");
}

}  // namespace
}  // namespace e2e
