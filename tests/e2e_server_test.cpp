// e2e_server_test.cpp: the render server program as a separate process,
// fed through its queue by this test: malformed messages, a client that
// dies in the middle of a send, a server killed under a streaming client, a
// second server on the same name, stop requests and the command line. Every test serves a queue name of its own.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include "scene_wire/scene_records.h"
#include "server/intake/command_decoder.h"
#include "tests/e2e_process.h"
#include "tests/e2e_support.h"
#include "tests/support/test_support.h"
#include "xqueue/xqueue.h"

namespace e2e {
namespace {

// These servers are about serving: no window, even where a display is
// there. Set before any test starts one; the servers inherit it.
const bool kServersHeadless = set_environment("QVX_SERVER_HEADLESS", "1");

using Bytes = std::vector<unsigned char>;

constexpr std::uint32_t kSendTimeoutMs = 1000;

template <class Record>
Bytes bytes_of(const Record& record, std::size_t length = sizeof(Record)) {
  Bytes bytes(length, 0);
  std::memcpy(bytes.data(), &record, std::min(length, sizeof record));
  return bytes;
}

Bytes command_message(const char* command, std::size_t length,
                      std::int32_t id = 0, std::int32_t kind = 0) {
  SceneRecord record{};
  std::memcpy(record.header.command, command,
              std::min(std::strlen(command), kCommandBytes));
  record.header.object_id = id;
  record.header.record_kind = kind;
  return bytes_of(record, length);
}

Bytes write_message(std::int32_t id, std::uint32_t count) {
  SceneRecord record{};
  std::memcpy(record.header.command, kCommandWrite, sizeof kCommandWrite);
  record.header.object_id = id;
  record.point_count = count;
  for (std::uint32_t i = 0; i < count && i < kPointsPerRecord; ++i) {
    record.points[i].x = static_cast<float>(i);
  }
  return bytes_of(record);
}

XQueueResult send_retrying(XQueue* queue, const Bytes& bytes) {
  // 7 once is the queue's report that this send repaired it after a dead
  // sender; the next attempt goes through.
  XQueueResult result = XQueueResult::WaitFailed;
  for (int attempt = 0; attempt < 5 && result == XQueueResult::WaitFailed;
       ++attempt) {
    result = queue->send(bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                         kSendTimeoutMs);
  }
  return result;
}

// A server on a fresh queue name that stops after its first render.
struct ServedQueue {
  ScratchFolder folder;
  std::string name = test_support::unique_name("QVX e2e");
  std::string trace = folder.file("trace.txt");
  ServerProcess server{folder, "server"};
  XQueue client;

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--queue", name, "--trace", trace,
                                  "--exit-after-renders", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string why;
    ASSERT_TRUE(server.start(args, &why)) << why;
    ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
  }
};

// The server's log line for the message of that sequence number.
std::string log_line_of(const std::string& log, const std::string& sequence) {
  const std::string mark = "QVX: #" + sequence + " ";
  const std::size_t at = log.find(mark);
  if (at == std::string::npos) return "<no log line for #" + sequence + ">";
  return log.substr(at, log.find('\n', at) - at);
}

struct BadMessage {
  const char* what;
  Bytes bytes;
  SkipReason reason;
};

TEST(e2e_server, SkipsBadMessagesWithTheirReasonAndKeepsServing) {
  ServedQueue served;
  ASSERT_NO_FATAL_FAILURE(served.start());

  const std::vector<BadMessage> bad = {
      {"short clearAll", command_message(kCommandClearAll, 100),
       SkipReason::kTooShort},
      {"short write", command_message(kCommandWrite, 1991),
       SkipReason::kTooShort},
      {"short setCamera", command_message(kCommandSetCamera, 271),
       SkipReason::kTooShort},
      {"unterminated", command_message("abcdefghijklmnopq", 184),
       SkipReason::kUnterminatedCommand},
      {"unknown", command_message("paint", 184), SkipReason::kUnknownCommand},
      {"write before new", write_message(1, 3), SkipReason::kUnknownObject},
      {"delete of nothing", command_message(kCommandDelete, 184, 42),
       SkipReason::kUnknownObject},
      {"one byte too long", command_message(kCommandRender, 1993),
       SkipReason::kOversized},
      // Larger than the server's first receive buffer: it has to size a
      // bigger one and still skip it.
      {"50 kB", command_message(kCommandNew, 50000, 1, kKindPolyline),
       SkipReason::kOversized},
  };
  Bytes too_many = write_message(1, 0);
  const std::uint32_t sixty_five = 65;
  std::memcpy(too_many.data() + offsetof(SceneRecord, point_count),
              &sixty_five, sizeof sixty_five);

  for (const BadMessage& message : bad) {
    ASSERT_EQ(send_retrying(&served.client, message.bytes), XQueueResult::Ok)
        << message.what;
  }
  const Bytes good[] = {command_message(kCommandNew, 184, 1, kKindPolyline),
                        too_many, write_message(1, 64),
                        command_message(kCommandRender, 184)};
  for (const Bytes& message : good) {
    ASSERT_EQ(send_retrying(&served.client, message), XQueueResult::Ok);
  }
  served.client.close();
  EXPECT_EQ(served.server.wait_exit(), 0) << served.server.err();

  const std::vector<TraceLine> trace = read_trace(served.trace);
  ASSERT_EQ(trace.size(), bad.size() + 4) << read_file(served.trace);
  const std::string log = served.server.err();
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i].what);
    EXPECT_EQ(trace[i]["result"], "skipped");
    EXPECT_EQ(trace[i]["reason"], skip_reason_code(bad[i].reason));
    EXPECT_EQ(trace[i]["length"], std::to_string(bad[i].bytes.size()));
    const std::string logged = log_line_of(log, trace[i]["sequence"]);
    EXPECT_NE(logged.find(" skipped "), std::string::npos) << logged;
    EXPECT_NE(logged.find(skip_reason_text(bad[i].reason)), std::string::npos)
        << logged;
  }
  const std::size_t n = bad.size();
  EXPECT_EQ(trace[n].command, "new");
  EXPECT_EQ(trace[n]["result"], "ok");
  EXPECT_EQ(trace[n + 1]["reason"], "too-many-points");
  EXPECT_EQ(trace[n + 2]["result"], "ok");
  EXPECT_EQ(trace[n + 3].command, "render");
  EXPECT_EQ(trace[n + 3]["objects"], "1");
  EXPECT_EQ(trace[n + 3]["points"], "64");
  EXPECT_NE(log.find(std::to_string(bad.size() + 4) + " messages received, 3 "
                     "applied, " +
                     std::to_string(bad.size() + 1) + " skipped"),
            std::string::npos)
      << log;
}

