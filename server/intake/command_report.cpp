// command_report.cpp: field formatting and the two report lines.
//
// Sections:
//   1. Field formatting
//   2. The fields of each command
//   3. The lines

#include "server/intake/command_report.h"

#include <charconv>
#include <iterator>
#include <string_view>
#include <variant>

namespace {

// ---------------------------------------------------------------------------
// 1. Field formatting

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

// ---------------------------------------------------------------------------
// 2. The fields of each command, as far as they were known when a check
// failed.

void add_camera(Fields* fields, const CameraRecord& camera) {
  fields->add_list("eye", camera.eye, 3)
      .add_list("target", camera.target, 3)
      .add("near", camera.near_distance)
      .add("far", camera.far_distance);
}

struct FieldWriter {
  const ApplyOutcome& outcome;
  Fields* fields;

  void operator()(const ClearAllCommand&) const {
    fields->add("removed", outcome.removed);
  }

  void operator()(const NewCommand& command) const {
    const RecordHeader& h = command.settings;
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
    if (outcome.replaced) fields->add("replaced", 1);
  }

  void operator()(const WriteCommand& command) const {
    fields->add("id", command.id);
    if (outcome.skip == SkipReason::kUnknownObject) return;
    fields->add("kind", outcome.kind);
    if (outcome.skip == SkipReason::kNoPointsForKind) return;
    fields->add("point_count", outcome.point_count);
    if (!outcome.applied()) return;
    if (outcome.kind == kKindPolyline) {
      fields->add("option_a", unsigned{command.option_a})
          .add("option_b", unsigned{command.option_b})
          .add("scalar_c", command.scalar_c);
    }
    if (outcome.point_count > 0) {
      fields->add_position("first", command.slots[0])
          .add_position("last", command.slots[outcome.point_count - 1]);
    }
    fields->add("points", outcome.points);
  }

  void operator()(const FacesCommand& command) const {
    fields->add("id", command.id);
    if (outcome.skip == SkipReason::kUnknownObject) return;
    fields->add("kind", outcome.kind);
    if (outcome.skip == SkipReason::kNoFacesForKind) return;
    fields->add("face_count", command.face_count);
    if (outcome.applied()) fields->add("faces", outcome.points);
  }

  void operator()(const LabelCommand& command) const {
    const RecordHeader& h = command.settings;
    fields->add("id", h.object_id).add("text_bytes", command.text_bytes);
    if (!outcome.applied()) return;
    fields->add_list("colour", h.colour, 3)
        .add_list("position", h.vec_a, 3)
        .add("size", h.scalar_a);
    if (outcome.replaced) fields->add("replaced", 1);
  }

  void operator()(const DeleteCommand& command) const {
    fields->add("id", command.id);
    if (outcome.applied()) fields->add("points", outcome.points);
  }

  void operator()(const SetCameraCommand& command) const {
    add_camera(fields, command.camera);
    fields->add_list("vec_e", command.camera.vec_e, 3);
  }

  void operator()(const SetBackgroundCommand& command) const {
    std::string hex;
    for (std::uint8_t v : command.values) {
      static constexpr char kHex[] = "0123456789abcdef";
      hex += kHex[v >> 4];
      hex += kHex[v & 0x0F];
    }
    fields->add("kind", command.kind).add_text("values", hex);
  }

  // The owned records: the sender as 16 hex digits, then what the record
  // says; texts escaped as the command is (no value holds a space).
  static std::string hex(std::uint64_t value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = 0; i < digits; ++i) {
      text[static_cast<std::size_t>(digits - 1 - i)] = kHex[(value >> (4 * i)) & 0xF];
    }
    return text;
  }
  // The owner as 16 hex digits; a build as its sender's 8 and its number.
  void add_owner(std::uint64_t owner) const { fields->add_text("owner", hex(owner, 16)); }
  void add_owner(std::uint64_t owner, std::uint64_t build) const {
    add_owner(owner);
    fields->add_text("sender", hex(build >> 32, 8))
        .add("build", static_cast<std::uint32_t>(build & 0xFFFFFFFFu));
  }

  void operator()(const ObjectBeginCommand& c) const {
    add_owner(c.owner, c.build);
    fields->add_text("name", escaped_text(c.name))
        .add_text("of", escaped_text(c.owner_label))
        .add("kind", c.kind)
        .add("points", c.point_total);
    if (c.item_total != 0) fields->add("items", c.item_total);
    fields->add("draw", unsigned{c.draw})
        .add("reading", unsigned{c.reading})
        .add("size", c.size)
        .add_list("colour", c.colour.data(), 3)
        .add("map", unsigned{c.colour_map})
        .add("range", unsigned{c.range_kind});
    const double range[2] = {c.range_low, c.range_high};
    fields->add_list("low_high", range, 2)
        .add_text("scale", escaped_text(c.scale))
        .add_text("label", escaped_text(c.scale_label));
    if (c.size_px != 0.0f) fields->add("size_px", c.size_px);
    if (c.parts > 1) {
      fields->add("part", c.part)
          .add("parts", c.parts)
          .add("group", static_cast<std::uint32_t>(c.group & 0xFFFFFFFFu));
    }
    if (outcome.dropped_build != 0) {
      fields->add("dropped_build", static_cast<std::uint32_t>(outcome.dropped_build & 0xFFFFFFFFu));
    }
  }

