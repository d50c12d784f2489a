// command_decoder.cpp: the checks and the per-command decoding.
//
// Sections:
//   1. The command table
//   2. Field formatting
//   3. The commands
//   4. apply_message and the report lines

#include "server/command_decoder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

// ---------------------------------------------------------------------------
// 1. The command table

struct CommandInfo {
  Command command;
  const char* name;
  std::size_t length;
};

constexpr std::array<CommandInfo, 7> kCommands{{
    {Command::kClearAll, kCommandClearAll, kHeaderBytes},
    {Command::kNew, kCommandNew, kHeaderBytes},
    {Command::kWrite, kCommandWrite, kSceneRecordBytes},
    {Command::kDelete, kCommandDelete, kHeaderBytes},
    {Command::kSetCamera, kCommandSetCamera, kCameraRecordBytes},
    {Command::kSetBackground, kCommandSetBackground, kBackgroundRecordBytes},
    {Command::kRender, kCommandRender, kHeaderBytes},
}};

const CommandInfo* find_command(Command command) {
  for (const CommandInfo& info : kCommands) {
    if (info.command == command) return &info;
  }
  return nullptr;
}

const CommandInfo* find_command(std::string_view text) {
  for (const CommandInfo& info : kCommands) {
    if (text == info.name) return &info;
  }
  return nullptr;
}

// The record that a message is the first bytes of. Bytes past the message
// read as zero; the length check has made sure that every field a command
// uses lies within the message.
template <class Record>
Record copy_record(const unsigned char* data, std::size_t length) {
  Record record{};
  std::memcpy(&record, data, std::min(length, sizeof record));
  return record;
}

// ---------------------------------------------------------------------------
// 2. Field formatting

// Shortest text that reads back as the same value, so that a float such as
// 0.02f is written "0.02" and a reader's strtof gives the identical bits.
template <class Number>
void append_number(std::string* out, Number value) {
  char text[64];
  const auto result = std::to_chars(std::begin(text), std::end(text), value);
  out->append(text, result.ptr);
}

class Fields {
 public:
  template <class Number>
  Fields& add(const char* key, Number value) {
    begin(key);
    append_number(&text_, value);
    return *this;
  }
  // A list of numbers joined by commas: colour=10,10,10.
  template <class Number>
  Fields& add_list(const char* key, const Number* values, std::size_t count) {
    begin(key);
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) text_ += ',';
      append_number(&text_, values[i]);
    }
    return *this;
  }
  Fields& add_text(const char* key, std::string_view value) {
    begin(key);
    text_ += value;
    return *this;
  }
  Fields& add_position(const char* key, const PointSample& point) {
    const float position[3] = {point.x, point.y, point.z};
    return add_list(key, position, 3);
  }
  std::string take() { return std::move(text_); }

 private:
  void begin(const char* key) {
    if (!text_.empty()) text_ += ' ';
    text_ += key;
    text_ += '=';
  }
  std::string text_;
};

std::string escaped_command(const unsigned char* data, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = data[i];
    if (c > 0x20 && c < 0x7F && c != '\\' && c != '=' && c != '"') {
      text += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 0x0F];
    }
  }
  // An empty text would leave the trace line without its first word.
  return text.empty() ? std::string("\"\"") : text;
}

void add_header_settings(Fields* fields, const RecordHeader& h) {
  fields->add("id", h.object_id)
      .add("kind", h.record_kind)
      .add("mark", unsigned{h.mark})
      .add("tag", unsigned{h.client_tag})
      .add_list("colour", h.colour, 3)
      .add_list("vec_a", h.vec_a, 3)
      .add_list("vec_b", h.vec_b, 3)
      .add_list("vec_c", h.vec_c, 3)
      .add("scalar_a", h.scalar_a)
      .add("scalar_b", h.scalar_b)
      .add_list("vec_d", h.vec_d, 3)
      .add("byte_a", unsigned{h.byte_a});
  const std::int32_t words[3] = {h.word_a, h.word_b, h.word_c};
  fields->add_list("words", words, 3)
      .add("floats_per_point", h.floats_per_point)
      .add("bytes_per_point", h.bytes_per_point);
}

// ---------------------------------------------------------------------------
// 3. The commands. Each returns kNone once it has changed the scene, or the
// reason it refused, having changed nothing.

SkipReason apply_clear_all(Scene* scene, Fields* fields) {
  fields->add("removed", scene->clear_objects());
  return SkipReason::kNone;
}