// Dies with status 3 inside a store, holding the write mutex and the writer
// turn, after the message's first block joined the message list.
QVX_CHILD(die_while_sending) {
  XQueue queue;
  if (queue.open(args.at(0).c_str()) != XQueueResult::Ok) return 1;
  xqueue_testing::set_store_hook([](xqueue_testing::StorePoint point) {
    if (point == xqueue_testing::StorePoint::kLengthWritten) std::_Exit(3);
  });
  const Bytes message = write_message(1, 64);
  queue.send(message.data(), static_cast<std::uint32_t>(message.size()),
             kSendTimeoutMs);
  return 0;
}

// Cameras a client may send that cannot be used as they are: each gives
// its log line, and the render still writes a picture.
TEST(e2e_server, OddCamerasGiveALogLineAndAPicture) {
  struct Row {
    const char* what;
    double eye_z;
    double near_distance;
    double far_distance;
    const char* note;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {"eye on the target", 0.0, 55, 64, "give no view direction"},
      {"near zero", 60.0, 0, 64, "near 0 is not a positive distance"},
      {"near not a number", 60.0, nan, 64, "is not a positive distance"},
      {"far below near", 60.0, 55, 10, "far 10 is not beyond near 55"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ServedQueue served;
    const std::string picture = served.folder.file("odd.png");
    served.start({"--image", picture, "--size", "320x240"});
    SceneRecord object{};
    fill_object_defaults(&object, kKindPolyline, 1, 0);
    std::memcpy(object.header.command, kCommandNew, sizeof kCommandNew);
    CameraRecord camera{};
    std::memcpy(camera.header.command, kCommandSetCamera,
                sizeof kCommandSetCamera);
    camera.eye[2] = row.eye_z;
    camera.near_distance = row.near_distance;
    camera.far_distance = row.far_distance;
    for (const Bytes& message :
         {bytes_of(object, kHeaderBytes), write_message(1, 10),
          bytes_of(camera), command_message(kCommandRender, kHeaderBytes)}) {
      ASSERT_EQ(send_retrying(&served.client, message), XQueueResult::Ok);
    }
    served.client.close();
    EXPECT_EQ(served.server.wait_exit(), 0) << served.server.err();
    const std::string log = served.server.err();
    EXPECT_NE(log.find("QVX: camera: "), std::string::npos) << log;
    EXPECT_NE(log.find(row.note), std::string::npos) << log;
    EXPECT_NE(log.find("image of render 1 written to '" + picture + "' (320x240"),
              std::string::npos)
        << log;
    EXPECT_TRUE(std::filesystem::exists(picture));
  }
}

// A scene at the size limit, sent through the queue: the point past the
// limit is refused, and the render gives a picture of every point.
TEST(e2e_server, ASceneAtTheSizeLimitIsDrawn) {
  ServedQueue served;
  const std::string picture = served.folder.file("full.png");
  served.start({"--image", picture, "--size", "320x240", "--no-preview"});
  SceneRecord object{};
  fill_object_defaults(&object, kKindPolyline, 1, 0);
  std::memcpy(object.header.command, kCommandNew, sizeof kCommandNew);
  ASSERT_EQ(send_retrying(&served.client, bytes_of(object, kHeaderBytes)),
            XQueueResult::Ok);
  SceneRecord chunk{};
  std::memcpy(chunk.header.command, kCommandWrite, sizeof kCommandWrite);
  chunk.header.object_id = 1;
  chunk.point_count = kPointsPerRecord;
  // A spiral: every write one turn further out.
  const std::size_t writes = (std::size_t{1} << 22) / kPointsPerRecord;
  for (std::size_t w = 0; w < writes; ++w) {
    for (std::size_t i = 0; i < kPointsPerRecord; ++i) {
      const double a = 6.283185307179586 * static_cast<double>(i) / 64.0;
      const double r = 1.0 + 9.0 * static_cast<double>(w) / static_cast<double>(writes);
      chunk.points[i].x = static_cast<float>(r * std::cos(a));
      chunk.points[i].y = static_cast<float>(r * std::sin(a));
    }
    ASSERT_EQ(send_retrying(&served.client, bytes_of(chunk)), XQueueResult::Ok)
        << "write " << w;
  }
  chunk.point_count = 1;
  ASSERT_EQ(send_retrying(&served.client, bytes_of(chunk)), XQueueResult::Ok);
  ASSERT_EQ(send_retrying(&served.client,
                          command_message(kCommandRender, kHeaderBytes)),
            XQueueResult::Ok);
  served.client.close();
  const int status = served.server.wait_exit();
  const std::string log = served.server.err();
  // The end of the log says why (a sanitizer's report comes last).
  EXPECT_EQ(status, 0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_NE(log.find("skipped write (1992 bytes): the scene is at its size limit"),
            std::string::npos);
  EXPECT_NE(log.find("points=4194304"), std::string::npos);
  // Every point drawn: nothing is thinned, and the log says nothing of it.
  EXPECT_EQ(log.find("thinned"), std::string::npos);
  EXPECT_NE(log.find("image of render 1 written to '" + picture), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(picture));
}

TEST(e2e_server, KeepsServingAfterAClientDiesWhileSending) {
  ServedQueue served;
  ASSERT_NO_FATAL_FAILURE(served.start());
  ASSERT_EQ(send_retrying(&served.client, command_message(kCommandNew, 184, 1,
                                                          kKindPolyline)),
            XQueueResult::Ok);

  platform::ChildHandle child;
  ASSERT_EQ(test_support::spawn_child("die_while_sending", {served.name},
                                      &child),
            platform::Status::kOk);
  ASSERT_EQ(test_support::wait_child(child, kRunBoundMs), 3);

  // The dead sender left its blocks off both lists and the write mutex
  // abandoned: the server sees no message, and with nobody sending it
  // repairs the queue itself on its idle time-outs (a receive that finds
  // nothing queued while blocks are missing looks at the write mutex).
  const QueueHeader* header = served.client.header();
  EXPECT_TRUE(test_support::eventually(
      [&] { return load(header->free_count) == served.client.capacity(); },
      10000))
      << "the idle server did not recover the dead sender's blocks: "
      << load(header->free_count) << " of " << served.client.capacity()
      << " free";
  // A send waits for the writer turn without limit: taken with a bound
  // first, a turn that never comes back fails here instead of hanging.
  ASSERT_EQ(served.client.wait_writer_turn(10000), XQueueResult::Ok)
      << "the dead sender's writer turn did not come back within 10 s";
  served.client.signal_writers();
  ASSERT_EQ(send_retrying(&served.client, write_message(1, 5)),
            XQueueResult::Ok);
  ASSERT_EQ(send_retrying(&served.client, command_message(kCommandRender, 184)),
            XQueueResult::Ok);
  EXPECT_EQ(served.server.wait_exit(), 0) << served.server.err();

  // The torn message never arrives; everything around it does.
  const std::vector<TraceLine> trace = read_trace(served.trace);
  ASSERT_EQ(trace.size(), 3u) << read_file(served.trace);
  EXPECT_EQ(trace[0].command, "new");
  EXPECT_EQ(trace[1].command, "write");
  EXPECT_EQ(trace[1]["points"], "5");
  EXPECT_EQ(trace[2].command, "render");
  EXPECT_EQ(trace[2]["points"], "5");
}

TEST(e2e_server, AClientStreamingIntoAKilledServerStops) {
  // The seed's client sends with a 100 ms time-out; a server killed under
  // it must turn its sends into 11 within 1 s, whether the queue still had
  // room or had filled, and every send after that must return at once.
  constexpr std::uint32_t kStreamTimeoutMs = 100;
  constexpr std::uint64_t kNoticedWithinMs = 1000;
  std::mt19937 random(platform::current_process_id());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchFolder folder;
    const std::string name = test_support::unique_name("QVX e2e killed");
    ServerProcess server{folder, "server"};
    std::string why;
    ASSERT_TRUE(server.start({"--queue", name}, &why)) << why;
    XQueue client;
    ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
    ASSERT_EQ(send_retrying(&client, command_message(kCommandNew, 184, 1,
                                                     kKindPolyline)),
              XQueueResult::Ok);

    const Bytes chunk = write_message(1, kPointsPerRecord);
    std::atomic<std::uint64_t> kill_started{0};
    std::atomic<std::uint64_t> kill_done{0};
    const auto delay = static_cast<std::uint32_t>(random() % 500);
    const std::uint32_t pid = server.pid();
    std::thread killer([&] {
      platform::sleep_ms(delay);
      kill_started = platform::monotonic_ms();
      kill_by_id(pid);
      kill_done = platform::monotonic_ms();
    });
    XQueueResult result = XQueueResult::Ok;
    std::uint64_t sent = 0;
    const std::uint64_t give_up = platform::monotonic_ms() + 30000;
    while (platform::monotonic_ms() < give_up) {
      result = client.send(chunk.data(), static_cast<std::uint32_t>(chunk.size()),
                           kStreamTimeoutMs);
      if (result == XQueueResult::NoServer) break;
      if (result == XQueueResult::Ok) ++sent;
    }
    const std::uint64_t noticed = platform::monotonic_ms();
    killer.join();
    ASSERT_EQ(result, XQueueResult::NoServer)
        << "still sending (last result " << to_int(result) << ", " << sent
        << " chunks taken) 30 s after the server was killed";
    EXPECT_GE(noticed, kill_started.load()) << "NoServer before the kill";
    EXPECT_LE(noticed, kill_done.load() + kNoticedWithinMs)
        << "NoServer " << noticed - kill_done.load() << " ms after the kill";
    const std::uint64_t after = platform::monotonic_ms();
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(client.send(chunk.data(), static_cast<std::uint32_t>(chunk.size()),
                            kStreamTimeoutMs),
                XQueueResult::NoServer);
    }
    EXPECT_LT(platform::monotonic_ms() - after, 1000u)
        << "the sends after the death still waited";
    server.stop();
  }
}

