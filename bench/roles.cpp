// roles.cpp: the processes of one run.
//
// Sections: command line; the barriers in the control block; the four
// roles (stream reader and writer, ping-pong server and client).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "bench/control.h"
#include "bench/message.h"
#include "shared_section/shared_section.h"

namespace bench {
namespace {

// A process that has not got past a barrier in this time gives up: a peer
// died in its setup.
constexpr std::uint64_t kBarrierLimitNs = 60'000'000'000ull;

// ---------------------------------------------------------------------------
// Command line

bool parse_role_args(const std::vector<std::string>& argv, RoleArgs* out) {
  // Arguments are read as key and value pairs, the form role_command_line() writes. The bound i +
  // 1 keeps argv[i + 1] in range, so a last key without a value is not looked at.
  for (std::size_t i = 0; i + 1 < argv.size(); i += 2) {
    const std::string& key = argv[i];
    const std::string& value = argv[i + 1];
    if (key == "--child") {
      out->role = value;
    } else if (key == "--control") {
      out->control = value;
    } else if (key == "--transport") {
      out->transport = value;
    } else if (key == "--channel") {
      out->channel = value;
    } else if (key == "--index") {
      out->index = static_cast<std::uint32_t>(std::stoul(value));
    } else if (key == "--size") {
      out->size = static_cast<std::uint32_t>(std::stoul(value));
    } else if (key == "--depth") {
      out->depth = static_cast<std::uint32_t>(std::stoul(value));
    } else if (key == "--writers") {
      out->writers = static_cast<std::uint32_t>(std::stoul(value));
    } else if (key == "--count") {
      out->count = std::stoull(value);
    } else if (key == "--warmup") {
      out->warmup = std::stoull(value);
    } else if (key == "--check") {
      // Checked here because check_of() takes every word but "header" as the full check; a
      // misspelt value would otherwise run as "full" unnoticed.
      if (value != "full" && value != "header") return false;
      out->check = value;
    } else if (key == "--geometry") {
      out->geometry = value;
    } else {
      return false;
    }
  }
  // finish() uses index to pick this process's report, and fill_message() writes a 16-byte header
  // into a buffer of size bytes, so both are bounded before a role starts.
  return !out->role.empty() && !out->control.empty() &&
         out->index < kMaxParticipants && out->size >= kMinMessage;
}

// ---------------------------------------------------------------------------
// The control block

// The counters are shared with the other processes of the run. Each
// increment is a read-modify-write, so none is lost; acq_rel and acquire
// make what a process did before passing a barrier (creating its channel)
// visible to those that see the barrier complete.
std::uint32_t load_word(const std::uint32_t& word) {
  // std::atomic_ref needs a non-const object, hence the cast; the word is only read.
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(word))
      .load(std::memory_order_acquire);
}
void add_word(std::uint32_t& word) {
  std::atomic_ref<std::uint32_t>(word).fetch_add(1, std::memory_order_acq_rel);
}
void set_word(std::uint32_t& word, std::uint32_t value) {
  // Pairs with the acquire in load_word(): whoever reads the new value also sees what this process
  // wrote before it.
  std::atomic_ref<std::uint32_t>(word).store(value, std::memory_order_release);
}

// What a process measured besides its counts and times.
struct Extra {
  std::uint64_t p50_ns = 0;
  std::uint64_t p99_ns = 0;
  std::uint64_t p999_ns = 0;
  std::uint64_t max_ns = 0;
  std::uint64_t share_ppm = 0;
};

class Run {
 public:
  explicit Run(const RoleArgs& args) : args_(args) {}

  bool attach() {
    // The mapped length is compared with the block's size before the cast, so that reading the
    // magic word and the fields after it stays inside the mapping.
    if (!section_.open(args_.control.c_str(), 0, false) ||
        section_.view() == nullptr ||
        section_.mapped_length() < sizeof(ControlBlock)) {
      return false;
    }
    block_ = static_cast<ControlBlock*>(section_.view());
    return load_word(block_->magic) == kControlMagic;
  }

