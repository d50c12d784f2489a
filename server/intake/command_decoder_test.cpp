// command_decoder_test.cpp: decoding of well-formed and malformed messages,
// applied to a scene and reported as the serving loop does.

#include "server/intake/command_decoder.h"

#include <cstring>
#include <variant>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/intake/command_report.h"
#include "server/scene/scene.h"

namespace {

// One message through the three stages the serving loop runs: decode,
// apply when decoded, report.
struct Handled {
  DecodedMessage message;
  ApplyOutcome outcome;
  SkipReason skip = SkipReason::kNone;
  std::string command_text;
  std::string fields;

  bool applied() const { return skip == SkipReason::kNone; }
};

Handled apply_message(const unsigned char* data, std::size_t length,
                      Scene* scene) {
  Handled handled;
  handled.message = decode_message(data, length);
  if (handled.message.decoded()) {
    handled.outcome = scene->apply(handled.message.scene_command);
  }
  handled.skip = skip_reason(handled.message, handled.outcome);
  handled.command_text = handled.message.command_text;
  handled.fields = report_fields(handled.message, handled.outcome);
  return handled;
}

std::string trace_line(const Handled& handled, std::uint32_t length,
                       std::uint32_t sequence) {
  return trace_line(handled.message, handled.outcome, length, sequence);
}

std::string log_line(const Handled& handled, std::uint32_t length,
                     std::uint32_t sequence) {
  return log_line(handled.message, handled.outcome, length, sequence);
}

using Bytes = std::vector<unsigned char>;

template <class Record>
Bytes bytes_of(const Record& record, std::size_t length = sizeof(Record)) {
  Bytes bytes(length, 0);
  std::memcpy(bytes.data(), &record, std::min(length, sizeof record));
  return bytes;
}

void set_command(RecordHeader* header, const char* text) {
  std::memset(header->command, 0, sizeof header->command);
  std::memcpy(header->command, text, std::strlen(text));
}

Bytes header_message(const char* command, std::int32_t id = 0,
                     std::size_t length = kHeaderBytes) {
  RecordHeader header{};
  set_command(&header, command);
  header.object_id = id;
  return bytes_of(header, length);
}

SceneRecord object_record(const char* command, std::int32_t id,
                          std::int32_t kind) {
  SceneRecord record{};
  set_command(&record.header, command);
  record.header.object_id = id;
  record.header.record_kind = kind;
  record.header.mark = 1;
  record.header.colour[0] = 10;
  record.header.colour[1] = 20;
  record.header.colour[2] = 30;
  record.header.scalar_a = 5.0;
  record.header.floats_per_point = kFloatsPerPoint;
  record.header.bytes_per_point = kPointBytes;
  return record;
}

Bytes new_message(std::int32_t id, std::int32_t kind = kKindPolyline) {
  return bytes_of(object_record(kCommandNew, id, kind), kHeaderBytes);
}

PointSample sample(std::uint32_t index) {
  const float f = static_cast<float>(index);
  return PointSample{f, f + 0.5f, f * 2.0f, 1.0f, 2.0f, 3.0f, 4.0f};
}

// A kind 4 "write" carrying samples first ... first + count - 1.
Bytes polyline_write(std::int32_t id, std::uint32_t first, std::uint32_t count,
                     float scalar_c = 0.02f, std::uint8_t option_a = 1,
                     std::uint8_t option_b = 2) {
  SceneRecord record = object_record(kCommandWrite, id, kKindPolyline);
  record.point_count = count;
  record.option_a = option_a;
  record.option_b = option_b;
  record.scalar_c = scalar_c;
  for (std::uint32_t i = 0; i < count && i < kPointsPerRecord; ++i) {
    record.points[i] = sample(first + i);
  }
  return bytes_of(record);
}

// A scene with a polyline 1 of 10 points, a point object 2 and an object 3
// of a kind without points; the camera and background unset.
Scene populated_scene() {
  Scene scene;
  EXPECT_TRUE(apply_message(new_message(1).data(), kHeaderBytes, &scene)
                  .applied());
  const Bytes write = polyline_write(1, 0, 10);
  EXPECT_TRUE(apply_message(write.data(), write.size(), &scene).applied());
  EXPECT_TRUE(apply_message(new_message(2, kKindPointObject).data(),
                            kHeaderBytes, &scene)
                  .applied());
  EXPECT_TRUE(apply_message(new_message(3, 0).data(), kHeaderBytes, &scene)
                  .applied());
  return scene;
}

// What a skipped message must leave as it was.
struct SceneState {
  std::size_t objects;
  std::size_t points;
  std::uint64_t renders;
  bool camera;
  bool background;
  std::vector<float> first_object_x;

