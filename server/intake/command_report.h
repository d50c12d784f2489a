// command_report.h: the log line and the trace line of one received
// message, made from the decoded command and what applying it did.
//
//   trace: <command> length=<n> sequence=<s> <fields> result=ok
//          <command> length=<n> sequence=<s> <fields> result=skipped reason=<code>
//   log:   #<s> <command> (<n> bytes): <fields>
//          #<s> skipped <command> (<n> bytes): <reason phrase>; <fields>
// The fields are space-separated key=value words whose values hold no
// spaces (docs/server.md lists them per command). A skipped message carries
// the fields known before its check failed.
//
// Threads: pure functions of their arguments.

#ifndef QVX_SERVER_INTAKE_COMMAND_REPORT_H_
#define QVX_SERVER_INTAKE_COMMAND_REPORT_H_

#include <cstdint>
#include <string>

#include "server/intake/command_decoder.h"
#include "server/scene/scene.h"

// The fields of the message. `outcome` is ignored when the decoder refused
// the message (it never reached the scene).
std::string report_fields(const DecodedMessage& message,
                          const ApplyOutcome& outcome);

// The reason the message was skipped, from the decoder or the scene;
// kNone when it was applied.
SkipReason skip_reason(const DecodedMessage& message,
                       const ApplyOutcome& outcome);

// One line (without line end) for the trace file and for the log.
std::string trace_line(const DecodedMessage& message,
                       const ApplyOutcome& outcome, std::uint32_t length,
                       std::uint32_t sequence);
std::string log_line(const DecodedMessage& message,
                     const ApplyOutcome& outcome, std::uint32_t length,
                     std::uint32_t sequence);

#endif  // QVX_SERVER_INTAKE_COMMAND_REPORT_H_