TEST(e2e_server, RefusesASecondServerOnTheSameName) {
  ServedQueue served;
  ASSERT_NO_FATAL_FAILURE(served.start());
  const ProgramRun second =
      run_program(server_program(),
                  {"--queue", served.name, "--trace", served.trace},
                  served.folder, "second");
  EXPECT_EQ(second.exit_code, to_int(XQueueResult::CreateFailed));
  EXPECT_NE(second.err.find("cannot create queue '" + served.name + "'"),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("; it is served by thread "), std::string::npos) << second.err;
  EXPECT_EQ(second.out, "");

  // The first still serves, and its trace was not touched by the second.
  ASSERT_EQ(send_retrying(&served.client, command_message(kCommandRender, 184)),
            XQueueResult::Ok);
  EXPECT_EQ(served.server.wait_exit(), 0) << served.server.err();
  const std::vector<TraceLine> trace = read_trace(served.trace);
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].command, "render");
}

// A party that is no server holds the queue's server-life mutex: the
// server cannot hold what tells its clients that it lives, so it refuses
// the queue, and its log line says who holds the mutex (the thread and
// process where the system tells, as on Linux), not that another server
// might serve it.
TEST(e2e_server, AHeldServerLifeMutexIsNamedInTheRefusal) {
  ScratchFolder folder;
  const std::string name = test_support::unique_name("QVX life held");
  char full_name[XQueue::kNameCapacity];
  XQueue::make_full_name(name.c_str(), full_name);
  platform::MutexHandle life;
  bool existed = true;
  ASSERT_EQ(platform::create_mutex((std::string("XQueue_ServerLife_") + full_name).c_str(), &life,
                                   &existed),
            platform::Status::kOk);
  std::atomic<std::uint32_t> holder{0};
  std::atomic<bool> done{false};
  std::thread holding([&] {
    if (platform::wait_mutex(life, 0) != platform::WaitResult::kSignalled) return;
    holder = platform::current_thread_id();
    while (!done) platform::sleep_ms(5);
    platform::release_mutex(life);
  });
  ASSERT_TRUE(test_support::eventually([&] { return holder != 0; }));
  const ProgramRun refused =
      run_program(server_program(), {"--queue", name, "--headless"}, folder, "refused");
  done = true;
  holding.join();
  EXPECT_EQ(refused.exit_code, to_int(XQueueResult::CreateFailed)) << refused.err;
  EXPECT_EQ(refused.err.find("another server serving"), std::string::npos) << refused.err;
#if defined(_WIN32)
  const std::string who = "held by another process, which does not serve it";
#else
  const std::string who = "held by thread " + std::to_string(holder.load()) + " of process " +
                          std::to_string(platform::current_process_id());
#endif
  EXPECT_NE(refused.err.find("its server-life mutex is " + who), std::string::npos)
      << refused.err;
}