  static SceneState of(const Scene& scene) {
    SceneState state{scene.object_count(), scene.point_count(),
                     scene.render_count(), scene.camera().has_value(),
                     scene.background().has_value(), {}};
    if (const SceneObject* object = scene.find_object(1)) {
      for (const PointSample& p : object->points) {
        state.first_object_x.push_back(p.x);
      }
    }
    return state;
  }
  bool operator==(const SceneState&) const = default;
};

struct BadMessage {
  const char* what;
  Bytes bytes;
  SkipReason reason;
  const char* command_text;
};

Bytes write_with_count(std::int32_t id, std::uint32_t count) {
  SceneRecord record = object_record(kCommandWrite, id, kKindPolyline);
  record.point_count = count;
  return bytes_of(record);
}

Bytes point_object_write_with_count(std::int32_t id, std::uint32_t count) {
  SceneRecord record = object_record(kCommandWrite, id, kKindPointObject);
  record.point_object_count = count;
  return bytes_of(record);
}

Bytes text_message(const char* text, std::size_t length) {
  Bytes bytes(length, 0);
  std::memcpy(bytes.data(), text, std::min(length, std::strlen(text)));
  return bytes;
}

std::vector<BadMessage> bad_messages() {
  SceneRecord long_write = object_record(kCommandWrite, 1, kKindPolyline);
  Bytes oversized_write = bytes_of(long_write, kSceneRecordBytes + 1);
  Bytes huge_clear = header_message(kCommandClearAll, 0, 100000);
  CameraRecord camera{};
  set_command(&camera.header, kCommandSetCamera);
  BackgroundRecord background{};
  set_command(&background.header, kCommandSetBackground);
  return {
      {"clearAll one byte short", header_message(kCommandClearAll, 0, 183),
       SkipReason::kTooShort, "clearAll"},
      {"new one byte short", bytes_of(object_record(kCommandNew, 9, 4), 183),
       SkipReason::kTooShort, "new"},
      {"delete one byte short", header_message(kCommandDelete, 1, 183),
       SkipReason::kTooShort, "delete"},
      {"render one byte short", header_message(kCommandRender, 0, 183),
       SkipReason::kTooShort, "render"},
      {"render as bare text", text_message("render", 7),
       SkipReason::kTooShort, "render"},
      {"write one byte short", bytes_of(long_write, kSceneRecordBytes - 1),
       SkipReason::kTooShort, "write"},
      {"write as a header only", bytes_of(long_write, kHeaderBytes),
       SkipReason::kTooShort, "write"},
      {"setCamera one byte short", bytes_of(camera, kCameraRecordBytes - 1),
       SkipReason::kTooShort, "setCamera"},
      {"setBackGround one byte short",
       bytes_of(background, kBackgroundRecordBytes - 1), SkipReason::kTooShort,
       "setBackGround"},
      {"text without its zero", text_message("render", 6),
       SkipReason::kUnterminatedCommand, "render"},
      {"sixteen bytes of text", text_message("xxxxxxxxxxxxxxxxrender", 184),
       SkipReason::kUnterminatedCommand, "xxxxxxxxxxxxxxxx"},
      {"one byte", text_message("r", 1), SkipReason::kUnterminatedCommand,
       "r"},
      {"command in the wrong case", header_message("Render"),
       SkipReason::kUnknownCommand, "Render"},
      {"command with a trailing space", header_message("render "),
       SkipReason::kUnknownCommand, "render\\x20"},
      {"empty command", header_message(""), SkipReason::kUnknownCommand,
       "\"\""},
      {"control bytes", header_message("\x01\xff=x"),
       SkipReason::kUnknownCommand, "\\x01\\xff\\x3dx"},
      {"65 points", write_with_count(1, 65), SkipReason::kTooManyPoints,
       "write"},
      {"a huge point count", write_with_count(1, 0xFFFFFFFFu),
       SkipReason::kTooManyPoints, "write"},
      {"65 points at 192 for kind 7", point_object_write_with_count(2, 65),
       SkipReason::kTooManyPoints, "write"},
      {"write for an unknown id", write_with_count(99, 1),
       SkipReason::kUnknownObject, "write"},
      {"delete for an unknown id", header_message(kCommandDelete, 99),
       SkipReason::kUnknownObject, "delete"},
      {"write for a kind without points", write_with_count(3, 1),
       SkipReason::kNoPointsForKind, "write"},
      {"write one byte too long", oversized_write, SkipReason::kOversized,
       "write"},
      {"clearAll of 100000 bytes", huge_clear, SkipReason::kOversized,
       "clearAll"},
  };
}

TEST(server_decoder, SkipsEachBadMessageWithItsReasonLeavingTheScene) {
  for (const BadMessage& bad : bad_messages()) {
    SCOPED_TRACE(bad.what);
    Scene scene = populated_scene();
    const SceneState before = SceneState::of(scene);
    const Handled decoded =
        apply_message(bad.bytes.data(), bad.bytes.size(), &scene);
    EXPECT_FALSE(decoded.applied());
    EXPECT_EQ(skip_reason_code(decoded.skip),
              std::string(skip_reason_code(bad.reason)));
    EXPECT_EQ(decoded.command_text, bad.command_text);
    EXPECT_EQ(SceneState::of(scene), before);

    const std::string trace = trace_line(
        decoded, static_cast<std::uint32_t>(bad.bytes.size()), 7);
    EXPECT_NE(trace.find(std::string(" result=skipped reason=") +
                         skip_reason_code(bad.reason)),
              std::string::npos)
        << trace;
    EXPECT_EQ(trace.find('\n'), std::string::npos) << trace;
    EXPECT_NE(log_line(decoded, 1, 7).find(skip_reason_text(bad.reason)),
              std::string::npos);
  }
}

TEST(server_decoder, TooShortNamesTheLengthNeeded) {
  Scene scene;
  const Bytes bytes = header_message(kCommandSetCamera, 0, 184);
  const Handled decoded =
      apply_message(bytes.data(), bytes.size(), &scene);
  EXPECT_EQ(decoded.skip, SkipReason::kTooShort);
  EXPECT_EQ(decoded.fields, "need=272");
}

TEST(server_decoder, ChunkedWritesAppendInOrder) {
  Scene scene;
  ASSERT_TRUE(
      apply_message(new_message(5).data(), kHeaderBytes, &scene).applied());
  // 150 points as the client cuts them: 64, 64, 22; the last chunk's slots
  // past its count hold stale samples that must not be taken.
  const Bytes first = polyline_write(5, 0, 64, 0.5f, 3, 4);
  const Bytes second = polyline_write(5, 64, 64, 0.5f, 3, 4);
  SceneRecord last{};
  std::memcpy(&last, second.data(), sizeof last);
  last.point_count = 22;
  last.scalar_c = 0.07f;
  last.option_a = 9;
  for (std::uint32_t i = 0; i < 22; ++i) last.points[i] = sample(128 + i);
  const Bytes third = bytes_of(last);

  for (const Bytes* chunk : {&first, &second, &third}) {
    const Handled decoded =
        apply_message(chunk->data(), chunk->size(), &scene);
    ASSERT_TRUE(decoded.applied()) << decoded.fields;
  }
  const SceneObject* object = scene.find_object(5);
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(object->points.size(), 150u);
  EXPECT_EQ(scene.point_count(), 150u);
  for (std::uint32_t i = 0; i < 150; ++i) {
    EXPECT_EQ(object->points[i].x, sample(i).x) << "point " << i;
    EXPECT_EQ(object->points[i].value_4, 4.0f) << "point " << i;
  }
  // The settings of the latest write stand.
  EXPECT_EQ(object->scalar_c, 0.07f);
  EXPECT_EQ(object->option_a, 9);
  EXPECT_EQ(object->option_b, 4);
}

TEST(server_decoder, PointObjectsUseTheCountAt192AndSixteenBytesPerSlot) {
  Scene scene;
  ASSERT_TRUE(apply_message(new_message(7, kKindPointObject).data(),
                            kHeaderBytes, &scene)
                  .applied());
  SceneRecord record = object_record(kCommandWrite, 7, kKindPointObject);
  record.point_count = 50;  // the kind 4 count, which kind 7 does not use
  record.point_object_count = 3;
  for (std::uint32_t i = 0; i < 3; ++i) record.points[i] = sample(i);
  const Bytes bytes = bytes_of(record);
  const Handled decoded =
      apply_message(bytes.data(), bytes.size(), &scene);
  ASSERT_TRUE(decoded.applied());
  const SceneObject* object = scene.find_object(7);
  ASSERT_EQ(object->points.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const PointSample& p = object->points[i];
    EXPECT_EQ(p.x, sample(i).x);
    EXPECT_EQ(p.y, sample(i).y);
    EXPECT_EQ(p.z, sample(i).z);
    EXPECT_EQ(p.value_1, sample(i).value_1);
    EXPECT_EQ(p.value_2, 0.0f);
    EXPECT_EQ(p.value_3, 0.0f);
    EXPECT_EQ(p.value_4, 0.0f);
  }
  EXPECT_NE(decoded.fields.find("point_count=3"), std::string::npos);
}

TEST(server_decoder, NewKeepsKindAndColourAndReplacesAnExistingId) {
  Scene scene = populated_scene();
  SceneRecord record = object_record(kCommandNew, 1, kKindPolyline);
  record.header.colour[0] = 100;
  record.header.vec_b[2] = 1.5;
  record.header.client_tag = 3;
  const Bytes bytes = bytes_of(record, kHeaderBytes);
  const Handled decoded =
      apply_message(bytes.data(), bytes.size(), &scene);
  ASSERT_TRUE(decoded.applied());
  EXPECT_NE(decoded.fields.find("replaced=1"), std::string::npos);
  const SceneObject* object = scene.find_object(1);
  ASSERT_NE(object, nullptr);
  EXPECT_TRUE(object->points.empty());
  EXPECT_EQ(object->settings.colour[0], 100);
  EXPECT_EQ(object->settings.object_id, 1);
  EXPECT_EQ(object->settings.record_kind, kKindPolyline);
  // The fields that draw nothing are in the log line.
  EXPECT_NE(decoded.fields.find("vec_b=0,0,1.5"), std::string::npos) << decoded.fields;
  EXPECT_NE(decoded.fields.find("tag=3"), std::string::npos) << decoded.fields;
  EXPECT_EQ(scene.point_count(), 0u);
  EXPECT_EQ(scene.object_count(), 3u);
}

TEST(server_decoder, DeleteRemovesOneObjectAndClearAllRemovesEveryObject) {
  Scene scene = populated_scene();
  CameraRecord camera{};
  set_command(&camera.header, kCommandSetCamera);
  const Bytes camera_bytes = bytes_of(camera);
  ASSERT_TRUE(
      apply_message(camera_bytes.data(), camera_bytes.size(), &scene)
          .applied());

  const Bytes remove = header_message(kCommandDelete, 1);
  const Handled deleted =
      apply_message(remove.data(), remove.size(), &scene);
  ASSERT_TRUE(deleted.applied());
  EXPECT_EQ(deleted.fields, "id=1 points=10");
  EXPECT_EQ(scene.find_object(1), nullptr);
  EXPECT_NE(scene.find_object(2), nullptr);
  EXPECT_EQ(scene.point_count(), 0u);

  const Bytes clear = header_message(kCommandClearAll);
  const Handled cleared =
      apply_message(clear.data(), clear.size(), &scene);
  ASSERT_TRUE(cleared.applied());
  EXPECT_EQ(cleared.fields, "removed=2");
  EXPECT_EQ(scene.object_count(), 0u);
  EXPECT_TRUE(scene.camera().has_value());  // clearAll clears objects only
}

TEST(server_decoder, CameraAndBackgroundAreKept) {
  Scene scene;
  CameraRecord camera{};
  set_command(&camera.header, kCommandSetCamera);
  camera.eye[2] = 60.0;
  camera.target[0] = -1.25;
  camera.near_distance = 55.0;
  camera.far_distance = 64.0;
  camera.vec_e[1] = 1.0;
  const Bytes camera_bytes = bytes_of(camera);
  const Handled decoded =
      apply_message(camera_bytes.data(), camera_bytes.size(), &scene);
  ASSERT_TRUE(decoded.applied());
  EXPECT_EQ(decoded.fields,
            "eye=0,0,60 target=-1.25,0,0 near=55 far=64 vec_e=0,1,0");
  ASSERT_TRUE(scene.camera().has_value());
  EXPECT_EQ(scene.camera()->eye[2], 60.0);
  EXPECT_EQ(scene.camera()->far_distance, 64.0);

  BackgroundRecord background{};
  set_command(&background.header, kCommandSetBackground);
  background.header.record_kind = kKindBackground;
  for (std::uint8_t i = 0; i < 16; ++i) {
    background.values[i] = static_cast<std::uint8_t>(i * 17);
  }
  const Bytes background_bytes = bytes_of(background);
  const Handled set = apply_message(
      background_bytes.data(), background_bytes.size(), &scene);
  ASSERT_TRUE(set.applied());
  EXPECT_EQ(set.fields, "kind=8 values=00112233445566778899aabbccddeeff");
  ASSERT_TRUE(scene.background().has_value());
  EXPECT_EQ((*scene.background())[15], 255);

  const Bytes render = header_message(kCommandRender);
  const Handled rendered =
      apply_message(render.data(), render.size(), &scene);
  EXPECT_EQ(rendered.fields,
            "renders=1 objects=0 points=0 eye=0,0,60 target=-1.25,0,0 "
            "near=55 far=64");
  EXPECT_EQ(scene.render_count(), 1u);
}

TEST(server_decoder, LongerMessagesThanTheCommandNeedsAreAccepted) {
  Scene scene;
  const Bytes render = header_message(kCommandRender, 0, kSceneRecordBytes);
  EXPECT_TRUE(apply_message(render.data(), render.size(), &scene).applied());
  EXPECT_EQ(scene.render_count(), 1u);
}

TEST(server_decoder, TraceLineCarriesValuesThatReadBackExactly) {
  Scene scene;
  ASSERT_TRUE(
      apply_message(new_message(1).data(), kHeaderBytes, &scene).applied());
  SceneRecord record = object_record(kCommandWrite, 1, kKindPolyline);
  record.point_count = 64;
  record.scalar_c = 0.02f;
  record.option_a = 1;
  record.option_b = 1;
  record.points[0] = PointSample{0.0f, 10.0f, 0.0f, 0, 0, 0, 1};
  record.points[63] = PointSample{-1.5f, 2.0f, 0.04f * 63.0f, 0, 0, 0, 1};
  const Bytes bytes = bytes_of(record);
  const Handled decoded =
      apply_message(bytes.data(), bytes.size(), &scene);
  EXPECT_EQ(trace_line(decoded, 1992, 3),
            "write length=1992 sequence=3 id=1 kind=4 point_count=64 "
            "option_a=1 option_b=1 scalar_c=0.02 first=0,10,0 last=-1.5,2,"
            "2.52 points=64 result=ok");
  EXPECT_EQ(log_line(decoded, 1992, 3).rfind("#3 write (1992 bytes): id=1", 0),
            0u);
}

TEST(server_decoder, CommandTableMatchesTheRecordSizes) {
  struct Row {
    Command command;
    const char* name;
    std::size_t length;
  };
  const Row rows[] = {
      {Command::kClearAll, "clearAll", 184},
      {Command::kNew, "new", 184},
      {Command::kWrite, "write", 1992},
      {Command::kDelete, "delete", 184},
      {Command::kSetCamera, "setCamera", 272},
      {Command::kSetBackground, "setBackGround", 200},
      {Command::kRender, "render", 184},
  };
  for (const Row& row : rows) {
    EXPECT_STREQ(command_name(row.command), row.name);
    EXPECT_EQ(command_length(row.command), row.length) << row.name;
  }
}

TEST(server_decoder, SceneBoundsRefuseGrowthButNotReplacement) {
  Scene scene;
  for (std::int32_t id = 0; id < static_cast<std::int32_t>(Scene::kMaxObjects);
       ++id) {
    ASSERT_TRUE(
        apply_message(new_message(id).data(), kHeaderBytes, &scene).applied());
  }
  const Bytes one_more = new_message(-1);
  EXPECT_EQ(apply_message(one_more.data(), one_more.size(), &scene).skip,
            SkipReason::kSceneFull);
  const Bytes again = new_message(0);
  EXPECT_TRUE(apply_message(again.data(), again.size(), &scene).applied());

  // Fill the point bound through object 0, then one more point is refused.
  const Bytes chunk = polyline_write(0, 0, 64);
  const std::size_t chunks = Scene::kMaxPoints / kPointsPerRecord;
  for (std::size_t i = 0; i < chunks; ++i) {
    ASSERT_TRUE(apply_message(chunk.data(), chunk.size(), &scene).applied());
  }
  EXPECT_EQ(scene.point_count(), Scene::kMaxPoints);
  const Bytes extra = polyline_write(1, 0, 1);
  EXPECT_EQ(apply_message(extra.data(), extra.size(), &scene).skip,
            SkipReason::kSceneFull);
  // Deleting gives the room back.
  const Bytes remove = header_message(kCommandDelete, 0);
  ASSERT_TRUE(apply_message(remove.data(), remove.size(), &scene).applied());
  EXPECT_TRUE(apply_message(extra.data(), extra.size(), &scene).applied());
}

// The decoder alone: bytes in, a typed command out, no scene involved. The
// checks that need the scene are left to it.
TEST(server_decoder, DecodingGivesTypedCommandsWithoutAScene) {
  SceneRecord record = object_record(kCommandWrite, 42, kKindPolyline);
  record.point_count = 2;
  record.option_a = 4;
  record.option_b = 2;
  record.scalar_c = 0.07f;  // the same bytes are kind 7's count at 192
  record.points[0] = sample(0);
  record.points[63] = sample(63);
  const Bytes write = bytes_of(record);
  const DecodedMessage decoded = decode_message(write.data(), write.size());
  ASSERT_TRUE(decoded.decoded());
  EXPECT_EQ(decoded.command, Command::kWrite);
  const auto* typed = std::get_if<WriteCommand>(&decoded.scene_command);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->id, 42);
  EXPECT_EQ(typed->polyline_count, 2u);
  EXPECT_EQ(typed->option_a, 4);
  EXPECT_EQ(typed->option_b, 2);
  EXPECT_EQ(typed->scalar_c, 0.07f);
  std::uint32_t at_192 = 0;
  std::memcpy(&at_192, &record.scalar_c, sizeof at_192);
  EXPECT_EQ(typed->point_object_count, at_192);
  EXPECT_EQ(typed->slots[63].value_4, sample(63).value_4);

