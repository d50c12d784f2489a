// status_test.cpp: the way back from the server, with real processes: a
// render waited for and a snapshot against the PNG the server wrote, an
// animation paced by waits that loses no frame, a restarted server
// reported once and the scene sent again, and the waits that must end in
// an error: no status (a stand-in of an older server), a render received
// but never drawn (time-out), a server that cannot draw, a picture file
// that cannot be written.

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "scene_wire/server_status.h"
#include "server/intake/command_decoder.h"
#include "server/status/status_publisher.h"
#include "tests/e2e_process.h"
#include "tests/e2e_support.h"
#include "tests/support/test_support.h"
#include "viewer/viewer.h"
#include "xqueue/xqueue.h"

// An independent reader of the server's picture.
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace e2e {
namespace {

const bool kServersHeadless = set_environment("QVX_SERVER_HEADLESS", "1");

// Spaces n points evenly round a circle at z = 0 without repeating the first at the end. With n =
// 4 and radius 10 the angles are 0, 90, 180 and 270 degrees, giving (10,0), (0,10), (-10,0) and
// (0,-10), up to rounding. For n = 0 the loop, and with it the division, is skipped.
std::vector<std::array<float, 3>> ring(std::size_t n, float radius = 10.0f) {
  std::vector<std::array<float, 3>> points(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float s = 6.2831853f * static_cast<float>(i) / static_cast<float>(n);
    points[i] = {radius * std::cos(s), radius * std::sin(s), 0.0f};
  }
  return points;
}

qvx::Viewer connect_to(const std::string& queue, bool keep_sent = false) {
  qvx::ConnectOptions options;
  options.queue = queue;
  // The tests stop and replace servers themselves, so connecting must find the one already there
  // and not launch another.
  options.start_server = false;
  options.keep_sent = keep_sent;
  qvx::Result<qvx::Viewer> connected = qvx::Viewer::connect(options);
  EXPECT_TRUE(connected.ok()) << connected.error().message();
  return std::move(connected.value());
}

// Looks along the z axis at the plane the rings lie in. z is therefore also the distance to that
// plane, and has to stay between the near and far distances, 1 and 100, for a ring to be seen.
qvx::Camera looking_down(double z = 40) {
  qvx::Camera camera;
  camera.eye = {0, 0, z};
  camera.target = {0, 0, 0};
  camera.near_distance = 1;
  camera.far_distance = 100;
  return camera;
}

struct Png {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

Png read_png(const std::string& path) {
  Png png;
  const std::string bytes = read_file(path);
  int channels = 0;
  // The final 3 asks for RGB whatever channels the file has, so the pixels can be compared byte
  // for byte with a snapshot's. A 320x240 picture gives 230400 bytes.
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                          static_cast<int>(bytes.size()), &png.width,
                                          &png.height, &channels, 3);
  // Bytes that do not decode yield a 0x0 picture, which then fails the caller's size checks.
  if (pixels == nullptr) return Png{};
  png.rgb.assign(pixels, pixels + std::size_t(png.width) * std::size_t(png.height) * 3);
  stbi_image_free(pixels);
  return png;
}

// A real server on a queue of its own.
struct Served {
  // Declared first because image and server are initialised from it; members are destroyed in
  // reverse, so the folder goes last.
  ScratchFolder folder;
  std::string name = test_support::unique_name("QVX status");
  std::string image = folder.file("scene.png");
  ServerProcess server{folder, "server"};

  // Starts the member server, or the process given in `which`, on the same queue name, which is
  // how a test replaces a stopped server. A failed ASSERT here leaves only this function; the
  // calling test goes on.
  void start(std::vector<std::string> extra = {}, ServerProcess* which = nullptr) {
    std::vector<std::string> args{"--queue", name, "--no-preview"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string why;
    ASSERT_TRUE((which != nullptr ? which : &server)->start(args, &why)) << why;
  }
};

TEST(Status, AWaitedRenderIsWrittenAndTheSnapshotHasThePngsPixels) {
  Served s;
  s.start({"--image", s.image, "--size", "320x240"});
  qvx::Viewer viewer = connect_to(s.name);
  ASSERT_NE(viewer.generation(), 0u);
  qvx::Style style;
  style.colour = {1.0f, 0.5f, 0.0f};
  ASSERT_TRUE(viewer.polyline(ring(90), style).ok());
  // An Error tests true when something went wrong, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(viewer.camera(looking_down()));
  qvx::RenderOptions wait;
  wait.wait = true;
  wait.timeout_ms = 20000;
  const qvx::Error waited = viewer.render(wait);
  ASSERT_FALSE(waited) << waited.message();
  // Written before the wait returned: no looking again.
  const Png first = read_png(s.image);
  ASSERT_EQ(first.width, 320);
  ASSERT_EQ(first.height, 240);
  qvx::Result<qvx::ServerState> state = viewer.server_state();
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->render_drawn, 1u);
  EXPECT_EQ(state->render_written, 1u);
  EXPECT_EQ(state->objects, 1u);
  EXPECT_EQ(state->points, 90u);
  EXPECT_TRUE(state->writes_pictures);

  // A snapshot makes a render of its own: it is number 2 after the waited one, and the server
  // writes the PNG again, which is why the file is read a second time below.
  qvx::Result<qvx::Picture> picture = viewer.snapshot(20000);
  ASSERT_TRUE(picture.ok()) << picture.error().message();
  EXPECT_EQ(picture->width, 320u);
  EXPECT_EQ(picture->height, 240u);
  EXPECT_EQ(picture->render, 2u);
  ASSERT_EQ(picture->size(), 320u * 240u * 3u);
  const Png second = read_png(s.image);
  ASSERT_EQ(second.rgb.size(), picture->size());
  EXPECT_TRUE(second.rgb == picture->rgb) << "the snapshot differs from the PNG written";
  EXPECT_TRUE(first.rgb == picture->rgb) << "the same scene gave another picture";
  // The ring is in it: orange pixels, and the background elsewhere.
  std::size_t orange = 0;
  for (std::size_t i = 0; i < picture->size(); i += 3) {
    // The style (1, 0.5, 0) is about (255, 128, 0) in bytes; the ranges leave room for edge pixels
    // blended with the background.
    if (picture->rgb[i] > 200 && picture->rgb[i + 1] > 80 && picture->rgb[i + 1] < 180 &&
        picture->rgb[i + 2] < 60) {
      ++orange;
    }
  }
  EXPECT_GT(orange, 200u);
}

TEST(Status, AnAnimationPacedByWaitsLosesNoFrame) {
  Served s;
  s.start({"--image", s.image, "--size", "160x120"});
  qvx::Viewer viewer = connect_to(s.name);
  ASSERT_TRUE(viewer.polyline(ring(64), qvx::Style{}).ok());
  constexpr int kFrames = 24;
  for (int frame = 1; frame <= kFrames; ++frame) {
    // The eye moves from z = 31 to z = 54, inside the near and far distances, so each frame has a
    // view of its own.
    ASSERT_FALSE(viewer.camera(looking_down(30.0 + frame)));
    qvx::Result<qvx::RenderTicket> ticket = viewer.send_render(false);
    ASSERT_TRUE(ticket.ok()) << ticket.error().message();
    // Sending and waiting are separate calls here. The next frame is not sent until this one is
    // finished, so the render number keeps step with the loop counter.
    const qvx::Error waited = viewer.wait_render(&ticket.value(), 20000);
    ASSERT_FALSE(waited) << waited.message();
    EXPECT_EQ(ticket->render, static_cast<std::uint64_t>(frame));
    qvx::Result<qvx::ServerState> state = viewer.server_state();
    ASSERT_TRUE(state.ok());
    // Exactly this frame was drawn and written: none replaced by a later one.
    EXPECT_EQ(state->render_drawn, static_cast<std::uint64_t>(frame));
    EXPECT_EQ(state->render_written, static_cast<std::uint64_t>(frame));
  }
  // The server is stopped first, so its log can no longer grow while it is searched.
  s.server.stop();
  const std::string log = s.server.err();
  for (int frame = 1; frame <= kFrames; ++frame) {
    // The word after the number matters: "render 2 written" cannot match the line of render 24, as
    // "render 2" alone would.
    EXPECT_NE(log.find("image of render " + std::to_string(frame) + " written"), std::string::npos)
        << "frame " << frame;
  }
}

TEST(Status, ARestartedServerIsReportedOnceAndTheSceneSentAgain) {
  Served s;
  s.start({"--size", "64x48"});
  // Sent messages are kept, which resend() below depends on.
  qvx::Viewer viewer = connect_to(s.name, true);
  const std::uint32_t first = viewer.generation();
  ASSERT_NE(first, 0u);
  qvx::Style style;
  style.colour = {0.0f, 1.0f, 0.0f};
  ASSERT_TRUE(viewer.polyline(ring(100), style).ok());
  ASSERT_TRUE(viewer.points(ring(10, 5.0f), qvx::Style{}).ok());
  ASSERT_FALSE(viewer.camera(looking_down()));
  ASSERT_FALSE(viewer.background({0.1f, 0.1f, 0.1f}));
  // Object 2 is the point set, the second object sent; the polyline is object 1.
  ASSERT_FALSE(viewer.remove(2));
  qvx::RenderOptions wait;
  wait.wait = true;
  ASSERT_FALSE(viewer.render(wait));
  // Another viewer that holds the first server's picture section, and
  // makes no call until the end (so it does not learn of the restart).
  qvx::Viewer other = connect_to(s.name);
  qvx::Result<qvx::Picture> small = other.snapshot();
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_EQ(small->width, 64u);

  s.server.stop();  // killed: nothing of it is left to say goodbye
  ServerProcess second(s.folder, "second");
  const std::string trace = s.folder.file("second-trace.txt");
  // Only the second server writes this trace, so it holds the scene as sent again and nothing of
  // the first sending.
  s.start({"--trace", trace, "--size", "80x60"}, &second);

  const qvx::Error noticed = viewer.render();
  ASSERT_TRUE(noticed);
  EXPECT_EQ(noticed.code(), XQueueResult::ServerRestarted);
  EXPECT_NE(noticed.message().find("restarted"), std::string::npos) << noticed.message();
  EXPECT_NE(noticed.message().find("resend"), std::string::npos) << noticed.message();
  // The failed call has already moved the viewer on to the new generation, so the restart is not
  // reported a second time.
  EXPECT_EQ(viewer.generation(), first + 1);
  // Once: the next call goes through.
  const qvx::Error resent = viewer.resend();
  ASSERT_FALSE(resent) << resent.message();
  const qvx::Error drawn = viewer.render(wait);
  ASSERT_FALSE(drawn) << drawn.message();
  qvx::Result<qvx::ServerState> state = viewer.server_state();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->generation, first + 1);
  EXPECT_EQ(state->objects, 1u);  // the removed point set stays removed
  EXPECT_EQ(state->points, 100u);
  // The background, the polyline's build (begin, two points records,
  // end), the camera.
  const std::vector<TraceLine> lines = read_trace(trace);
  // Must be an ASSERT: the checks below index up to lines[6].
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0].command, "setBackGround");
  EXPECT_EQ(lines[1].command, "objBegin");
  EXPECT_EQ(lines[1]["colour"], "0,1,0");
  EXPECT_EQ(lines[2].command, "objPoints");
  EXPECT_EQ(lines[3].command, "objPoints");
  // The second record reports 100, the whole polyline and not just its own share.
  EXPECT_EQ(lines[3]["points"], "100");
  EXPECT_EQ(lines[4].command, "objEnd");
  EXPECT_EQ(lines[4]["result"], "ok");
  EXPECT_EQ(lines[5].command, "setCamera");
  EXPECT_EQ(lines[6].command, "render");
  // This is the first render the second server gets, yet its ticket is 2: the numbering goes on
  // from the viewer's earlier render, and the refused render used up no number.
  EXPECT_EQ(lines[6]["ticket"], "2");
  // The new server's pictures are of its own size.
  qvx::Result<qvx::Picture> larger = viewer.snapshot();
  ASSERT_TRUE(larger.ok()) << larger.error().message();
  EXPECT_EQ(larger->width, 80u);
  EXPECT_EQ(larger->height, 60u);
  // Each viewer finds out for itself. This one made no call since the restart, so its first call
  // gets the report although the other viewer has long since resent.
  EXPECT_EQ(other.clear().code(), XQueueResult::ServerRestarted);
}