// A test run that starts a server, detached as a client starts one, and
// then fails without stopping it (here: it ends at once, as a crash or the
// watchdog's abort would). Its test main set the server's
// QVX_SERVER_END_WITH_THREAD to its own main thread, which the server
// inherits.
QVX_CHILD(start_a_server_and_fail) {
  const platform::Status launched = platform::launch_detached(
      server_program().string(), {"--queue", args.at(0), "--headless", "--pid-file", args.at(1)},
      args.at(2));
  if (launched != platform::Status::kOk) return 2;
  if (!test_support::eventually([&] { return read_pid_file(args.at(1)) != 0; }, 30000)) return 3;
  std::_Exit(1);
}

// A failed run leaves no server running: the server it started stops once
// the run's main thread has ended.
TEST(e2e_server, AServerEndsWithTheTestRunThatStartedIt) {
  ScratchFolder folder;
  const std::string pid_file = folder.file("server.pid");
  // The child is a run of its own: it sets the variable to its own thread.
  const char* outer = std::getenv(test_support::kEndServersWithVariable);
  const std::string kept = outer != nullptr ? outer : "";
  ASSERT_TRUE(unset_environment(test_support::kEndServersWithVariable));
  platform::ChildHandle run;
  const platform::Status spawned = test_support::spawn_child(
      "start_a_server_and_fail",
      {test_support::unique_name("QVX ends with its run"), pid_file, folder.file("server.log")},
      &run);
  if (!kept.empty()) set_environment(test_support::kEndServersWithVariable, kept);
  ASSERT_EQ(spawned, platform::Status::kOk);
  ASSERT_EQ(test_support::wait_child(run), 1);
  const std::uint32_t pid = read_pid_file(pid_file);
  ASSERT_NE(pid, 0u) << "the run's server wrote no pid file";
  const bool ended = test_support::eventually([&] { return !is_running(pid); }, 10000);
  if (!ended) kill_by_id(pid);
  EXPECT_TRUE(ended) << "the server outlived the failed run that started it by 10 s";
  EXPECT_NE(read_file(folder.file("server.log")).find("stopped (the thread it ends with ended)"),
            std::string::npos)
      << read_file(folder.file("server.log"));
}