  // Passes one barrier: counts this process in and waits, yielding, until
  // every participant has. False when the run was aborted or took too long.
  bool pass(std::uint32_t ControlBlock::*barrier) {
    // The caller names the barrier by member pointer, so one function serves created, opened and
    // accepted. A barrier's word only counts up and is not reset here, so each process may pass
    // each barrier once per run.
    std::uint32_t& word = block_->*barrier;
    add_word(word);
    const std::uint32_t all = load_word(block_->participants);
    const std::uint64_t start = now_ns();
    // With one reader and two writers, participants is 3: the first two wait at 1 and 2, and the
    // third add lets all of them go. The abort word is looked at only while the count is short, so
    // a complete barrier is passed even if a peer has failed since.
    while (load_word(word) < all) {
      // A peer that fails through finish() sets this word, which frees the waiting ones at once;
      // the time limit is for a peer that died without getting there.
      if (load_word(block_->abort) != 0) return false;
      if (now_ns() - start > kBarrierLimitNs) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Ends this process's run: fills the report, `finished` last.
  int finish(bool ok, std::uint64_t messages, std::uint64_t elapsed_ns,
             std::uint64_t cpu_ns, const std::string& error, const Extra& extra = Extra()) {
    if (block_ == nullptr) {
      std::fprintf(stderr, "qvx_bench: %s\n", error.c_str());
      return 1;
    }
    if (!ok) set_word(block_->abort, 1);
    ChildReport& r = block_->reports[args_.index];
    r.ok = ok ? 1 : 0;
    r.messages = messages;
    r.elapsed_ns = elapsed_ns;
    r.cpu_ns = cpu_ns;
    r.p50_ns = extra.p50_ns;
    r.p99_ns = extra.p99_ns;
    r.p999_ns = extra.p999_ns;
    r.max_ns = extra.max_ns;
    r.share_ppm = extra.share_ppm;
    std::snprintf(r.error, sizeof(r.error), "%s", error.c_str());
    set_word(r.finished, 1);
    return ok ? 0 : 1;
  }

  const RoleArgs& args() const { return args_; }

 private:
  RoleArgs args_;
  SharedSection section_;
  ControlBlock* block_ = nullptr;
};

ChannelConfig config_for(const RoleArgs& args, const char* direction) {
  ChannelConfig config;
  // Both ends must build the same name, so the suffix goes with the channel and not with the side:
  // "d" for stream data, "q" for requests, "r" for replies.
  config.name = args.channel + direction;
  config.max_message = args.size;
  config.queue_depth = args.depth;
  // rfind with position 0 is a prefix test, true for both stream roles. A ping-pong channel has a
  // single sender, whatever --writers says.
  config.writers = args.role.rfind("stream", 0) == 0 ? args.writers : 1;
  // A geometry of "64x256" sets capacity 64 and block_size 256. "fit", an empty text or one
  // without an x leaves both at the defaults of ChannelConfig.
  if (!args.geometry.empty() && args.geometry != "fit") {
    const std::size_t x = args.geometry.find('x');
    if (x != std::string::npos) {
      config.capacity = static_cast<std::uint32_t>(std::stoul(args.geometry.substr(0, x)));
      config.block_size = static_cast<std::uint32_t>(std::stoul(args.geometry.substr(x + 1)));
    }
  }
  return config;
}

Check check_of(const RoleArgs& args) {
  return args.check == "header" ? Check::kHeader : Check::kFull;
}

std::string with_error(const char* what, const Channel& channel) {
  return std::string(what) + ": " + channel.error();
}

// The value at quantile q of sorted `values` (0 when empty).
std::uint64_t quantile(const std::vector<std::uint64_t>& values, double q) {
  if (values.empty()) return 0;
  const auto i = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
  return values[i];
}

// What a reader of several writers counts for their shares: each writer's
// messages so far, and their counts when the last writer started and when
// the first one finished (its last message arrived).
class Shares {
 public:
  Shares(std::uint32_t writers, std::uint64_t each)
      : each_(each), got_(writers, 0) {}

  void count(std::uint32_t writer) {
    if (writer >= got_.size()) return;
    if (got_[writer]++ == 0 && ++started_ == got_.size() && !closed_) opened_at_ = got_;
    if (got_[writer] == each_ && !closed_) {
      closed_ = true;
      closed_at_ = got_;
    }
  }

  // Least over most, in millionths; 0 when one writer finished before the
  // last one started.
  std::uint64_t least_over_most_ppm() const {
    if (opened_at_.empty() || closed_at_.empty()) return 0;
    std::uint64_t least = UINT64_MAX;
    std::uint64_t most = 0;
    for (std::size_t w = 0; w < got_.size(); ++w) {
      const std::uint64_t n = closed_at_[w] - opened_at_[w];
      least = std::min(least, n);
      most = std::max(most, n);
    }
    return most == 0 ? 0 : least * 1000000 / most;
  }

 private:
  std::uint64_t each_;
  std::vector<std::uint64_t> got_;
  std::size_t started_ = 0;
  bool closed_ = false;
  std::vector<std::uint64_t> opened_at_;
  std::vector<std::uint64_t> closed_at_;
};

// ---------------------------------------------------------------------------
// Roles

int stream_reader(Run& run, Channel& in) {
  const RoleArgs& a = run.args();
  if (!in.create(config_for(a, "d"))) {
    return run.finish(false, 0, 0, 0, with_error("create", in));
  }
  if (!run.pass(&ControlBlock::created) || !run.pass(&ControlBlock::opened)) {
    return run.finish(false, 0, 0, 0, "barrier");
  }
  if (!in.accept()) return run.finish(false, 0, 0, 0, with_error("accept", in));
  if (!run.pass(&ControlBlock::accepted)) return run.finish(false, 0, 0, 0, "barrier");

  std::vector<std::uint32_t> next(a.writers, 0);
  Shares shares(a.writers, a.count);
  const std::uint64_t total = a.count * a.writers;
  const std::uint64_t cpu0 = process_cpu_ns();
  const std::uint64_t t0 = now_ns();
  std::string why;
  for (std::uint64_t i = 0; i < total; ++i) {
    const unsigned char* data = nullptr;
    std::uint32_t length = 0;
    if (!in.receive(&data, &length)) {
      return run.finish(false, i, 0, 0, with_error("receive", in));
    }
    if (!check_message(data, length, a.size, &next, &why, check_of(a))) {
      return run.finish(false, i, 0, 0, "message " + std::to_string(i) + ": " + why);
    }
    std::uint32_t writer = 0;  // checked above: a writer of this run
    std::memcpy(&writer, data + 4, sizeof writer);
    shares.count(writer);
  }
  const std::uint64_t elapsed = now_ns() - t0;
  const std::uint64_t cpu = process_cpu_ns() - cpu0;
  in.close();
  Extra extra;
  if (a.writers > 1) extra.share_ppm = shares.least_over_most_ppm();
  return run.finish(true, total, elapsed, cpu, "", extra);
}

int stream_writer(Run& run, Channel& out) {
  const RoleArgs& a = run.args();
  if (!run.pass(&ControlBlock::created)) return run.finish(false, 0, 0, 0, "barrier");
  if (!out.open(config_for(a, "d"))) {
    return run.finish(false, 0, 0, 0, with_error("open", out));
  }
  if (!run.pass(&ControlBlock::opened) || !run.pass(&ControlBlock::accepted)) {
    return run.finish(false, 0, 0, 0, "barrier");
  }
  // Writer numbers are 0 ... writers - 1; slot 0 is the reader's.
  const std::uint32_t writer = a.index - 1;
  std::vector<unsigned char> message(a.size);
  // Among several writers each send is timed: how long a writer waits for
  // its turn is what fairness is about. A lone writer reads no clock.
  const bool timed = a.writers > 1;
  std::vector<std::uint64_t> sends;
  if (timed) sends.reserve(static_cast<std::size_t>(a.count));
  const std::uint64_t cpu0 = process_cpu_ns();
  const std::uint64_t t0 = now_ns();
  for (std::uint64_t i = 0; i < a.count; ++i) {
    fill_message(message.data(), a.size, writer, static_cast<std::uint32_t>(i), check_of(a));
    const std::uint64_t begun = timed ? now_ns() : 0;
    if (!out.send(message.data(), a.size)) {
      return run.finish(false, i, 0, 0, with_error("send", out));
    }
    if (timed) sends.push_back(now_ns() - begun);
  }
  const std::uint64_t elapsed = now_ns() - t0;
  const std::uint64_t cpu = process_cpu_ns() - cpu0;
  Extra extra;
  if (timed) {
    std::sort(sends.begin(), sends.end());
    extra.p50_ns = quantile(sends, 0.50);
    extra.p99_ns = quantile(sends, 0.99);
    extra.p999_ns = quantile(sends, 0.999);
    extra.max_ns = sends.empty() ? 0 : sends.back();
  }
  // Closing a sender may remove what the reader still drains (a pipe's
  // buffered bytes stay; our queue keeps its region while the server holds
  // it), so every transport keeps its messages after the sender closed.
  out.close();
  return run.finish(true, a.count, elapsed, cpu, "", extra);
}

// Sets up a ping-pong pair: creates `in` (the channel this side reads),
// opens `out` (the peer's), accepts, meeting the peer at each step. Nothing
// when both are up; otherwise the role's finished result.
std::optional<int> connect_pair(Run& run, Channel& in, const char* in_name,
                                Channel& out, const char* out_name) {
  const RoleArgs& a = run.args();
  // Both sides create their own channel before either opens the other's. Opening first could find
  // no channel there, and with each side waiting for the other neither would get on.
  if (!in.create(config_for(a, in_name))) {
    return run.finish(false, 0, 0, 0, with_error("create", in));
  }
  if (!run.pass(&ControlBlock::created)) return run.finish(false, 0, 0, 0, "barrier");
  if (!out.open(config_for(a, out_name))) {
    return run.finish(false, 0, 0, 0, with_error("open", out));
  }
  if (!run.pass(&ControlBlock::opened)) return run.finish(false, 0, 0, 0, "barrier");
  if (!in.accept()) return run.finish(false, 0, 0, 0, with_error("accept", in));
  if (!run.pass(&ControlBlock::accepted)) return run.finish(false, 0, 0, 0, "barrier");
  return std::nullopt;
}

// The server answers each request with the same bytes, after checking it.
int ping_server(Run& run, Channel& in, Channel& out) {
  const RoleArgs& a = run.args();
  // The test asks whether a result is present, not whether it is nonzero. The server reads "q" and
  // writes "r"; the client passes the names the other way round.
  if (const std::optional<int> failed = connect_pair(run, in, "q", out, "r")) {
    return *failed;
  }

  std::vector<std::uint32_t> next(1, 0);
  // Warm-up requests are answered too, so both sides must be given the same warmup and count, or
  // one would wait for a message that is not sent.
  const std::uint64_t total = a.warmup + a.count;
  const std::uint64_t cpu0 = process_cpu_ns();
  const std::uint64_t t0 = now_ns();
  std::string why;
  for (std::uint64_t i = 0; i < total; ++i) {
    const unsigned char* data = nullptr;
    std::uint32_t length = 0;
    if (!in.receive(&data, &length)) {
      return run.finish(false, i, 0, 0, with_error("receive", in));
    }
    if (!check_message(data, length, a.size, &next, &why, check_of(a))) {
      return run.finish(false, i, 0, 0, "request " + std::to_string(i) + ": " + why);
    }
    // The reply goes out straight from the received bytes, before the next receive. It keeps
    // writer 0 and the request's sequence number, which is what the client's check expects.
    if (!out.send(data, length)) {
      return run.finish(false, i, 0, 0, with_error("send", out));
    }
  }
  const std::uint64_t elapsed = now_ns() - t0;
  const std::uint64_t cpu = process_cpu_ns() - cpu0;
  out.close();
  in.close();
  return run.finish(true, total, elapsed, cpu, "");
}

int ping_client(Run& run, Channel& in, Channel& out) {
  const RoleArgs& a = run.args();
  if (const std::optional<int> failed = connect_pair(run, in, "r", out, "q")) {
    return *failed;
  }

  std::vector<std::uint32_t> next(1, 0);
  std::vector<unsigned char> message(a.size);
  std::vector<std::uint64_t> round_trips;
  round_trips.reserve(static_cast<std::size_t>(a.count));
  const std::uint64_t total = a.warmup + a.count;
  const std::uint64_t cpu0 = process_cpu_ns();
  const std::uint64_t t0 = now_ns();
  std::string why;
  for (std::uint64_t i = 0; i < total; ++i) {
    fill_message(message.data(), a.size, 0, static_cast<std::uint32_t>(i), check_of(a));
    const std::uint64_t sent = now_ns();
    if (!out.send(message.data(), a.size)) {
      return run.finish(false, i, 0, 0, with_error("send", out));
    }
    const unsigned char* data = nullptr;
    std::uint32_t length = 0;
    if (!in.receive(&data, &length)) {
      return run.finish(false, i, 0, 0, with_error("receive", in));
    }
    const std::uint64_t back = now_ns();
    if (!check_message(data, length, a.size, &next, &why, check_of(a))) {
      return run.finish(false, i, 0, 0, "reply " + std::to_string(i) + ": " + why);
    }
    if (i >= a.warmup) round_trips.push_back(back - sent);
  }
  const std::uint64_t elapsed = now_ns() - t0;
  const std::uint64_t cpu = process_cpu_ns() - cpu0;
  out.close();
  in.close();
  std::sort(round_trips.begin(), round_trips.end());
  Extra extra;
  extra.p50_ns = quantile(round_trips, 0.50);
  extra.p99_ns = quantile(round_trips, 0.99);
  return run.finish(true, total, elapsed, cpu, "", extra);
}

}  // namespace

std::vector<std::string> role_command_line(const RoleArgs& a) {
  // The counterpart of parse_role_args(): a key added here must be known there, or the child
  // refuses its whole command line. An empty geometry is sent as "fit", which config_for() treats
  // alike.
  return {"--child",     a.role,
          "--control",   a.control,
          "--transport", a.transport,
          "--channel",   a.channel,
          "--index",     std::to_string(a.index),
          "--size",      std::to_string(a.size),
          "--depth",     std::to_string(a.depth),
          "--writers",   std::to_string(a.writers),
          "--count",     std::to_string(a.count),
          "--warmup",    std::to_string(a.warmup),
          "--check",     a.check,
          "--geometry",  a.geometry.empty() ? "fit" : a.geometry};
}

int run_child(const std::vector<std::string>& argv) {
  RoleArgs args;
  // Up to attach() there is no report to write to, so these failures go to stderr with exit code
  // 2. Later ones go through finish(), which also sets abort, and give 1.
  if (!parse_role_args(argv, &args)) {
    std::fprintf(stderr, "qvx_bench: bad child command line\n");
    return 2;
  }
  Run run(args);
  if (!run.attach()) {
    std::fprintf(stderr, "qvx_bench: cannot open the control block %s\n",
                 args.control.c_str());
    return 2;
  }
  const TransportInfo* transport = find_transport(args.transport);
  if (transport == nullptr) return run.finish(false, 0, 0, 0, "unknown transport");
  std::unique_ptr<Channel> first = transport->make();
  if (args.role == "stream-reader") return stream_reader(run, *first);
  if (args.role == "stream-writer") return stream_writer(run, *first);
  // Only the ping-pong roles need a second channel, one for each direction, so it is made after
  // the stream roles have been dealt with.
  std::unique_ptr<Channel> second = transport->make();
  if (args.role == "ping-server") return ping_server(run, *first, *second);
  if (args.role == "ping-client") return ping_client(run, *first, *second);
  return run.finish(false, 0, 0, 0, "unknown role " + args.role);
}

}  // namespace bench
