// command_decoder.h: turns one received message into a typed scene command,
// or into the reason it cannot be one.
//
// A message is the first n bytes of a record of scene_records.h; its first
// 16 bytes hold the command text, zero-terminated within them. The decoder
// checks, in this order:
//   1. the message is no longer than the largest record (1992 bytes);
//   2. the command text ends within the first 16 bytes (and the message);
//   3. the command is one of the known ones: the seed's seven, the
//      server's own "faces" and "label" (shape_records.h) and the five
//      owned records' (owned_records.h);
//   4. the message is at least as long as that command's record;
//   5. for an owned record: its owner is not 0 and each text field ends
//      within its bytes.
// The checks that need the scene (an existing id, a kind that carries
// points, at most 64 of them, room in the scene's bounds) are the scene's
// (Scene::apply). Every read stays within `length` bytes of the caller's
// buffer, so no message, however made, reads past its end.
//
// Threads: pure functions of their arguments; no state, no scene.

#ifndef QVX_SERVER_INTAKE_COMMAND_DECODER_H_
#define QVX_SERVER_INTAKE_COMMAND_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/scene/scene_command.h"

// The largest message any command needs: a "write" record.
inline constexpr std::size_t kLargestMessageBytes = kSceneRecordBytes;

// The command's text as sent ("setBackGround"); "" for kNone.
const char* command_name(Command command);
// The bytes a message of that command must have at least.
std::size_t command_length(Command command);

struct DecodedMessage {
  // Which command the text names; kNone when it is not terminated or not
  // known. Set for a too-short message too.
  Command command = Command::kNone;
  // The command bytes as received, with anything but plain visible ASCII
  // written as \xHH, so that a log line is never broken by client bytes.
  std::string command_text;
  // kNone, or one of the decoder's reasons.
  SkipReason error = SkipReason::kNone;
  // With kTooShort: the bytes the command needs.
  std::size_t need = 0;
  // The command, when error is kNone.
  SceneCommand scene_command;

  bool decoded() const { return error == SkipReason::kNone; }
};

// Client bytes as one word of a log or trace line: anything but plain
// visible ASCII, and `\`, `=` and `"`, written \xHH; "" for no bytes.
std::string escaped_text(const unsigned char* data, std::size_t length);
std::string escaped_text(const std::string& text);

// Decodes the message of `length` bytes at `data`.
DecodedMessage decode_message(const unsigned char* data, std::size_t length);

#endif  // QVX_SERVER_INTAKE_COMMAND_DECODER_H_