TEST(Status, AViewerThatKeepsNothingSaysHowToResend) {
  Served s;
  s.start();
  qvx::Viewer viewer = connect_to(s.name);
  ASSERT_TRUE(viewer.polyline(ring(10), qvx::Style{}).ok());
  s.server.stop();
  ServerProcess second(s.folder, "second");
  s.start({}, &second);
  const qvx::Error noticed = viewer.clear();
  EXPECT_EQ(noticed.code(), XQueueResult::ServerRestarted);
  EXPECT_NE(noticed.message().find("keep_sent"), std::string::npos) << noticed.message();
  // With nothing kept, resend() is refused as a bad argument, but the viewer stays usable: the
  // clear() after it goes through to the new server.
  const qvx::Error resent = viewer.resend();
  EXPECT_EQ(resent.code(), XQueueResult::BadArgument);
  EXPECT_FALSE(viewer.clear());
}

// A server stand-in in this process: creates the queue (and, when asked, a
// status) and takes every message, telling the status of renders received
// as `tell` says, never drawing.
class StandIn {
 public:
  // kNothing takes renders silently, kReceived reports them as received only, and kCannotDraw also
  // reports each as drawn without success.
  enum class Tell { kNothing, kReceived, kCannotDraw };

  StandIn(const std::string& name, bool with_status, Tell tell) : tell_(tell) {
    EXPECT_EQ(queue_.create(name.c_str(), 256, 512), XQueueResult::Ok);
    if (with_status) {
      EXPECT_EQ(status_.create(name, 64, 48, false), "");
    }
    if (tell == Tell::kCannotDraw) status_.set_drawing(false);
    // Started last, once the queue, the status and its drawing flag are set up, so the thread sees
    // them complete and a viewer can connect as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~StandIn() {
    // The thread uses the other members, so it has to be joined before they are destroyed. It
    // looks at the flag between waits of 20 ms, which keeps the join short.
    stop_ = true;
    thread_.join();
  }