SkipReason apply_new(const RecordHeader& header, Scene* scene,
                     Fields* fields) {
  add_header_settings(fields, header);
  if (!scene->room_for_object(header.object_id)) return SkipReason::kSceneFull;
  if (scene->put_object(header)) fields->add("replaced", 1);
  return SkipReason::kNone;
}

SkipReason apply_write(const SceneRecord& record, Scene* scene,
                       Fields* fields) {
  const std::int32_t id = record.header.object_id;
  fields->add("id", id);
  SceneObject* object = scene->find_object(id);
  if (object == nullptr) return SkipReason::kUnknownObject;

  // The object's kind decides the layout, as it did when the object was
  // made; the kind word of a "write" record is not looked at.
  const std::int32_t kind = object->kind();
  fields->add("kind", kind);
  std::uint32_t count = 0;
  if (kind == kKindPolyline) {
    count = record.point_count;
  } else if (kind == kKindPointObject) {
    count = record.point_object_count;
  } else {
    return SkipReason::kNoPointsForKind;
  }
  fields->add("point_count", count);
  if (count > kPointsPerRecord) return SkipReason::kTooManyPoints;
  if (!scene->room_for_points(count)) return SkipReason::kSceneFull;

  std::array<PointSample, kPointsPerRecord> points{};
  if (kind == kKindPolyline) {
    std::copy_n(record.points, count, points.begin());
    object->option_a = record.option_a;
    object->option_b = record.option_b;
    object->scalar_c = record.scalar_c;
    fields->add("option_a", unsigned{record.option_a})
        .add("option_b", unsigned{record.option_b})
        .add("scalar_c", record.scalar_c);
  } else {
    // Kind 7 uses the first 16 bytes of each 28-byte slot: x, y, z and
    // value_1; the rest of the slot is not the client's to define.
    for (std::uint32_t i = 0; i < count; ++i) {
      std::memcpy(&points[i], &record.points[i], 4 * sizeof(float));
    }
  }
  scene->append_points(object, points.data(), count);
  if (count > 0) {
    fields->add_position("first", points[0])
        .add_position("last", points[count - 1]);
  }
  fields->add("points", object->points.size());
  return SkipReason::kNone;
}

SkipReason apply_delete(const RecordHeader& header, Scene* scene,
                        Fields* fields) {
  fields->add("id", header.object_id);
  const std::optional<std::size_t> points =
      scene->remove_object(header.object_id);
  if (!points) return SkipReason::kUnknownObject;
  fields->add("points", *points);
  return SkipReason::kNone;
}

void add_camera(Fields* fields, const CameraRecord& camera) {
  fields->add_list("eye", camera.eye, 3)
      .add_list("target", camera.target, 3)
      .add("near", camera.near_distance)
      .add("far", camera.far_distance);
}

SkipReason apply_set_camera(const CameraRecord& camera, Scene* scene,
                            Fields* fields) {
  scene->set_camera(camera);
  add_camera(fields, camera);
  fields->add_list("vec_e", camera.vec_e, 3);
  return SkipReason::kNone;
}

SkipReason apply_set_background(const BackgroundRecord& background,
                                Scene* scene, Fields* fields) {
  std::array<std::uint8_t, 16> values{};
  std::copy(std::begin(background.values), std::end(background.values),
            values.begin());
  scene->set_background(values);
  std::string hex;
  for (std::uint8_t v : values) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[v >> 4];
    hex += kHex[v & 0x0F];
  }
  fields->add("kind", background.header.record_kind).add_text("values", hex);
  return SkipReason::kNone;
}

SkipReason apply_render(Scene* scene, Fields* fields) {
  fields->add("renders", scene->count_render())
      .add("objects", scene->object_count())
      .add("points", scene->point_count());
  if (scene->camera()) {
    add_camera(fields, *scene->camera());
  } else {
    fields->add_text("camera", "none");
  }
  return SkipReason::kNone;
}

