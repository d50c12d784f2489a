// bench.h: what the parts of the benchmark program share.
//
// qvx_bench measures our queue against the usual ways processes pass
// messages on one machine. One program plays every role: started without
// --child it coordinates (bench_main.cpp): it starts one process per role,
// re-running itself with --child, collects what they report through a
// shared control block, and prints the table. Started with --child it is one
// of those processes: a stream reader or writer, a ping-pong server or
// client (roles.cpp).
//
// A transport is a one-way channel of byte messages with one receiving
// process and any number of sending processes (Channel below). Each
// transport lives in its own file; transports.cpp lists those that the
// build has. Every message carries a header and a pattern (message.h) that
// the receiver checks, so a transport that loses, reorders, duplicates or
// tears a message fails the run instead of looking fast.
//
// Threads: each process uses one thread.

#ifndef QVX_BENCH_BENCH_H_
#define QVX_BENCH_BENCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// What a channel is made for: its name is unique to one run, and it carries
// messages of at most max_message bytes, queue_depth of them queued at once
// where the transport lets us say so, from `writers` sending processes.
struct ChannelConfig {
  std::string name;
  std::uint32_t max_message = 0;
  std::uint32_t queue_depth = 0;
  std::uint32_t writers = 1;
  // Our queue's own geometry (transport_xqueue.cpp); 0: one block per
  // message and queue_depth blocks. Other transports ignore it.
  std::uint32_t capacity = 0;
  std::uint32_t block_size = 0;
};

// One direction of one transport. The receiving process calls create(),
// then accept() once every sender has called open(); then messages flow.
// close() (and the destructor) release everything; the creator's close also
// removes a named object from the system.
class Channel {
 public:
  virtual ~Channel() = default;

  // Receiving side.
  virtual bool create(const ChannelConfig& config) = 0;
  // Called after every sender opened: transports with connections take them
  // here. The default has nothing to take.
  virtual bool accept() { return true; }
  // Blocks until a message arrives. *data points at its bytes until the next
  // receive on this channel.
  virtual bool receive(const unsigned char** data, std::uint32_t* length) = 0;

  // Sending side.
  virtual bool open(const ChannelConfig& config) = 0;
  virtual bool send(const unsigned char* data, std::uint32_t length) = 0;

  virtual void close() = 0;
  // What went wrong last, for the report.
  virtual std::string error() const = 0;
};

struct TransportInfo {
  const char* name;  // as in the table and on the command line
  bool reference;    // a yardstick, not a peer
  std::unique_ptr<Channel> (*make)();
  // Prepares the system for the whole benchmark (limits); false with a
  // reason in *why skips the transport.
  bool (*prepare)(std::uint32_t max_message, std::uint32_t queue_depth,
                  std::string* why);
};

// Every transport of this build, ours first (transports.cpp).
const std::vector<TransportInfo>& transports();
const TransportInfo* find_transport(const std::string& name);

// Our queue (transport_xqueue.cpp), built on every system.
std::unique_ptr<Channel> make_xqueue_channel();
// The protocol's steps alone, the yardstick of our queue (transport_lean.cpp),
// built on every system.
std::unique_ptr<Channel> make_lean_channel();

// CPU time (user + system) this process has used, in nanoseconds
// (cpu_time_*.cpp).
std::uint64_t process_cpu_ns();
// A monotonic clock in nanoseconds.
std::uint64_t now_ns();

// The CPUs this process may run on, in order (system_*.cpp).
std::vector<std::uint32_t> allowed_cpus();
// Rewrites the command line `program args` so that the process runs on
// `cpu` only (taskset -c cpu program args). False with a reason when this
// build cannot pin.
bool pin_command(std::uint32_t cpu, std::string* program,
                 std::vector<std::string>* args, std::string* why);

// Puts back every system limit that a transport's prepare() changed; safe to
// call more than once and from a signal handler (transports.cpp).
void restore_system_limits();

}  // namespace bench

#endif  // QVX_BENCH_BENCH_H_
