// control.h: the block of shared memory through which the coordinator and
// the processes of one run meet, and the roles those processes play.
//
// The coordinator creates the block (a named section of our own section
// wrapper, so it works on every system), starts the processes and waits for
// them. The processes pass three barriers in it: every receiver has created
// its channel (`created`), every sender has opened its channel (`opened`),
// every receiver has taken its connections (`accepted`). Timing starts when
// a process sees the last barrier complete. Each process then writes its
// report and sets its `finished` word last.

#ifndef QVX_BENCH_CONTROL_H_
#define QVX_BENCH_CONTROL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// A reader and up to sixteen writers (fanin16-184).
inline constexpr std::uint32_t kMaxParticipants = 17;
inline constexpr std::uint32_t kControlMagic = 0x51424E43;  // "QBNC"

struct ChildReport {
  std::uint32_t finished;  // 1 once the rest of the report is written
  std::uint32_t ok;        // 1 when every message arrived and checked out
  std::uint64_t messages;  // messages sent, received or round trips made
  std::uint64_t elapsed_ns;
  std::uint64_t cpu_ns;
  // Ping-pong client: the round trip. Writer of several: its sends.
  std::uint64_t p50_ns;
  std::uint64_t p99_ns;
  std::uint64_t p999_ns;  // writer of several only, as max_ns
  std::uint64_t max_ns;
  // Stream reader of several writers: the least served writer's messages
  // over the most served one's, counted while all were sending (from the
  // first message of the last writer to start to the last message of the
  // first writer to finish), in millionths; 0 when no such time existed.
  std::uint64_t share_ppm;
  char error[216];
};

struct ControlBlock {
  std::uint32_t magic;
  std::uint32_t participants;
  std::uint32_t created;
  std::uint32_t opened;
  std::uint32_t accepted;
  std::uint32_t abort;  // set by a process that cannot go on
  ChildReport reports[kMaxParticipants];
};

// What a process started with --child is told on its command line.
struct RoleArgs {
  std::string role;  // stream-reader, stream-writer, ping-server, ping-client
  std::string control;    // the control block's section name
  std::string transport;  // a name from transports()
  std::string channel;    // base of the channels' names
  std::uint32_t index = 0;  // slot in the control block; writer number
  std::uint32_t size = 0;   // message bytes
  std::uint32_t depth = 0;  // queue depth in messages
  std::uint32_t writers = 1;
  std::uint64_t count = 0;   // messages per writer, or round trips
  std::uint64_t warmup = 0;  // round trips before the measured ones
  std::string check = "full";  // "full" or "header" (message.h)
  std::string geometry;        // our queue's "CAPACITYxBLOCK", empty: one
                               // block per message
};

std::vector<std::string> role_command_line(const RoleArgs& args);
// Runs the role of a process started with --child; the exit code.
int run_child(const std::vector<std::string>& argv);

}  // namespace bench

#endif  // QVX_BENCH_CONTROL_H_
