// command_decoder.cpp: the command table, the decoder's checks and the
// copy of each command's fields out of the message.

#include "server/intake/command_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "scene_wire/server_status.h"

namespace {

struct CommandInfo {
  Command command;
  const char* name;
  std::size_t length;
};

constexpr std::array<CommandInfo, 16> kCommands{{
    {Command::kClearAll, kCommandClearAll, kHeaderBytes},
    {Command::kNew, kCommandNew, kHeaderBytes},
    {Command::kWrite, kCommandWrite, kSceneRecordBytes},
    {Command::kDelete, kCommandDelete, kHeaderBytes},
    {Command::kSetCamera, kCommandSetCamera, kCameraRecordBytes},
    {Command::kSetBackground, kCommandSetBackground, kBackgroundRecordBytes},
    {Command::kRender, kCommandRender, kHeaderBytes},
    {Command::kFaces, kCommandFaces, kFacesRecordBytes},
    {Command::kLabel, kCommandLabel, kLabelRecordBytes},
    {Command::kObjectBegin, kCommandObjectBegin, kObjectBeginBytes},
    {Command::kObjectPoints, kCommandObjectPoints, kObjectPointsBytes},
    {Command::kObjectEnd, kCommandObjectEnd, kObjectEndBytes},
    {Command::kObjectRemove, kCommandObjectRemove, kObjectRemoveBytes},
    {Command::kOwnerClear, kCommandOwnerClear, kOwnerClearBytes},
    {Command::kObjectFaces, kCommandObjectFaces, kObjectFacesBytes},
    {Command::kObjectText, kCommandObjectText, kObjectTextBytes},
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

// A text field of an owned record: the bytes before its zero, or nothing
// when the field holds none.
template <std::size_t N>
std::optional<std::string> field_text(const char (&field)[N]) {
  const char* end = std::find(field, field + N, '\0');
  if (end == field + N) return std::nullopt;
  return std::string(field, end);
}

}  // namespace

std::string escaped_text(const unsigned char* data, std::size_t length) {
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

std::string escaped_text(const std::string& text) {
  return escaped_text(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

namespace {

// The owned records' fields, or the reason they cannot be taken: a text
// field without its terminator, or owner 0.
struct OwnedDecode {
  SkipReason error = SkipReason::kNone;
  SceneCommand command;
};

OwnedDecode owned_command(Command command, const unsigned char* data,
                          std::size_t length) {
  OwnedDecode out;
  const auto header = copy_record<OwnedHeader>(data, length);
  const std::uint64_t build = (std::uint64_t{header.sender} << 32) | header.build;
  if (header.owner == 0) {
    out.error = SkipReason::kNoOwner;
    return out;
  }
  switch (command) {
    case Command::kObjectBegin: {
      const auto r = copy_record<ObjectBeginRecord>(data, length);
      ObjectBeginCommand begin;
      begin.owner = header.owner;
      begin.build = build;
      begin.kind = r.kind;
      begin.point_total = r.point_total;
      begin.draw = r.draw;
      begin.reading = r.reading;
      begin.colour_map = r.colour_map;
      begin.range_kind = r.range_kind;
      begin.size = r.size;
      begin.colour = {r.colour[0], r.colour[1], r.colour[2]};
      begin.item_total = r.item_total;
      begin.range_low = r.range_low;
      begin.range_high = r.range_high;
      begin.part = r.part;
      begin.parts = r.parts;
      begin.group = (std::uint64_t{header.sender} << 32) | r.group;
      begin.size_px = r.size_px;
      const auto name = field_text(r.name);
      const auto scale = field_text(r.scale);
      const auto label = field_text(r.scale_label);
      const auto owner_label = field_text(r.owner_label);
      if (!name || !scale || !label || !owner_label) {
        out.error = SkipReason::kUnterminatedText;
        return out;
      }
      begin.name = *name;
      begin.scale = *scale;
      begin.scale_label = *label;
      begin.owner_label = *owner_label;
      out.command = std::move(begin);
      return out;
    }
    case Command::kObjectPoints: {
      const auto r = copy_record<ObjectPointsRecord>(data, length);
      ObjectPointsCommand points;
      points.owner = header.owner;
      points.build = build;
      points.first = r.first;
      points.count = r.count;
      std::copy(std::begin(r.points), std::end(r.points), points.points.begin());
      out.command = points;
      return out;
    }
    case Command::kObjectEnd: {
      const auto r = copy_record<ObjectEndRecord>(data, length);
      out.command = ObjectEndCommand{header.owner, build, r.point_total, r.item_total};
      return out;
    }
    case Command::kObjectFaces: {
      const auto r = copy_record<ObjectFacesRecord>(data, length);
      ObjectFacesCommand faces;
      faces.owner = header.owner;
      faces.build = build;
      faces.first = r.first;
      faces.count = r.count;
      std::copy(std::begin(r.faces), std::end(r.faces), faces.faces.begin());
      out.command = faces;
      return out;
    }
    case Command::kObjectText: {
      const auto r = copy_record<ObjectTextRecord>(data, length);
      ObjectTextCommand text;
      text.owner = header.owner;
      text.build = build;
      text.first = r.first;
      text.count = r.count;
      text.text.assign(r.text, std::min<std::size_t>(r.count, kTextPerObjectRecord));
      out.command = std::move(text);
      return out;
    }
    case Command::kObjectRemove: {
      const auto r = copy_record<ObjectRemoveRecord>(data, length);
      const auto name = field_text(r.name);
      const auto of_owner = field_text(r.of_owner);
      if (!name || !of_owner) {
        out.error = SkipReason::kUnterminatedText;
        return out;
      }
      out.command = ObjectRemoveCommand{header.owner, *name, *of_owner};
      return out;
    }
    default:
      out.command = OwnerClearCommand{header.owner};
      return out;
  }
}

SceneCommand typed_command(Command command, const unsigned char* data,
                           std::size_t length) {
  switch (command) {
    case Command::kNew:
      return NewCommand{copy_record<RecordHeader>(data, length)};
    case Command::kWrite: {
      const SceneRecord record = copy_record<SceneRecord>(data, length);
      WriteCommand write;
      write.id = record.header.object_id;
      write.polyline_count = record.point_count;
      write.option_a = record.option_a;
      write.option_b = record.option_b;
      write.scalar_c = record.scalar_c;
      write.point_object_count = record.point_object_count;
      std::copy(std::begin(record.points), std::end(record.points),
                write.slots.begin());
      return write;
    }
    case Command::kDelete:
      return DeleteCommand{copy_record<RecordHeader>(data, length).object_id};
    case Command::kSetCamera:
      return SetCameraCommand{copy_record<CameraRecord>(data, length)};
    case Command::kSetBackground: {
      const BackgroundRecord record =
          copy_record<BackgroundRecord>(data, length);
      SetBackgroundCommand background;
      background.kind = record.header.record_kind;
      std::copy(std::begin(record.values), std::end(record.values),
                background.values.begin());
      return background;
    }
    case Command::kRender: {
      // An older client's render is zero past its command: kind 0, plain.
      const auto record = copy_record<TaggedRenderRecord>(data, length);
      RenderCommand render;
      if (record.record_kind == kKindTaggedRender) {
        render.tagged = true;
        render.client = record.client;
        render.ticket = record.ticket;
        render.flags = record.flags;
      }
      return render;
    }
    case Command::kFaces: {
      const FacesRecord record = copy_record<FacesRecord>(data, length);
      FacesCommand faces;
      faces.id = record.header.object_id;
      faces.face_count = record.face_count;
      std::copy(std::begin(record.faces), std::end(record.faces),
                faces.faces.begin());
      return faces;
    }
    case Command::kLabel: {
      const LabelRecord record = copy_record<LabelRecord>(data, length);
      LabelCommand label;
      label.settings = record.header;
      label.text_bytes = record.text_bytes;
      label.text.assign(record.text,
                        std::min<std::size_t>(record.text_bytes, kMaxLabelBytes));
      return label;
    }
    case Command::kObjectBegin:
    case Command::kObjectPoints:
    case Command::kObjectEnd:
    case Command::kObjectRemove:
    case Command::kOwnerClear:
    case Command::kObjectFaces:
    case Command::kObjectText:
    case Command::kClearAll:
    case Command::kNone:
      break;
  }
  return ClearAllCommand{};
}

}  // namespace

const char* command_name(Command command) {
  const CommandInfo* info = find_command(command);
  return info == nullptr ? "" : info->name;
}

std::size_t command_length(Command command) {
  const CommandInfo* info = find_command(command);
  return info == nullptr ? 0 : info->length;
}

DecodedMessage decode_message(const unsigned char* data, std::size_t length) {
  DecodedMessage message;
  const std::size_t text_bytes = std::min(length, kCommandBytes);
  const auto* end = std::find(data, data + text_bytes, 0);
  const bool terminated = end != data + text_bytes;
  message.command_text =
      escaped_text(data, static_cast<std::size_t>(end - data));
  const CommandInfo* info =
      terminated ? find_command(std::string_view(
                       reinterpret_cast<const char*>(data),
                       static_cast<std::size_t>(end - data)))
                 : nullptr;

  if (length > kLargestMessageBytes) {
    message.error = SkipReason::kOversized;
  } else if (!terminated) {
    message.error = SkipReason::kUnterminatedCommand;
  } else if (info == nullptr) {
    message.error = SkipReason::kUnknownCommand;
  } else if (length < info->length) {
    message.command = info->command;
    message.error = SkipReason::kTooShort;
    message.need = info->length;
  } else if (info->command >= Command::kObjectBegin) {
    message.command = info->command;
    OwnedDecode owned = owned_command(info->command, data, length);
    message.error = owned.error;
    message.scene_command = std::move(owned.command);
  } else {
    message.command = info->command;
    message.scene_command = typed_command(info->command, data, length);
  }
  return message;
}