 private:
  void serve() {
    // The queue is created on the test's thread; this one only receives.
    std::vector<unsigned char> buffer(4096);
    std::uint64_t renders = 0;
    while (!stop_) {
      queue_.wait_for_message(20);
      // Drains what has queued up; any result other than Ok goes back to the outer loop, where the
      // stop flag is checked.
      for (;;) {
        // Holds the buffer's size going in and the message's length coming out, so it is set
        // afresh for each receive.
        std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
        std::uint32_t sequence = 0;
        if (queue_.receive(buffer.data(), &length, &sequence, nullptr, 1000) != XQueueResult::Ok) {
          break;
        }
        const DecodedMessage message = decode_message(buffer.data(), length);
        // Other messages are taken and dropped. The check also ensures that std::get below finds a
        // RenderCommand.
        if (message.command != Command::kRender || !message.decoded()) continue;
        // Counted from 1, even when nothing is told.
        ++renders;
        if (tell_ == Tell::kNothing) continue;
        status_.render_received(renders, std::get<RenderCommand>(message.scene_command), 0, 0);
        if (tell_ == Tell::kCannotDraw) status_.render_drawn(renders, false);
      }
    }
  }

  XQueue queue_;
  StatusPublisher status_;
  Tell tell_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Status, WaitsThatCannotBeMetEndInAnError) {
  struct Case {
    const char* what;
    bool with_status;
    StandIn::Tell tell;
    XQueueResult code;
    const char* words;
  };
  const Case cases[] = {
      {"an older server", false, StandIn::Tell::kNothing, XQueueResult::NoStatus,
       "publishes no status"},
      {"a render received, never drawn", true, StandIn::Tell::kReceived, XQueueResult::WaitFailed,
       "render 2 not drawn within 300 ms"},
      {"a render never received", true, StandIn::Tell::kNothing, XQueueResult::WaitFailed,
       "not received by the server within 300 ms"},
      {"a server without OpenGL", true, StandIn::Tell::kCannotDraw, XQueueResult::ObjectError,
       "no OpenGL"},
  };
  for (const Case& c : cases) {
    const std::string name = test_support::unique_name("QVX stand-in");
    StandIn stand_in(name, c.with_status, c.tell);
    qvx::Viewer viewer = connect_to(name);
    // A plain render goes whatever the server.
    EXPECT_FALSE(viewer.render()) << c.what;
    qvx::RenderOptions wait;
    wait.wait = true;
    wait.timeout_ms = 300;
    const std::uint64_t start = platform::monotonic_ms();
    const qvx::Error error = viewer.render(wait);
    const std::uint64_t took = platform::monotonic_ms() - start;
    EXPECT_EQ(error.code(), c.code) << c.what << ": " << error.message();
    EXPECT_NE(error.message().find(c.words), std::string::npos) << c.what << ": " << error.message();
    // Only a wait that fails for lack of news may use up its 300 ms; the other errors are known
    // earlier and must come back sooner.
    if (c.code == XQueueResult::WaitFailed) {
      EXPECT_GE(took, 300u) << c.what;
    } else {
      EXPECT_LT(took, 300u) << c.what << ": refused at once";
    }
    const qvx::Result<qvx::Picture> picture = viewer.snapshot(300);
    EXPECT_EQ(picture.error().code(), c.code) << c.what;
  }
}