TEST(e2e_server, StopsCleanlyOnInterruptAndTerminate) {
  struct Row {
    StopRequest request;
    const char* logged;
  };
  const Row rows[] = {{StopRequest::kInterrupt, "stopped (SIGINT)"},
                      {StopRequest::kTerminate, "stopped (SIGTERM)"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.logged);
    ScratchFolder folder;
    ServerProcess server(folder, "server");
    std::string why;
    ASSERT_TRUE(server.start(
        {"--queue", test_support::unique_name("QVX e2e stop")}, &why))
        << why;
    if (!request_stop(server.pid(), row.request)) {
      // Wine delivers SIGINT from Linux as Ctrl-C, but a Windows program
      // cannot send one to a process outside its console group.
      GTEST_SKIP() << "this build cannot send a stop request to another "
                      "process";
    }
    EXPECT_EQ(server.wait_exit(), 0) << server.err();
    EXPECT_NE(server.err().find(row.logged), std::string::npos)
        << server.err();
    EXPECT_FALSE(std::filesystem::exists(server.pid_file()));
  }
}

TEST(e2e_server, CommandLineOutcomes) {
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    const char* out_part;
    const char* err_part;
  };
  const Row rows[] = {
      {{"--help"}, 0, "usage: QVX.exe [sc] [options]", ""},
      {{"--version"}, 0, "QVX.exe render server ", ""},
      {{"--bogus"}, 2, "", "unknown argument '--bogus'"},
      {{"sc", "--capacity", "10"}, 2, "", "--capacity must be"},
      // Geometry the options let through but the queue refuses: the region
      // would not fit in 32 bits.
      {{"--queue", test_support::unique_name("QVX e2e geometry"),
        "--capacity", "1048576", "--block-size", "65536"},
       to_int(XQueueResult::BadArgument), "", "cannot create queue"},
  };
  ScratchFolder folder;
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front());
    const ProgramRun run = run_program(server_program(), row.args, folder,
                                       "run" + std::to_string(index++));
    EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
    EXPECT_NE(run.out.find(row.out_part), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(row.err_part), std::string::npos) << run.err;
  }
}