  // A write for an id nobody made decodes; only the scene can refuse it.
  const Bytes orphan = write_with_count(99, 1);
  EXPECT_TRUE(decode_message(orphan.data(), orphan.size()).decoded());

  CameraRecord camera{};
  set_command(&camera.header, kCommandSetCamera);
  camera.eye[1] = -3.5;
  camera.vec_e[2] = 1.0;
  const Bytes camera_bytes = bytes_of(camera);
  const DecodedMessage decoded_camera =
      decode_message(camera_bytes.data(), camera_bytes.size());
  const auto* typed_camera =
      std::get_if<SetCameraCommand>(&decoded_camera.scene_command);
  ASSERT_NE(typed_camera, nullptr);
  EXPECT_EQ(typed_camera->camera.eye[1], -3.5);
  EXPECT_EQ(typed_camera->camera.vec_e[2], 1.0);

  // Decoding the same bytes twice gives the same command: no state.
  const Bytes render = header_message(kCommandRender);
  for (int i = 0; i < 2; ++i) {
    const DecodedMessage decoded_render =
        decode_message(render.data(), render.size());
    EXPECT_TRUE(
        std::holds_alternative<RenderCommand>(decoded_render.scene_command));
  }

  // A refusal is the decoder's own and names what it needs.
  const Bytes short_write = bytes_of(record, kSceneRecordBytes - 1);
  const DecodedMessage refused =
      decode_message(short_write.data(), short_write.size());
  EXPECT_FALSE(refused.decoded());
  EXPECT_EQ(refused.error, SkipReason::kTooShort);
  EXPECT_EQ(refused.command, Command::kWrite);
  EXPECT_EQ(refused.need, kSceneRecordBytes);
}

}  // namespace