TEST(Status, APictureFileThatCannotBeWrittenEndsTheWait) {
  Served s;
  const std::string folder = s.folder.file("pictures");
  std::filesystem::create_directory(folder);
  const std::string image = folder + "/scene.png";
  s.start({"--image", image, "--size", "64x48"});
  qvx::Viewer viewer = connect_to(s.name);
  // The folder is there while the server starts and goes only afterwards, so the failure comes
  // when the picture is written, not at start-up.
  std::filesystem::remove_all(folder);
  qvx::RenderOptions wait;
  wait.wait = true;
  wait.timeout_ms = 20000;
  const qvx::Error error = viewer.render(wait);
  EXPECT_EQ(error.code(), XQueueResult::ObjectError) << error.message();
  EXPECT_NE(error.message().find("not written"), std::string::npos) << error.message();
}

TEST(Status, AServerThatStopsEndsTheWaitWithNoServer) {
  const std::string name = test_support::unique_name("QVX stand-in");
  auto queue = std::make_unique<XQueue>();
  ASSERT_EQ(queue->create(name.c_str(), 256, 512), XQueueResult::Ok);
  StatusPublisher status;
  ASSERT_EQ(status.create(name, 64, 48, false), "");
  qvx::Viewer viewer = connect_to(name);
  qvx::Result<qvx::RenderTicket> ticket = viewer.send_render(false);
  ASSERT_TRUE(ticket.ok()) << ticket.error().message();
  // Nothing ever receives from this queue, so the render is still pending when it closes. The
  // status object stays alive, and a wait that ran out would give WaitFailed, so NoServer shows
  // that the closed queue was noticed.
  queue->close();
  const qvx::Error error = viewer.wait_render(&ticket.value(), 20000);
  EXPECT_EQ(error.code(), XQueueResult::NoServer) << error.message();
}

}  // namespace
}  // namespace e2e