// A file the server cannot write is refused at start with the system's
// reason: the picture as a usage error (2), before anything is served, the
// trace and the pid file with 1. The missing folder stands for every
// folder that cannot be written (the tests may run as root, whom modes do
// not stop).
TEST(e2e_server, FilesThatCannotBeWrittenAreRefusedAtStartWithTheReason) {
  ScratchFolder folder;
  const std::string missing = folder.file("no-such-folder");
  const std::string no_such = std::strerror(ENOENT);
  struct Row {
    const char* option;
    std::string path;
    int exit_code;
    std::string err_part;
  };
  const Row rows[] = {
      {"--image", missing + "/scene.png", 2,
       "cannot write the image file: cannot create '" + missing +
           "/scene.png.tmp': " + no_such},
      {"--image", folder.file(""), 2, "' is a folder"},
      {"--trace", missing + "/trace.txt", 1,
       "cannot open the trace file '" + missing + "/trace.txt': " + no_such},
      {"--pid-file", missing + "/server.pid", 1,
       "cannot write the pid file: cannot create '" + missing +
           "/server.pid.tmp': " + no_such},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option);
    const ProgramRun run = run_program(
        server_program(),
        {"--queue", test_support::unique_name("QVX e2e files"), "--headless",
         row.option, row.path},
        folder, "run" + std::to_string(index++));
    EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
    EXPECT_NE(run.err.find(row.err_part), std::string::npos) << run.err;
    // Refused before serving: no readiness line.
    EXPECT_EQ(run.out, "");
  }
}

