// command_decoder.h: turns one received message into a change of the scene,
// or into a reasoned refusal.
//
// A message is the first n bytes of a record of scene_records.h; its first
// 16 bytes hold the command text, zero-terminated within them. The decoder
// checks, in this order, before it touches the scene:
//   1. the message is no longer than the largest record (1992 bytes);
//   2. the command text ends within the first 16 bytes (and the message);
//   3. the command is one of the seven known ones;
//   4. the message is at least as long as that command's record;
//   5. the command's own checks: an existing id for "write" and "delete", a
//      kind that carries points and at most 64 of them for "write", room in
//      the scene's bounds for "new" and "write".
// A message that fails a check is skipped whole: the scene is unchanged and
// the result names the reason. Every read stays within `length` bytes of the
// caller's buffer, so no message, however made, reads past its end.
//
// Threads: the functions keep no state; the scene belongs to the caller.

#ifndef QVX_SERVER_COMMAND_DECODER_H_
#define QVX_SERVER_COMMAND_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/scene.h"

enum class Command : std::uint8_t {
  kNone,  // not decoded: the text was not terminated or not known
  kClearAll,
  kNew,
  kWrite,
  kDelete,
  kSetCamera,
  kSetBackground,
  kRender,
};

enum class SkipReason : std::uint8_t {
  kNone,
  kOversized,            // longer than any record
  kUnterminatedCommand,  // no zero byte within the command text's 16 bytes
  kUnknownCommand,
  kTooShort,             // shorter than the command's record
  kTooManyPoints,        // a "write" with a point count above 64
  kUnknownObject,        // a "write" or "delete" for an id not in the scene
  kNoPointsForKind,      // a "write" for an object whose kind has no points
  kSceneFull,            // the scene's object or point bound would be passed
};

// The largest message any command needs: a "write" record.
inline constexpr std::size_t kLargestMessageBytes = kSceneRecordBytes;

// The command's text as sent ("setBackGround"); "" for kNone.
const char* command_name(Command command);
// The bytes a message of that command must have at least.
std::size_t command_length(Command command);

// A short token for the trace ("too-short") and a phrase for the log.
const char* skip_reason_code(SkipReason reason);
const char* skip_reason_text(SkipReason reason);

struct DecodedMessage {
  Command command = Command::kNone;
  // The command bytes as received, with anything but plain visible ASCII
  // written as \xHH, so that a log line is never broken by client bytes.
  std::string command_text;
  SkipReason skip = SkipReason::kNone;
  // What was decoded, as space-separated key=value words whose values hold
  // no spaces (docs/server.md lists them per command). For a skipped
  // message, what is needed to see why (the length needed, the id).
  std::string fields;

  bool applied() const { return skip == SkipReason::kNone; }
};

// Decodes the message of `length` bytes at `data` and applies it to `scene`.
DecodedMessage apply_message(const unsigned char* data, std::size_t length,
                             Scene* scene);

// One line (without line end) for the trace file and for the log.
//   trace: <command> length=<n> sequence=<s> <fields> result=ok
//          <command> length=<n> sequence=<s> <fields> result=skipped reason=<code>
//   log:   #<s> <command> (<n> bytes): <fields>
//          #<s> skipped <command> (<n> bytes): <reason phrase>; <fields>
std::string trace_line(const DecodedMessage& message, std::uint32_t length,
                       std::uint32_t sequence);
std::string log_line(const DecodedMessage& message, std::uint32_t length,
                     std::uint32_t sequence);

#endif  // QVX_SERVER_COMMAND_DECODER_H_
