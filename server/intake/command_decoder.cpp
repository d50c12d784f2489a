// command_decoder.cpp: the command table, the decoder's checks and the
// copy of each command's fields out of the message.

#include "server/intake/command_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "scene_wire/server_status.h"

namespace {

struct CommandInfo {
  Command command;
  const char* name;
  std::size_t length;
};

constexpr std::array<CommandInfo, 9> kCommands{{
    {Command::kClearAll, kCommandClearAll, kHeaderBytes},
    {Command::kNew, kCommandNew, kHeaderBytes},
    {Command::kWrite, kCommandWrite, kSceneRecordBytes},
    {Command::kDelete, kCommandDelete, kHeaderBytes},
    {Command::kSetCamera, kCommandSetCamera, kCameraRecordBytes},
    {Command::kSetBackground, kCommandSetBackground, kBackgroundRecordBytes},
    {Command::kRender, kCommandRender, kHeaderBytes},
    {Command::kFaces, kCommandFaces, kFacesRecordBytes},
    {Command::kLabel, kCommandLabel, kLabelRecordBytes},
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
      escaped_command(data, static_cast<std::size_t>(end - data));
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
  } else {
    message.command = info->command;
    message.scene_command = typed_command(info->command, data, length);
  }
  return message;
}