SkipReason apply_command(Command command, const unsigned char* data,
                         std::size_t length, Scene* scene, Fields* fields) {
  switch (command) {
    case Command::kClearAll:
      return apply_clear_all(scene, fields);
    case Command::kNew:
      return apply_new(copy_record<RecordHeader>(data, length), scene, fields);
    case Command::kWrite:
      return apply_write(copy_record<SceneRecord>(data, length), scene,
                         fields);
    case Command::kDelete:
      return apply_delete(copy_record<RecordHeader>(data, length), scene,
                          fields);
    case Command::kSetCamera:
      return apply_set_camera(copy_record<CameraRecord>(data, length), scene,
                              fields);
    case Command::kSetBackground:
      return apply_set_background(copy_record<BackgroundRecord>(data, length),
                                  scene, fields);
    case Command::kRender:
      return apply_render(scene, fields);
    case Command::kNone:
      break;
  }
  return SkipReason::kUnknownCommand;
}

}  // namespace

// ---------------------------------------------------------------------------
// 4. apply_message and the report lines

const char* command_name(Command command) {
  const CommandInfo* info = find_command(command);
  return info == nullptr ? "" : info->name;
}

std::size_t command_length(Command command) {
  const CommandInfo* info = find_command(command);
  return info == nullptr ? 0 : info->length;
}

const char* skip_reason_code(SkipReason reason) {
  switch (reason) {
    case SkipReason::kNone: return "none";
    case SkipReason::kOversized: return "oversized";
    case SkipReason::kUnterminatedCommand: return "unterminated-command";
    case SkipReason::kUnknownCommand: return "unknown-command";
    case SkipReason::kTooShort: return "too-short";
    case SkipReason::kTooManyPoints: return "too-many-points";
    case SkipReason::kUnknownObject: return "unknown-object";
    case SkipReason::kNoPointsForKind: return "no-points-for-kind";
    case SkipReason::kSceneFull: return "scene-full";
  }
  return "?";
}

const char* skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::kNone: return "applied";
    case SkipReason::kOversized: return "longer than any command's record";
    case SkipReason::kUnterminatedCommand:
      return "command text not terminated within its 16 bytes";
    case SkipReason::kUnknownCommand: return "unknown command";
    case SkipReason::kTooShort: return "shorter than the command's record";
    case SkipReason::kTooManyPoints: return "more than 64 points in one write";
    case SkipReason::kUnknownObject: return "no object with that id";
    case SkipReason::kNoPointsForKind: return "the object's kind has no points";
    case SkipReason::kSceneFull: return "the scene is at its size limit";
  }
  return "?";
}

DecodedMessage apply_message(const unsigned char* data, std::size_t length,
                             Scene* scene) {
  DecodedMessage message;
  const std::size_t text_bytes = std::min(length, kCommandBytes);
  const auto* end = std::find(data, data + text_bytes, 0);
  const bool terminated = end != data + text_bytes;
  message.command_text =
      escaped_command(data, static_cast<std::size_t>(end - data));

  const CommandInfo* info =
      terminated ? find_command(std::string_view(
                       reinterpret_cast<const char*>(data),
                       static_cast<std::size_t>(end - data)))
                 : nullptr;

  Fields fields;
  if (length > kLargestMessageBytes) {
    message.skip = SkipReason::kOversized;
    fields.add("limit", kLargestMessageBytes);
  } else if (!terminated) {
    message.skip = SkipReason::kUnterminatedCommand;
  } else if (info == nullptr) {
    message.skip = SkipReason::kUnknownCommand;
  } else if (length < info->length) {
    message.command = info->command;
    message.skip = SkipReason::kTooShort;
    fields.add("need", info->length);
  } else {
    message.command = info->command;
    message.skip = apply_command(info->command, data, length, scene, &fields);
  }
  message.fields = fields.take();
  return message;
}

std::string trace_line(const DecodedMessage& message, std::uint32_t length,
                       std::uint32_t sequence) {
  std::string line = message.command_text;
  line += " length=";
  append_number(&line, length);
  line += " sequence=";
  append_number(&line, sequence);
  if (!message.fields.empty()) {
    line += ' ';
    line += message.fields;
  }
  if (message.applied()) {
    line += " result=ok";
  } else {
    line += " result=skipped reason=";
    line += skip_reason_code(message.skip);
  }
  return line;
}

std::string log_line(const DecodedMessage& message, std::uint32_t length,
                     std::uint32_t sequence) {
  std::string line = "#";
  append_number(&line, sequence);
  line += message.applied() ? " " : " skipped ";
  line += message.command_text;
  line += " (";
  append_number(&line, length);
  line += " bytes): ";
  if (!message.applied()) {
    line += skip_reason_text(message.skip);
    if (!message.fields.empty()) line += "; ";
  }
  line += message.fields;
  return line;
}
