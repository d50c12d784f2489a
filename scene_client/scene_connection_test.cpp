// scene_connection_test.cpp: the connection against a real queue named
// "QVX Connection", whose server end this test process plays, and, in a
// child process, against no queue at all.
//
// Every test here uses the fixed queue name the connection opens, so CTest
// runs them under the resource lock qvx_connection. The binary lives in a
// folder of its own: the no-server test must find the stand-in QVX.exe, not
// the real server that is built next to the other programs.

#include "scene_client/scene_connection.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/test_support.h"
#include "xqueue/xqueue.h"

void PrintTo(XQueueResult result, std::ostream* out) { *out << to_int(result); }

namespace {

namespace fs = std::filesystem;

// A region small enough to be cheap, with one block per message.
constexpr std::uint32_t kTestCapacity = 64;
constexpr std::uint32_t kTestBlockSize = 2048;

using Message = std::vector<std::uint8_t>;

std::string command_of(const Message& message) {
  const auto* text = reinterpret_cast<const char*>(message.data());
  return std::string(text, strnlen(text, kCommandBytes));
}

template <class T>
T read_at(const Message& message, std::size_t offset) {
  T value{};
  if (offset + sizeof value <= message.size()) {
    std::memcpy(&value, message.data() + offset, sizeof value);
  }
  return value;
}

PointSample slot_of(const Message& message, std::size_t slot) {
  return read_at<PointSample>(message,
                              offsetof(SceneRecord, points) + slot * kPointBytes);
}

bool same_sample(const PointSample& a, const PointSample& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Sample k carries k * 8 + field in each of its floats: exact, and unlike
// every other sample's.
std::vector<PointSample> numbered_samples(std::size_t count) {
  std::vector<PointSample> samples(count);
  for (std::size_t k = 0; k < count; ++k) {
    float* fields = &samples[k].x;
    for (std::size_t f = 0; f < kFloatsPerPoint; ++f) {
      fields[f] = static_cast<float>(k * 8 + f);
    }
  }
  return samples;
}

// Fills the point area with a byte no sample contains, to show what is left
// alone.
constexpr std::uint8_t kUntouched = 0xA5;
void mark_point_area(SceneRecord* record) {
  std::memset(record->points, kUntouched, sizeof record->points);
}
bool bytes_are(const std::uint8_t* bytes, std::size_t count, std::uint8_t value) {
  for (std::size_t i = 0; i < count; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

// Every command a connection sends, with what each returned (send_new gives
// the id, the point writers their own result). Used where no send can work.
std::map<std::string, int> send_every_command(SceneConnection& connection) {
  static const std::vector<PointSample> samples = numbered_samples(100);
  std::map<std::string, int> results;

  SceneRecord polyline{};
  const std::int32_t id = connection.prepare_polyline(&polyline);
  results["send_new"] = connection.send_new(&polyline);
  polyline.point_count = 100;
  results["write_points"] = to_int(connection.write_points(&polyline, samples.data()));

  SceneRecord cloud{};
  connection.prepare_point_object(&cloud);
  cloud.point_object_count = 100;
  results["write_point_object"] =
      to_int(connection.write_point_object(&cloud, samples.data()));

  CameraRecord camera{};
  connection.prepare_camera(&camera);
  results["set_camera"] = to_int(connection.set_camera(&camera));
  BackgroundRecord background{};
  results["set_background"] = to_int(connection.set_background(&background));
  results["clear_all"] = to_int(connection.clear_all());
  results["delete_object"] = to_int(connection.delete_object(id));
  results["render"] = to_int(connection.render());
  results["commands_sent"] = connection.commands_sent();
  return results;
}

// What send_every_command gives on a first connection that cannot send.
const std::map<std::string, int> kNothingSent = {
    {"send_new", 1},      {"write_points", 0}, {"write_point_object", 0},
    {"set_camera", 1},    {"set_background", 1}, {"clear_all", 1},
    {"delete_object", 1}, {"render", 1},       {"commands_sent", 0},
};

class SceneConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SceneConnection::teardown();
    server_.close();
  }

  // Creates "QVX Connection" with this process as its server.
  ::testing::AssertionResult serve() {
    const XQueueResult result =
        server_.create(SceneConnection::kQueueName, kTestCapacity, kTestBlockSize);
    if (result == XQueueResult::Ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "cannot create the queue (" << to_int(result)
           << "); is a render server running?";
  }

  // Takes every queued message, oldest first.
  std::vector<Message> take_messages() {
    std::vector<Message> messages;
    for (std::uint32_t i = 0; i <= kTestCapacity; ++i) {
      Message message(kTestBlockSize);
      std::uint32_t length = kTestBlockSize;
      std::uint32_t sequence = 0;
      const XQueueResult result =
          server_.receive(message.data(), &length, &sequence, nullptr, 5000);
      if (result == XQueueResult::Empty) break;
      EXPECT_EQ(result, XQueueResult::Ok);
      if (result != XQueueResult::Ok) break;
      message.resize(length);
      messages.push_back(std::move(message));
    }
    return messages;
  }

  std::uint32_t clients_attached() const {
    return server_.header() == nullptr ? 0 : server_.header()->client_count;
  }

  XQueue server_;
};
// Test names start with the folder's name, so that ctest -R scene finds them.
using scene_connection = SceneConnectionTest;

// ---------------------------------------------------------------------------
// Points

TEST_F(scene_connection, PolylinePointsGoOutInChunksOfTheRecordsPointArea) {
  ASSERT_TRUE(serve());
  SceneConnection connection(3);
  struct Case {
    const char* name;
    std::uint32_t total;
    std::uint32_t bytes_per_point;
    std::vector<std::uint32_t> chunks;
  };
  const Case cases[] = {
      {"150 points", 150, 28, {64, 64, 22}},
      {"exactly one record", 64, 28, {64}},
      {"one past a record", 65, 28, {64, 1}},
      {"no points", 0, 28, {}},
      {"16-byte points, not copied", 200, 16, {112, 88}},
      {"1792-byte points, not copied", 3, 1792, {1, 1, 1}},
  };
  const std::vector<PointSample> samples = numbered_samples(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneRecord record{};
    connection.prepare_polyline(&record);
    record.header.bytes_per_point = c.bytes_per_point;
    record.point_count = c.total;
    mark_point_area(&record);
    const std::int32_t sent_before = connection.commands_sent();

    EXPECT_EQ(connection.write_points(&record, samples.data()), XQueueResult::Ok);
    EXPECT_EQ(record.point_count, c.total);
    EXPECT_EQ(connection.commands_sent() - sent_before,
              static_cast<std::int32_t>(c.chunks.size()));

    const std::vector<Message> messages = take_messages();
    ASSERT_EQ(messages.size(), c.chunks.size());
    const bool copied = c.bytes_per_point == kPointBytes;
    std::uint32_t start = 0;
    for (std::size_t m = 0; m < messages.size(); ++m) {
      SCOPED_TRACE(::testing::Message() << "message " << m);
      const Message& message = messages[m];
      ASSERT_EQ(message.size(), kSceneRecordBytes);
      EXPECT_EQ(command_of(message), "write");
      EXPECT_EQ(read_at<std::uint32_t>(message, 184), c.chunks[m]);
      // Header and options go out as the record has them.
      EXPECT_EQ(std::memcmp(message.data() + kCommandBytes,
                            reinterpret_cast<const std::uint8_t*>(&record) + kCommandBytes,
                            184 - kCommandBytes),
                0);
      if (copied) {
        for (std::uint32_t j = 0; j < c.chunks[m]; ++j) {
          ASSERT_TRUE(same_sample(slot_of(message, j), samples[start + j]))
              << "slot " << j;
        }
      } else {
        EXPECT_TRUE(bytes_are(message.data() + offsetof(SceneRecord, points),
                              kPointAreaBytes, kUntouched));
      }
      start += c.chunks[m];
    }
  }
}

TEST_F(scene_connection, RecordKeepsTheLastChunkOverTheTailOfTheOneBefore) {
  ASSERT_TRUE(serve());
  SceneConnection connection(0);
  const std::vector<PointSample> samples = numbered_samples(150);
  SceneRecord record{};
  connection.prepare_polyline(&record);
  record.point_count = 150;
  ASSERT_EQ(connection.write_points(&record, samples.data()), XQueueResult::Ok);

  EXPECT_EQ(record.point_count, 150u);
  for (std::size_t slot = 0; slot < kPointsPerRecord; ++slot) {
    // Slots 0-21 were rewritten by the 22-point last chunk (samples
    // 128-149); 22-63 still hold the second chunk's (samples 86-127).
    const std::size_t sample = slot < 22 ? 128 + slot : 64 + slot;
    EXPECT_TRUE(same_sample(record.points[slot], samples[sample])) << "slot " << slot;
  }
  // What the server got last is what the record holds now.
  const std::vector<Message> messages = take_messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(std::memcmp(messages[2].data() + offsetof(SceneRecord, points),
                        record.points, kPointAreaBytes),
            0);
}

TEST_F(scene_connection, PointObjectCountsAtOffset192AndCopiesSixteenBytes) {
  ASSERT_TRUE(serve());
  SceneConnection connection(0);
  const std::vector<PointSample> samples = numbered_samples(70);
  SceneRecord record{};
  connection.prepare_point_object(&record);
  ASSERT_EQ(record.header.record_kind, kKindPointObject);
  record.point_object_count = 70;
  record.point_count = 5;  // the polyline's count field: not this kind's
  mark_point_area(&record);

  EXPECT_EQ(connection.write_point_object(&record, samples.data()), XQueueResult::Ok);
  EXPECT_EQ(record.point_object_count, 70u);
  EXPECT_EQ(record.point_count, 5u);
  EXPECT_EQ(connection.commands_sent(), 2);

  const std::vector<Message> messages = take_messages();
  ASSERT_EQ(messages.size(), 2u);
  const std::uint32_t chunks[] = {64, 6};
  std::uint32_t start = 0;
  for (std::size_t m = 0; m < 2; ++m) {
    SCOPED_TRACE(::testing::Message() << "message " << m);
    ASSERT_EQ(messages[m].size(), kSceneRecordBytes);
    EXPECT_EQ(command_of(messages[m]), "write");
    EXPECT_EQ(read_at<std::uint32_t>(messages[m], 192), chunks[m]);
    EXPECT_EQ(read_at<std::uint32_t>(messages[m], 184), 5u);
    for (std::uint32_t j = 0; j < chunks[m]; ++j) {
      const std::uint8_t* slot = messages[m].data() +
                                 offsetof(SceneRecord, points) + j * kPointBytes;
      EXPECT_EQ(std::memcmp(slot, &samples[start + j], 16), 0) << "slot " << j;
      EXPECT_TRUE(bytes_are(slot + 16, 12, kUntouched)) << "slot " << j;
    }
    start += chunks[m];
  }
}

TEST_F(scene_connection, UnusablePointSizeSendsNothingAndReportsBadArgument) {
  ASSERT_TRUE(serve());
  SceneConnection connection(0);
  const std::vector<PointSample> samples = numbered_samples(10);
  using Writer = XQueueResult (SceneConnection::*)(SceneRecord*, const PointSample*);
  struct WriterCase {
    const char* name;
    std::int32_t (SceneConnection::*prepare)(SceneRecord*);
    Writer write;
    std::uint32_t SceneRecord::*count;
  };
  const WriterCase writers[] = {
      {"polyline", &SceneConnection::prepare_polyline,
       &SceneConnection::write_points, &SceneRecord::point_count},
      {"point object", &SceneConnection::prepare_point_object,
       &SceneConnection::write_point_object, &SceneRecord::point_object_count},
  };
  for (const WriterCase& w : writers) {
    for (const std::uint32_t bytes_per_point : {0u, 1793u, 0xFFFFFFFFu}) {
      for (const std::uint32_t count : {0u, 10u}) {
        SCOPED_TRACE(::testing::Message() << w.name << ", " << bytes_per_point
                                          << " bytes per point, " << count
                                          << " points");
        SceneRecord record{};
        (connection.*w.prepare)(&record);
        record.header.bytes_per_point = bytes_per_point;
        record.*w.count = count;
        EXPECT_EQ((connection.*w.write)(&record, samples.data()),
                  XQueueResult::BadArgument);
        EXPECT_EQ(record.*w.count, count);
      }
    }
  }
  EXPECT_EQ(connection.commands_sent(), 0);
  EXPECT_TRUE(take_messages().empty());
}

TEST_F(scene_connection, ChunkThatIsNotTakenIsNotCountedAndTheRestStillGo) {
  ASSERT_TRUE(serve());
  SceneConnection connection(0);
  // Leave one free block: the first chunk fits, the other two find the
  // queue full and give up after the send time-out.
  for (std::uint32_t i = 0; i + 1 < kTestCapacity; ++i) {
    ASSERT_EQ(connection.render(), XQueueResult::Ok);
  }
  const std::vector<PointSample> samples = numbered_samples(150);
  SceneRecord record{};
  connection.prepare_polyline(&record);
  record.point_count = 150;

  EXPECT_EQ(connection.write_points(&record, samples.data()), XQueueResult::Ok);
  EXPECT_EQ(connection.commands_sent(), static_cast<std::int32_t>(kTestCapacity));
  // The loop went on to the last chunk although the second failed.
  EXPECT_TRUE(same_sample(record.points[0], samples[128]));
  EXPECT_EQ(record.point_count, 150u);

  const std::vector<Message> messages = take_messages();
  ASSERT_EQ(messages.size(), kTestCapacity);
  EXPECT_EQ(command_of(messages.back()), "write");
  EXPECT_EQ(read_at<std::uint32_t>(messages.back(), 184), 64u);
}

// ---------------------------------------------------------------------------
// Objects, ids and the fixed-size commands

TEST_F(scene_connection, ObjectsDrawIdsInTurnAndCarryTheTag) {
  ASSERT_TRUE(serve());  // so that the connection starts no server
  SceneConnection connection(7);
  EXPECT_EQ(connection.next_object_id(), 1);
  EXPECT_EQ(connection.commands_sent(), 0);
  EXPECT_EQ(connection.client_tag(), 7);

  SceneRecord first{};
  CameraRecord camera{};
  SceneRecord second{};
  SceneRecord cloud{};
  EXPECT_EQ(connection.prepare_polyline(&first), 1);
  connection.prepare_camera(&camera);
  EXPECT_EQ(connection.prepare_polyline(&second), 2);
  EXPECT_EQ(connection.prepare_point_object(&cloud), 3);
  EXPECT_EQ(connection.next_object_id(), 4);

  EXPECT_EQ(first.header.object_id, 1);
  EXPECT_EQ(second.header.object_id, 2);
  EXPECT_EQ(cloud.header.object_id, 3);
  EXPECT_EQ(camera.header.object_id, 0);
  EXPECT_EQ(first.header.record_kind, kKindPolyline);
  EXPECT_EQ(cloud.header.record_kind, kKindPointObject);
  EXPECT_EQ(camera.header.record_kind, kKindCamera);
  for (const RecordHeader* header : {&first.header, &second.header, &cloud.header,
                                     &camera.header}) {
    EXPECT_EQ(header->client_tag, 7);
  }
}

TEST_F(scene_connection, NewSendsTheHeaderOnlyAndReturnsTheId) {
  ASSERT_TRUE(serve());
  SceneConnection connection(0);
  SceneRecord record{};
  const std::int32_t id = connection.prepare_polyline(&record);
  record.point_count = 99;
  record.option_a = 4;
  record.scalar_c = 0.5f;
  record.header.colour[1] = 12;

  EXPECT_EQ(connection.send_new(&record), id);
  EXPECT_EQ(connection.commands_sent(), 1);
  const std::vector<Message> messages = take_messages();
  ASSERT_EQ(messages.size(), 1u);
  // 184 bytes: the point count at offset 184 and the options stay behind.
  ASSERT_EQ(messages[0].size(), kHeaderBytes);
  EXPECT_EQ(command_of(messages[0]), "new");
  EXPECT_EQ(std::memcmp(messages[0].data(), &record, kHeaderBytes), 0);
}

TEST_F(scene_connection, HeaderOnlyCommandsAreZeroFilledApartFromTheirFields) {
  ASSERT_TRUE(serve());
  SceneConnection connection(9);
  struct Case {
    const char* command;
    std::function<XQueueResult(SceneConnection&)> send;
    std::int32_t object_id;
  };
  const Case cases[] = {
      {"clearAll", [](SceneConnection& c) { return c.clear_all(); }, 0},
      {"delete", [](SceneConnection& c) { return c.delete_object(42); }, 42},
      {"render", [](SceneConnection& c) { return c.render(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::int32_t sent_before = connection.commands_sent();
    EXPECT_EQ(c.send(connection), XQueueResult::Ok);
    EXPECT_EQ(connection.commands_sent(), sent_before + 1);
    const std::vector<Message> messages = take_messages();
    ASSERT_EQ(messages.size(), 1u);
    const Message& message = messages[0];
    ASSERT_EQ(message.size(), kHeaderBytes);
    EXPECT_EQ(command_of(message), c.command);
    EXPECT_EQ(read_at<std::int32_t>(message, 16), c.object_id);
    const std::size_t text_end = std::strlen(c.command);
    EXPECT_TRUE(bytes_are(message.data() + text_end, kCommandBytes - text_end, 0));
    // Not even the connection's tag: these are not the connection's records.
    EXPECT_TRUE(bytes_are(message.data() + 20, kHeaderBytes - 20, 0));
  }
}

TEST_F(scene_connection, CameraAndBackgroundGoOutWhole) {
  ASSERT_TRUE(serve());
  SceneConnection connection(2);
  CameraRecord camera{};
  connection.prepare_camera(&camera);
  camera.eye[2] = 60.0;
  camera.near_distance = 55.0;
  BackgroundRecord background{};
  for (std::uint8_t i = 0; i < 16; ++i) background.values[i] = static_cast<std::uint8_t>(i + 1);

  EXPECT_EQ(connection.set_camera(&camera), XQueueResult::Ok);
  EXPECT_EQ(connection.set_background(&background), XQueueResult::Ok);
  EXPECT_EQ(background.header.record_kind, kKindBackground);
  EXPECT_EQ(connection.commands_sent(), 2);

  const std::vector<Message> messages = take_messages();
  ASSERT_EQ(messages.size(), 2u);
  ASSERT_EQ(messages[0].size(), kCameraRecordBytes);
  EXPECT_EQ(command_of(messages[0]), "setCamera");
  EXPECT_EQ(std::memcmp(messages[0].data(), &camera, kCameraRecordBytes), 0);
  ASSERT_EQ(messages[1].size(), kBackgroundRecordBytes);
  EXPECT_EQ(command_of(messages[1]), "setBackGround");
  EXPECT_EQ(read_at<std::int32_t>(messages[1], 160), kKindBackground);
  EXPECT_EQ(std::memcmp(messages[1].data(), &background, kBackgroundRecordBytes), 0);
}

// ---------------------------------------------------------------------------
// The process-wide endpoint

TEST_F(scene_connection, EveryConnectionSendsThroughTheNewestEndpoint) {
  ASSERT_TRUE(serve());
  SceneConnection first(1);
  EXPECT_EQ(clients_attached(), 1u);
  SceneConnection second(2);
  // The first connection's endpoint was replaced, not closed.
  EXPECT_EQ(clients_attached(), 2u);
  EXPECT_EQ(first.render(), XQueueResult::Ok);
  EXPECT_EQ(second.render(), XQueueResult::Ok);

  SceneConnection::teardown();
  // Only the newest endpoint went; the replaced one stays attached, yet the
  // first connection does not fall back to it.
  EXPECT_EQ(clients_attached(), 1u);
  EXPECT_EQ(first.render(), XQueueResult::NotOpen);
  EXPECT_EQ(second.render(), XQueueResult::NotOpen);
  SceneConnection::teardown();  // with no endpoint: nothing to do

  SceneConnection third(3);
  EXPECT_EQ(first.render(), XQueueResult::Ok);
  EXPECT_EQ(first.commands_sent(), 2);
  EXPECT_EQ(second.commands_sent(), 1);
  EXPECT_EQ(third.commands_sent(), 0);
  EXPECT_EQ(take_messages().size(), 3u);
}

TEST_F(scene_connection, AfterTeardownEverySendReportsNotOpen) {
  ASSERT_TRUE(serve());
  SceneConnection connection(0);
  SceneConnection::teardown();
  EXPECT_EQ(send_every_command(connection), kNothingSent);
  EXPECT_TRUE(take_messages().empty());
}

// ---------------------------------------------------------------------------
// No server: the console messages and the one start of the server

// Points a variable at a value for this process and the programs it starts.
void set_environment(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs in `dir`, where the stand-in QVX.exe is, with the console going to
// dir/console.txt; writes what every command returned to dir/results.txt.
QVX_CHILD(connect_without_server) {
  const fs::path dir = args.at(0);
  std::error_code error;
  fs::current_path(dir, error);
  if (error) return 2;
  set_environment("QVX_STAND_IN_LOG", (dir / "launches.txt").string());
#ifndef _WIN32
  // The posix launcher looks in the current folder before PATH; having the
  // folder first on PATH too keeps the test about the connection, not about
  // the search order. Windows finds it through the current folder.
  const char* path = std::getenv("PATH");
  set_environment("PATH", dir.string() + (path != nullptr ? ":" + std::string(path) : ""));
#endif
  // The started server's log goes to the user's temporary folder: here.
  set_environment("TMPDIR", dir.string());
  set_environment("TMP", dir.string());
  set_environment("TEMP", dir.string());
#ifndef _WIN32
  unsetenv("XDG_RUNTIME_DIR");
#endif
  // Binary, so that the file holds the bytes the connection printed: in text
  // mode the Windows runtime would write every line end as CR LF.
  if (std::freopen((dir / "console.txt").string().c_str(), "wb", stdout) == nullptr ||
      std::freopen((dir / "errors.txt").string().c_str(), "wb", stderr) == nullptr) {
    return 3;
  }

  SceneConnection connection(5);
  const std::map<std::string, int> results = send_every_command(connection);
  std::fflush(stdout);

  std::ofstream out(dir / "results.txt");
  for (const auto& [name, value] : results) out << name << ' ' << value << '\n';
  return out ? 0 : 4;
}

TEST(scene_connection_no_server, ReportsOnTheConsoleAndStartsTheServerOnce) {
  {
    XQueue probe;
    ASSERT_NE(probe.open(SceneConnection::kQueueName), XQueueResult::Ok)
        << "a render server is running; this test needs the name free";
  }
  const fs::path dir = fs::temp_directory_path() /
                       ("qvx_launch_" + std::to_string(platform::current_process_id()));
  fs::remove_all(dir);
  ASSERT_TRUE(fs::create_directories(dir));
  const fs::path stand_in =
      fs::path(platform::current_program_path()).parent_path() / "stand_in" / "QVX.exe";
  ASSERT_TRUE(fs::copy_file(stand_in, dir / "QVX.exe"));

  platform::ChildHandle child;
  ASSERT_EQ(test_support::spawn_child("connect_without_server", {dir.string()}, &child),
            platform::Status::kOk);
  ASSERT_EQ(test_support::wait_child(child), 0);

  EXPECT_EQ(read_file(dir / "console.txt"),
            "Open returned 9\nCannot open queue, attempting to start server...\n");

  std::map<std::string, int> results;
  for (const std::string& line : read_lines(dir / "results.txt")) {
    std::istringstream fields(line);
    std::string name;
    int value = 0;
    fields >> name >> value;
    results[name] = value;
  }
  EXPECT_EQ(results, kNothingSent);

  // The start is not waited for: give the stand-in a generous while to
  // report, then two seconds more for a second start to show up, if any.
  const fs::path log = dir / "launches.txt";
  EXPECT_TRUE(test_support::eventually([&] { return !read_lines(log).empty(); }));
  platform::sleep_ms(2000);
  EXPECT_EQ(read_lines(log), std::vector<std::string>{"sc"});
  // The server's streams were its own: its lines are in its log, none on
  // the client's console, and the start was no failure.
  EXPECT_EQ(read_file(dir / "console.txt"),
            "Open returned 9\nCannot open queue, attempting to start server...\n");
  EXPECT_EQ(read_file(dir / "errors.txt"), "");
  const std::string server_log = read_file(dir / SceneConnection::kServerLogName);
  EXPECT_NE(server_log.find("stand-in output"), std::string::npos) << server_log;
  EXPECT_NE(server_log.find("stand-in error"), std::string::npos) << server_log;

  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// A start that fails is said on standard error, with its reason, and the
// console and the results are those of any start.
TEST(scene_connection_no_server, AFailedStartIsReportedWithItsReason) {
  {
    XQueue probe;
    ASSERT_NE(probe.open(SceneConnection::kQueueName), XQueueResult::Ok)
        << "a render server is running; this test needs the name free";
  }
  struct Case {
    const char* what;
    bool plant_bad_program;  // a QVX.exe that is no program
    const char* expected;
  };
  const Case cases[] = {
      {"no QVX.exe anywhere", false, "Cannot start the server: QVX.exe not found (looked in: "},
      {"a QVX.exe that is no program", true, "Cannot start the server: QVX.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir =
        fs::temp_directory_path() /
        ("qvx_failed_launch_" + std::to_string(platform::current_process_id()));
    fs::remove_all(dir);
    ASSERT_TRUE(fs::create_directories(dir));
    if (c.plant_bad_program) {
      std::ofstream(dir / "QVX.exe", std::ios::binary) << "not a program\n";
      fs::permissions(dir / "QVX.exe", fs::perms::owner_all);
    }
    platform::ChildHandle child;
    ASSERT_EQ(test_support::spawn_child("connect_without_server", {dir.string()}, &child),
              platform::Status::kOk);
    ASSERT_EQ(test_support::wait_child(child), 0);
    EXPECT_EQ(read_file(dir / "console.txt"),
              "Open returned 9\nCannot open queue, attempting to start server...\n");
    const std::vector<std::string> errors = read_lines(dir / "errors.txt");
    ASSERT_EQ(errors.size(), 1u) << read_file(dir / "errors.txt");
    EXPECT_EQ(errors[0].rfind(c.expected, 0), 0u) << errors[0];
    if (c.plant_bad_program) {
      EXPECT_NE(errors[0].find(" did not start: "), std::string::npos) << errors[0];
    } else {
      // The folder it ran in is among those named.
      EXPECT_NE(errors[0].find(dir.filename().string()), std::string::npos) << errors[0];
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}

}  // namespace