  void operator()(const ObjectPointsCommand& c) const {
    add_owner(c.owner, c.build);
    fields->add("first", c.first).add("point_count", c.count);
    if (!outcome.applied()) return;
    if (c.count > 0) {
      fields->add_position("first_at", c.points[0])
          .add_position("last_at", c.points[c.count - 1]);
    }
    fields->add("points", outcome.points);
  }

  void operator()(const ObjectEndCommand& c) const {
    add_owner(c.owner, c.build);
    fields->add("point_total", c.point_total);
    if (c.item_total != 0) fields->add("item_total", c.item_total);
    if (outcome.skip == SkipReason::kUnknownBuild) return;
    fields->add("points", outcome.points);
    if (!outcome.applied()) return;
    if (outcome.staged) {
      fields->add("staged", outcome.staged);
      return;
    }
    fields->add("key", outcome.key);
    if (outcome.removed != 0) fields->add("removed", outcome.removed);
    if (outcome.replaced) fields->add("replaced", 1);
  }

  void operator()(const ObjectFacesCommand& c) const {
    add_owner(c.owner, c.build);
    fields->add("first", c.first).add("face_count", c.count);
    if (outcome.applied()) fields->add("faces", outcome.points);
  }

  // The text's byte count, not the text (as "label").
  void operator()(const ObjectTextCommand& c) const {
    add_owner(c.owner, c.build);
    fields->add("first", c.first).add("text_bytes", c.count);
    if (outcome.applied()) fields->add("text", outcome.points);
  }

  void operator()(const ObjectRemoveCommand& c) const {
    add_owner(c.owner);
    fields->add_text("name", escaped_text(c.name));
    if (!c.of_owner.empty()) fields->add_text("of", escaped_text(c.of_owner));
    if (outcome.applied()) fields->add("removed", outcome.removed).add("points", outcome.points);
  }

  void operator()(const OwnerClearCommand& c) const {
    add_owner(c.owner);
    fields->add("removed", outcome.removed);
  }

  void operator()(const RenderCommand& command) const {
    fields->add("renders", outcome.renders)
        .add("objects", outcome.objects)
        .add("points", outcome.points);
    if (outcome.camera) {
      add_camera(fields, *outcome.camera);
    } else {
      fields->add_text("camera", "none");
    }
    if (command.tagged) {
      fields->add("ticket", command.ticket).add("picture",
                                                (command.flags & 1u) != 0 ? 1 : 0);
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// 3. The lines

std::string report_fields(const DecodedMessage& message,
                          const ApplyOutcome& outcome) {
  Fields fields;
  switch (message.error) {
    case SkipReason::kNone:
      std::visit(FieldWriter{outcome, &fields}, message.scene_command);
      break;
    case SkipReason::kOversized:
      fields.add("limit", kLargestMessageBytes);
      break;
    case SkipReason::kTooShort:
      fields.add("need", message.need);
      break;
    default:
      break;
  }
  return fields.take();
}

SkipReason skip_reason(const DecodedMessage& message,
                       const ApplyOutcome& outcome) {
  return message.decoded() ? outcome.skip : message.error;
}

std::string trace_line(const DecodedMessage& message,
                       const ApplyOutcome& outcome, std::uint32_t length,
                       std::uint32_t sequence) {
  std::string line = message.command_text;
  line += " length=";
  append_number(&line, length);
  line += " sequence=";
  append_number(&line, sequence);
  const std::string fields = report_fields(message, outcome);
  if (!fields.empty()) {
    line += ' ';
    line += fields;
  }
  const SkipReason skip = skip_reason(message, outcome);
  if (skip == SkipReason::kNone) {
    line += " result=ok";
  } else {
    line += " result=skipped reason=";
    line += skip_reason_code(skip);
  }
  return line;
}

std::string log_line(const DecodedMessage& message,
                     const ApplyOutcome& outcome, std::uint32_t length,
                     std::uint32_t sequence) {
  const SkipReason skip = skip_reason(message, outcome);
  const std::string fields = report_fields(message, outcome);
  std::string line = "#";
  append_number(&line, sequence);
  line += skip == SkipReason::kNone ? " " : " skipped ";
  line += message.command_text;
  line += " (";
  append_number(&line, length);
  line += " bytes): ";
  if (skip != SkipReason::kNone) {
    line += skip_reason_text(skip);
    if (!fields.empty()) line += "; ";
  }
  line += fields;
  return line;
}