// With a render limit, a picture that could not be written makes the
// exit status 1, and the final line counts it.
TEST(e2e_server, APictureThatCouldNotBeWrittenMakesABoundedRunFail) {
  ServedQueue served;
  const std::string pictures = served.folder.file("pictures");
  std::filesystem::create_directories(pictures);
  const std::string picture = pictures + "/scene.png";
  served.start({"--image", picture, "--size", "64x48", "--no-preview",
                "--headless"});
  // Writable at start; gone by the render.
  std::filesystem::remove_all(pictures);
  ASSERT_EQ(send_retrying(&served.client,
                          command_message(kCommandRender, kHeaderBytes)),
            XQueueResult::Ok);
  served.client.close();
  EXPECT_EQ(served.server.wait_exit(), 1) << served.server.err();
  const std::string log = served.server.err();
  EXPECT_NE(log.find("cannot write the image: cannot create '" + picture +
                     ".tmp': " + std::strerror(ENOENT)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("1 renders; scene: 0 objects, 0 points; 1 picture not "
                     "written"),
            std::string::npos)
      << log;
}

// The serving thread writes its lines in batches; a server that has
// nothing more to do has written them all, without being stopped.
TEST(e2e_server, AnIdleServersLogHoldsEveryMessage) {
  ServedQueue served;
  ASSERT_NO_FATAL_FAILURE(served.start());
  constexpr int kMessages = 300;
  for (int id = 1; id <= kMessages; ++id) {
    ASSERT_EQ(send_retrying(&served.client,
                            command_message(kCommandNew, 184, id, kKindPolyline)),
              XQueueResult::Ok);
  }
  const std::string last = "QVX: #" + std::to_string(kMessages) + " new ";
  const std::uint64_t deadline = platform::monotonic_ms() + 10000;
  while (served.server.err().find(last) == std::string::npos &&
         platform::monotonic_ms() < deadline) {
    platform::sleep_ms(20);
  }
  EXPECT_NE(served.server.err().find(last), std::string::npos)
      << "the line of the last message is not in the log of the idle server "
         "after 10 s";
  ASSERT_EQ(send_retrying(&served.client, command_message(kCommandRender, 184)),
            XQueueResult::Ok);
  served.client.close();
  EXPECT_EQ(served.server.wait_exit(), 0);
  const std::string log = served.server.err();
  // In order, each once.
  std::size_t at = 0;
  for (int n = 1; n <= kMessages + 1; ++n) {
    const std::size_t found = log.find("QVX: #" + std::to_string(n) + " ", at);
    ASSERT_NE(found, std::string::npos) << "no line for message " << n;
    at = found + 1;
  }
}

// A render that changes only the camera draws what the renderer holds; a
// render after the objects changed draws them anew. Three renders: one
// object, the same seen from nearer, then a second object beside it, which
// the third preview must show.
TEST(e2e_server, RendersAfterACameraChangeAndAfterAnObjectChange) {
  ScratchFolder folder;
  ServerProcess server(folder, "server");
  const std::string name = test_support::unique_name("QVX e2e restamp");
  std::string why;
  ASSERT_TRUE(server.start({"--queue", name, "--exit-after-renders", "3",
                            "--size", "320x240"},
                           &why))
      << why;
  XQueue client;
  ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
  CameraRecord nearer{};
  fill_camera_defaults(&nearer, 0);
  std::memcpy(nearer.header.command, kCommandSetCamera, sizeof kCommandSetCamera);
  nearer.eye[2] = 500;
  nearer.near_distance = 400;
  nearer.far_distance = 600;
  Bytes beside = write_message(2, 10);
  {
    SceneRecord record{};
    std::memcpy(&record, beside.data(), sizeof record);
    for (PointSample& p : record.points) p.y = 40.0f;
    beside = bytes_of(record);
  }
  const auto legends_of = [](const std::string& log) {
    std::vector<std::string> legends;
    for (std::size_t at = log.find("QVX: preview, "); at != std::string::npos;
         at = log.find("QVX: preview, ", at + 1)) {
      legends.push_back(log.substr(at, log.find('\n', at) - at));
    }
    return legends;
  };
  // Each render drawn before the next is sent: a frame not yet taken would
  // be replaced by the newer one.
  const auto render_and_wait = [&](std::size_t drawn) {
    ASSERT_EQ(send_retrying(&client, command_message(kCommandRender, 184)),
              XQueueResult::Ok);
    const std::uint64_t deadline = platform::monotonic_ms() + 20000;
    while (legends_of(server.err()).size() < drawn &&
           platform::monotonic_ms() < deadline) {
      platform::sleep_ms(10);
    }
    ASSERT_EQ(legends_of(server.err()).size(), drawn)
        << "render " << drawn << " not drawn after 20 s";
  };
  for (const Bytes& message :
       {command_message(kCommandNew, 184, 1, kKindPolyline), write_message(1, 10)}) {
    ASSERT_EQ(send_retrying(&client, message), XQueueResult::Ok);
  }
  ASSERT_NO_FATAL_FAILURE(render_and_wait(1));
  ASSERT_EQ(send_retrying(&client, bytes_of(nearer)), XQueueResult::Ok);
  ASSERT_NO_FATAL_FAILURE(render_and_wait(2));
  for (const Bytes& message :
       {command_message(kCommandNew, 184, 2, kKindPolyline), beside}) {
    ASSERT_EQ(send_retrying(&client, message), XQueueResult::Ok);
  }
  ASSERT_NO_FATAL_FAILURE(render_and_wait(3));
  client.close();
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
  const std::vector<std::string> legends = legends_of(server.err());
  ASSERT_EQ(legends.size(), 3u) << server.err();
  EXPECT_EQ(legends[0].find("not seen"), std::string::npos) << legends[0];
  EXPECT_EQ(legends[1].find("not seen"), std::string::npos) << legends[1];
  EXPECT_NE(legends[2].find("'*' id 2"), std::string::npos) << legends[2];
  EXPECT_EQ(legends[2].find("not seen"), std::string::npos) << legends[2];
}

// A numbered --image draws every render, in order, each with its own
// camera: 200 renders sent as fast as the queue takes them (64 blocks, so
// the client must wait for the server while it draws), 200 files. Each
// render pans the camera to a cell of a 20 x 10 grid, so that the one
// magenta marker lands 12 pixels further on in each picture.
TEST(e2e_server, ANumberedImageWritesEveryRenderInOrder) {
  ScratchFolder folder;
  ServerProcess server(folder, "server");
  const std::string name = test_support::unique_name("QVX e2e numbered");
  const std::filesystem::path frames = folder.file("frames");
  std::filesystem::create_directories(frames);
  constexpr int kRenders = 200;
  constexpr int kWidth = 320;
  constexpr int kHeight = 240;
  std::string why;
  const bool started = server.start(
      {"--queue", name, "--exit-after-renders", std::to_string(kRenders),
       "--capacity", "64", "--image", (frames / "%05d.png").string(), "--size",
       std::to_string(kWidth) + "x" + std::to_string(kHeight), "--no-preview"},
      &why);
  ASSERT_TRUE(started) << why;
  XQueue client;
  ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
  const auto send = [&client](const Bytes& bytes) {
    return client.send(bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                       30000);
  };
  SceneRecord object{};
  fill_object_defaults(&object, kKindPolyline, 1, 0);
  std::memcpy(object.header.command, kCommandNew, sizeof kCommandNew);
  object.header.colour[0] = 100;
  object.header.colour[1] = 0;
  object.header.colour[2] = 100;
  ASSERT_EQ(send(bytes_of(object, kHeaderBytes)), XQueueResult::Ok);
  SceneRecord marker{};
  std::memcpy(marker.header.command, kCommandWrite, sizeof kCommandWrite);
  marker.header.object_id = 1;
  marker.point_count = 1;
  marker.option_a = 2;  // a marker at each point
  ASSERT_EQ(send(bytes_of(marker)), XQueueResult::Ok);
  // Pixels per scene unit at depth 60; a cell is 12 pixels.
  const double focal = (kHeight / 2.0) / std::tan(12.5 * 3.141592653589793 / 180.0);
  const double cell = 12.0 * 60.0 / focal;
  const auto pan_of = [&](int render) {
    const int k = render - 1;
    return std::pair<double, double>{(k % 20 - 9.5) * cell, (k / 20 - 4.5) * cell};
  };
  for (int render = 1; render <= kRenders; ++render) {
    CameraRecord camera{};
    fill_camera_defaults(&camera, 0);
    std::memcpy(camera.header.command, kCommandSetCamera, sizeof kCommandSetCamera);
    const auto [x, y] = pan_of(render);
    camera.eye[0] = x;
    camera.eye[1] = y;
    camera.eye[2] = 60;
    camera.target[0] = x;
    camera.target[1] = y;
    camera.target[2] = 0;
    camera.near_distance = 50;
    camera.far_distance = 70;
    ASSERT_EQ(send(bytes_of(camera)), XQueueResult::Ok) << "render " << render;
    ASSERT_EQ(send(command_message(kCommandRender, 184)), XQueueResult::Ok)
        << "render " << render;
  }
  client.close();
  EXPECT_EQ(server.wait_exit(), 0) << server.err().substr(0, 2000);
  const std::string log = server.err();

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(frames)) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kRenders));
  std::size_t at = 0;
  for (int render = 1; render <= kRenders; ++render) {
    char file[16];
    std::snprintf(file, sizeof file, "%05d.png", render);
    ASSERT_EQ(files[static_cast<std::size_t>(render - 1)], file);
    // Logged in order, each render once.
    const std::size_t found = log.find(
        "QVX: image of render " + std::to_string(render) + " written to '", at);
    ASSERT_NE(found, std::string::npos) << "render " << render << "\n"
                                        << log.substr(0, 2000);
    at = found + 1;
    // The marker where this render's camera puts it: the centre of the
    // magenta pixels (the triad and the background hold none).
    int width = 0;
    int height = 0;
    int channels = 0;
    stbi_uc* pixels = stbi_load((frames / file).string().c_str(), &width,
                                &height, &channels, 3);
    ASSERT_NE(pixels, nullptr) << file << ": " << stbi_failure_reason();
    double sum_x = 0.0;
    double sum_y = 0.0;
    int count = 0;
    for (int py = 0; py < height; ++py) {
      for (int px = 0; px < width; ++px) {
        const stbi_uc* p =
            pixels + (static_cast<std::size_t>(py) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(px)) * 3;
        if (p[0] > 120 && p[2] > 120 && p[1] < 80) {
          sum_x += px + 0.5;
          sum_y += py + 0.5;
          ++count;
        }
      }
    }
    stbi_image_free(pixels);
    ASSERT_GT(count, 20) << file << ": no marker";
    const auto [x, y] = pan_of(render);
    // Panning right moves the marker left; up moves it down the picture.
    const double expect_x = kWidth / 2.0 - focal * x / 60.0;
    const double expect_y = kHeight / 2.0 + focal * y / 60.0;
    EXPECT_NEAR(sum_x / count, expect_x, 2.0) << file;
    EXPECT_NEAR(sum_y / count, expect_y, 2.0) << file;
  }
}

}  // namespace
}  // namespace e2e
