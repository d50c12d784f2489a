// bench_main.cpp: the coordinator of qvx_bench, and the program's entry.
//
//   qvx_bench [--rounds N] [--scale F] [--depth D] [--transports a,b]
//             [--scenarios a,b] [--placements free,pinned,one-cpu]
//             [--check full|header] [--geometry CAPACITYxBLOCK] [--cpus a,b]
//             [--sweep SIZE,...] [--markdown FILE] [--csv FILE]
//
// Placements: "free" leaves the processes to the scheduler; "pinned" runs
// each process of a run on a CPU of its own (through taskset: the reader or
// ping-pong server on the first CPU of --cpus, the writers or the client on
// the next ones; a run of more processes than CPUs, sixteen writers on a
// smaller machine, deals them out in turn); "one-cpu" runs them all on the
// first one. --sweep replaces the sizes of the one-writer sweep. Our queue runs
// as "xqueue" at the render server's default geometry (or --geometry) and
// as "xqueue-fit" with one block per message.
//
// Sections: scenarios; one run (start the processes, collect their
// reports); rounds, interleaved; medians, ratios and the tables.
//
// Every run starts fresh processes, so no transport inherits warm caches or
// leftovers from another. A round runs every scenario on every transport in
// turn, and the rounds repeat that order, so a slow minute of the machine
// touches all transports alike; the tables give medians over the rounds.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/control.h"
#include "bench/message.h"
#include "platform/platform.h"
#include "server/server_options.h"
#include "shared_section/shared_section.h"

namespace bench {

const TransportInfo* find_transport(const std::string& name) {
  for (const TransportInfo& t : transports()) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

namespace {

// ---------------------------------------------------------------------------
// Scenarios

enum class Kind { kStream, kPingPong };

struct Scenario {
  std::string id;
  std::string title;
  Kind kind;
  std::uint32_t size;
  std::uint32_t writers;
  std::uint64_t count;  // per writer, or measured round trips
  bool in_sweep;        // a point of the one-writer size sweep
  std::string placement = "free";  // free, pinned, one-cpu

  // Where the results of this scenario in this placement are kept.
  std::string key() const { return id + "@" + placement; }
};

// The sizes of the one-writer sweep: every power of two from 64 B to 16 KiB
// and 64 KiB, so that a step in the cost per message shows.
const std::vector<std::uint32_t> kSweepSizes = {64,   128,  256,  512,   1024,
                                                2048, 4096, 8192, 16384, 65536};

std::vector<Scenario> all_scenarios(double scale,
                                    const std::vector<std::uint32_t>& sweep_sizes) {
  const auto scaled = [scale](std::uint64_t n) {
    const auto v = static_cast<std::uint64_t>(static_cast<double>(n) * scale);
    return v < 100 ? std::uint64_t{100} : v;
  };
  std::vector<Scenario> list = {
      {"stream-184", "stream 184 B, 1 writer", Kind::kStream, 184, 1, scaled(400000), true},
      {"stream-1992", "stream 1992 B, 1 writer", Kind::kStream, 1992, 1, scaled(200000), true},
      {"fanin-184", "4 writers to 1 reader, 184 B", Kind::kStream, 184, 4, scaled(100000),
       false},
      {"fanin16-184", "16 writers to 1 reader, 184 B", Kind::kStream, 184, 16, scaled(25000),
       false},
      {"pingpong-184", "ping-pong round trip, 184 B", Kind::kPingPong, 184, 1, scaled(20000),
       false},
  };
  for (std::uint32_t size : sweep_sizes) {
    // About 128 MiB per run, within bounds that keep small sizes short and
    // large ones meaningful.
    std::uint64_t count = (128ull << 20) / size;
    count = std::clamp<std::uint64_t>(count, 4000, 400000);
    list.push_back({"sweep-" + std::to_string(size),
                    "stream " + std::to_string(size) + " B, 1 writer", Kind::kStream, size, 1,
                    scaled(count), true});
  }
  return list;
}

// ---------------------------------------------------------------------------
// One run

struct RunResult {
  bool ok = false;
  std::string error;
  double messages_per_s = 0;
  double megabytes_per_s = 0;
  double cpu_us_per_message = 0;  // every process of the run together
  double p50_us = 0;
  double p99_us = 0;
  // Several writers: the least served writer's share of the most served
  // one's messages while all were sending, and each send's time (p50: the
  // median writer's; the others: the worst writer's).
  double share = 0;
  double send_p50_us = 0;
  double send_p99_us = 0;
  double send_p999_us = 0;
  double send_max_us = 0;
};

constexpr std::uint32_t kRunLimitMs = 180000;

struct Options {
  std::uint32_t rounds = 5;
  double scale = 1.0;
  std::uint32_t depth = 256;
  std::vector<std::string> transports;
  std::vector<std::string> scenarios;
  std::vector<std::string> placements = {"free", "pinned"};
  std::string check = "full";
  std::string geometry = std::to_string(kDefaultServerCapacity) + "x" +
                         std::to_string(kDefaultServerBlockSize);
  std::vector<std::uint32_t> cpus;  // for the pinned placements
  std::vector<std::uint32_t> sweep = kSweepSizes;
  std::string markdown;
  std::string csv;
};

std::string placement_label(const std::string& placement) {
  if (placement == "pinned") return "pinned, one CPU per process";
  if (placement == "one-cpu") return "all processes on one CPU";
  return "free";
}

RunResult run_once(const Scenario& scenario, const TransportInfo& transport,
                   const Options& options, std::uint32_t run_number) {
  RunResult result;
  const std::string tag =
      std::to_string(platform::current_process_id()) + "_" + std::to_string(run_number);
  const std::string control_name = "QVXBENCH_" + tag;
  SharedSection control;
  if (!control.create(control_name.c_str(), sizeof(ControlBlock), false) ||
      control.view() == nullptr) {
    result.error = "cannot create the control block";
    return result;
  }
  auto* block = static_cast<ControlBlock*>(control.view());
  std::memset(block, 0, sizeof(ControlBlock));
  const std::uint32_t participants =
      scenario.kind == Kind::kStream ? 1 + scenario.writers : 2;
  block->participants = participants;
  block->magic = kControlMagic;

  RoleArgs args;
  args.control = control_name;
  args.transport = transport.name;
  args.channel = "qvxb_" + tag + "_";
  args.size = scenario.size;
  args.depth = options.depth;
  args.writers = scenario.writers;
  args.count = scenario.count;
  args.warmup = scenario.kind == Kind::kPingPong ? scenario.count / 10 : 0;
  args.check = options.check;
  // The yardstick of our protocol runs at our geometry.
  if (transport.name == std::string("xqueue") || transport.name == std::string("lean")) {
    args.geometry = options.geometry;
  }

  std::vector<platform::ChildHandle> children(participants);
  const std::string program = platform::current_program_path();
  bool started = true;
  for (std::uint32_t i = 0; i < participants && started; ++i) {
    args.index = i;
    if (scenario.kind == Kind::kStream) {
      args.role = i == 0 ? "stream-reader" : "stream-writer";
    } else {
      args.role = i == 0 ? "ping-server" : "ping-client";
    }
    std::string path = program;
    std::vector<std::string> command = role_command_line(args);
    if (scenario.placement != "free") {
      const std::uint32_t cpu =
          options.cpus[scenario.placement == "one-cpu" ? 0 : i % options.cpus.size()];
      if (!pin_command(cpu, &path, &command, &result.error)) {
        started = false;
        break;
      }
    }
    started = platform::spawn_process(path, command, &children[i]) ==
              platform::Status::kOk;
  }
  if (!started) {
    std::atomic_ref<std::uint32_t>(block->abort).store(1, std::memory_order_release);
    if (result.error.empty()) result.error = "cannot start a process";
  }
  const std::uint64_t deadline = platform::monotonic_ms() + kRunLimitMs;
  bool all_exited = true;
  for (auto& child : children) {
    if (!child) continue;
    const std::uint64_t now = platform::monotonic_ms();
    const auto left = static_cast<std::uint32_t>(now < deadline ? deadline - now : 0);
    int code = 0;
    if (platform::wait_process(child, left, &code) != platform::Status::kOk) {
      platform::kill_process(child);
      platform::wait_process(child, 10000, &code);
      all_exited = false;
    }
  }
  if (!started) return result;
  if (!all_exited) {
    result.error = "a process did not finish within the time limit";
    return result;
  }

  // Acquire: each child stored `finished` last, after its report.
  std::uint64_t cpu_ns = 0;
  for (std::uint32_t i = 0; i < participants; ++i) {
    const ChildReport& r = block->reports[i];
    if (std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(r.finished))
            .load(std::memory_order_acquire) == 0) {
      result.error = "process " + std::to_string(i) + " ended without a report";
      return result;
    }
    if (r.ok == 0) {
      result.error = "process " + std::to_string(i) + ": " + r.error;
      return result;
    }
    cpu_ns += r.cpu_ns;
  }
  const ChildReport& first = block->reports[0];
  if (scenario.kind == Kind::kStream) {
    const double seconds = static_cast<double>(first.elapsed_ns) / 1e9;
    const auto messages = static_cast<double>(first.messages);
    result.messages_per_s = messages / seconds;
    result.megabytes_per_s = messages * scenario.size / seconds / 1e6;
    result.cpu_us_per_message = static_cast<double>(cpu_ns) / 1e3 / messages;
    if (scenario.writers > 1) {
      result.share = static_cast<double>(first.share_ppm) / 1e6;
      std::vector<double> p50;
      for (std::uint32_t i = 1; i < participants; ++i) {
        const ChildReport& w = block->reports[i];
        p50.push_back(static_cast<double>(w.p50_ns) / 1e3);
        result.send_p99_us = std::max(result.send_p99_us, static_cast<double>(w.p99_ns) / 1e3);
        result.send_p999_us =
            std::max(result.send_p999_us, static_cast<double>(w.p999_ns) / 1e3);
        result.send_max_us = std::max(result.send_max_us, static_cast<double>(w.max_ns) / 1e3);
      }
      std::sort(p50.begin(), p50.end());
      result.send_p50_us = p50[p50.size() / 2];
    }
  } else {
    const ChildReport& client = block->reports[1];
    const auto trips = static_cast<double>(client.messages);
    result.p50_us = static_cast<double>(client.p50_ns) / 1e3;
    result.p99_us = static_cast<double>(client.p99_ns) / 1e3;
    result.cpu_us_per_message = static_cast<double>(cpu_ns) / 1e3 / trips;
    result.messages_per_s = trips / (static_cast<double>(client.elapsed_ns) / 1e9);
  }
  result.ok = true;
  return result;
}

// ---------------------------------------------------------------------------
// Medians, ratios, tables

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Summary {
  std::uint32_t runs = 0;
  std::uint32_t failures = 0;
  std::string first_error;
  double messages_per_s = 0;
  double megabytes_per_s = 0;
  double cpu_us = 0;
  double p50_us = 0;
  double p99_us = 0;
  // Several writers: the share's median and lowest over the rounds; the
  // sends' percentiles as medians, their maximum the worst of all rounds.
  double share = 0;
  double lowest_share = 0;
  double send_p50_us = 0;
  double send_p99_us = 0;
  double send_p999_us = 0;
  double send_max_us = 0;
};

Summary summarise(const std::vector<RunResult>& runs) {
  Summary s;
  std::vector<double> mps, mbs, cpu, p50, p99, share, sp50, sp99, sp999;
  s.lowest_share = runs.empty() ? 0 : 1;
  for (const RunResult& r : runs) {
    ++s.runs;
    if (!r.ok) {
      ++s.failures;
      if (s.first_error.empty()) s.first_error = r.error;
      continue;
    }
    mps.push_back(r.messages_per_s);
    mbs.push_back(r.megabytes_per_s);
    cpu.push_back(r.cpu_us_per_message);
    p50.push_back(r.p50_us);
    p99.push_back(r.p99_us);
    share.push_back(r.share);
    s.lowest_share = std::min(s.lowest_share, r.share);
    sp50.push_back(r.send_p50_us);
    sp99.push_back(r.send_p99_us);
    sp999.push_back(r.send_p999_us);
    s.send_max_us = std::max(s.send_max_us, r.send_max_us);
  }
  s.share = median(share);
  s.send_p50_us = median(sp50);
  s.send_p99_us = median(sp99);
  s.send_p999_us = median(sp999);
  s.messages_per_s = median(mps);
  s.megabytes_per_s = median(mbs);
  s.cpu_us = median(cpu);
  s.p50_us = median(p50);
  s.p99_us = median(p99);
  return s;
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), pattern, value);
  return text;
}

std::string rate(double messages_per_s) {
  if (messages_per_s >= 1e6) return format("%.2f M/s", messages_per_s / 1e6);
  return format("%.0f k/s", messages_per_s / 1e3);
}

// How many times better ours is than `other`: throughput ours / theirs,
// latency theirs / ours; the median over the rounds of the ratio within each
// round (element i of both lists is round i). Rounds are interleaved, so
// the two runs of a round met the same machine: the CPUs the scheduler
// chose, a neighbour's load. A ratio of the two medians would pair a fast
// round of one with a slow round of the other.
double advantage(const Scenario& s, const std::vector<RunResult>& ours,
                 const std::vector<RunResult>& other) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size() && i < other.size(); ++i) {
    const RunResult& a = ours[i];
    const RunResult& b = other[i];
    if (!a.ok || !b.ok) continue;
    if (s.kind == Kind::kPingPong) {
      if (a.p50_us > 0) ratios.push_back(b.p50_us / a.p50_us);
    } else if (b.messages_per_s > 0) {
      ratios.push_back(a.messages_per_s / b.messages_per_s);
    }
  }
  return median(ratios);
}

std::string transport_label(const TransportInfo& t, const Options& options) {
  static const std::map<std::string, std::string> labels = {
      {"xqueue-fit", "XQueue, a block per message"},
      {"lean", "lean: the steps alone (ref.)"},
      {"mqueue", "POSIX mqueue"},
      {"unix", "Unix socket (seqpacket)"},
      {"pipe", "pipe (FIFO, framed)"},
      {"boost", "Boost.Interprocess mq"},
      {"ring", "futex ring (reference)"},
  };
  if (t.name == std::string("xqueue")) {
    return "XQueue (ours), " + options.geometry + " B";
  }
  const auto it = labels.find(t.name);
  return it == labels.end() ? t.name : it->second;
}

using Results = std::map<std::string, std::map<std::string, std::vector<RunResult>>>;

// What our queue, at the render server's geometry, must reach in every
// placement: a speed-up over a peer or over the protocol's steps alone
// (ping-pong: theirs over ours, so 0.8 is a round trip at most 1.25 times
// theirs), a p50 bound, or, among several writers, a least share and a
// longest send.
enum class Measure { kSpeedUp, kP50Bound, kLowestShare, kLongestSend };
struct Target {
  const char* scenario;
  const char* against;  // a transport, for kSpeedUp
  double at_least;      // speed-up or share; for the bounds the most, in µs
  Measure measure = Measure::kSpeedUp;
};
constexpr Target kTargets[] = {
    {"stream-184", "boost", 1.2},
    {"stream-184", "mqueue", 3.5},
    {"stream-184", "lean", 0.95},
    {"stream-1992", "boost", 1.5},
    {"stream-1992", "mqueue", 1.5},
    {"stream-1992", "lean", 0.95},
    {"fanin-184", "boost", 5.0},
    {"fanin-184", "lean", 0.95},
    {"fanin-184", nullptr, 0.7, Measure::kLowestShare},
    {"fanin-184", nullptr, 1000, Measure::kLongestSend},
    {"fanin16-184", "boost", 8.0},
    {"fanin16-184", "lean", 0.95},
    {"fanin16-184", nullptr, 0.2, Measure::kLowestShare},
    {"pingpong-184", "lean", 0.8},
};

// Beside a table of several writers: how evenly the transports served them
// and how long their sends took.
void write_fairness(std::FILE* out, bool markdown,
                    const std::vector<const TransportInfo*>& used,
                    std::map<std::string, Summary>& sums, const Options& options) {
  if (markdown) {
    std::fprintf(out, "\n| transport | share, median | share, lowest | send p50 µs | "
                      "p99 µs | p99.9 µs | max µs |\n|---|---:|---:|---:|---:|---:|---:|\n");
  } else {
    std::fprintf(out, "  %-30s %8s %8s %9s %9s %9s %9s\n", "fairness", "share", "lowest",
                 "p50 us", "p99 us", "p99.9 us", "max us");
  }
  for (const TransportInfo* t : used) {
    const Summary& m = sums[t->name];
    if (m.failures == m.runs) continue;
    std::fprintf(out, markdown ? "| %s | %.2f | %.2f | %.1f | %.1f | %.1f | %.0f |\n"
                               : "  %-30s %8.2f %8.2f %9.1f %9.1f %9.1f %9.0f\n",
                 transport_label(*t, options).c_str(), m.share, m.lowest_share,
                 m.send_p50_us, m.send_p99_us, m.send_p999_us, m.send_max_us);
  }
}

void write_tables(std::FILE* out, bool markdown, const std::vector<Scenario>& scenarios,
                  const std::vector<const TransportInfo*>& used, const Results& results,
                  const Options& options) {
  for (const Scenario& s : scenarios) {
    std::map<std::string, Summary> sums;
    for (const TransportInfo* t : used) sums[t->name] = summarise(results.at(s.key()).at(t->name));
    const std::vector<RunResult>& our_runs = results.at(s.key()).at("xqueue");
    const bool shared = s.placement == "pinned" && s.writers + 1 > options.cpus.size();
    const std::string title =
        s.title + ", " +
        (shared ? "pinned, " + std::to_string(s.writers + 1) + " processes dealt out over " +
                      std::to_string(options.cpus.size()) + " CPUs"
                : placement_label(s.placement));
    if (markdown) {
      std::fprintf(out, "\n**%s** (`%s`, %llu %s)\n\n", title.c_str(), s.id.c_str(),
                   static_cast<unsigned long long>(s.count),
                   s.kind == Kind::kPingPong ? "round trips"
                   : s.writers > 1           ? "messages per writer"
                                             : "messages");
      if (s.kind == Kind::kPingPong) {
        std::fprintf(out, "| transport | p50 µs | p99 µs | CPU µs per round trip | "
                          "XQueue speed-up (p50) |\n|---|---:|---:|---:|---:|\n");
      } else {
        std::fprintf(out, "| transport | messages/s | MB/s | CPU µs per message | "
                          "XQueue speed-up |\n|---|---:|---:|---:|---:|\n");
      }
    } else {
      std::fprintf(out, "\n%s [%s]\n", title.c_str(), s.id.c_str());
      if (s.kind == Kind::kPingPong) {
        std::fprintf(out, "  %-30s %10s %10s %12s %10s\n", "transport", "p50 us", "p99 us",
                     "cpu us/rt", "xq gain");
      } else {
        std::fprintf(out, "  %-30s %12s %10s %12s %10s\n", "transport", "msgs/s", "MB/s",
                     "cpu us/msg", "xq gain");
      }
    }
    for (const TransportInfo* t : used) {
      const Summary& m = sums[t->name];
      std::string label = transport_label(*t, options);
      if (m.failures > 0) {
        label += " [" + std::to_string(m.failures) + "/" + std::to_string(m.runs) +
                 " failed: " + m.first_error + "]";
      }
      const double gain = t->name == std::string("xqueue")
                              ? 1.0
                              : advantage(s, our_runs, results.at(s.key()).at(t->name));
      const std::string gain_text = gain > 0 ? format("%.2fx", gain) : "-";
      if (m.failures == m.runs) {
        std::fprintf(out, markdown ? "| %s | - | - | - | - |\n" : "  %s\n", label.c_str());
        continue;
      }
      if (s.kind == Kind::kPingPong) {
        std::fprintf(out, markdown ? "| %s | %.2f | %.2f | %.2f | %s |\n"
                                   : "  %-30s %10.2f %10.2f %12.2f %10s\n",
                     label.c_str(), m.p50_us, m.p99_us, m.cpu_us, gain_text.c_str());
      } else {
        std::fprintf(out, markdown ? "| %s | %s | %.0f | %.3f | %s |\n"
                                   : "  %-30s %12s %10.0f %12.3f %10s\n",
                     label.c_str(), rate(m.messages_per_s).c_str(), m.megabytes_per_s,
                     m.cpu_us, gain_text.c_str());
      }
    }
    if (s.kind == Kind::kStream && s.writers > 1) write_fairness(out, markdown, used, sums, options);
  }

  // The targets, from the same medians, with the reference ring beside each.
  bool heading = false;
  const auto print_heading = [&] {
    if (heading) return;
    heading = true;
    if (markdown) {
      std::fprintf(out, "\n**Targets** (our queue at %s B; speed-ups from this run; "
                        "ping-pong: our p50)\n\n| scenario | placement | against | needed | "
                        "measured | | ours / ring |\n|---|---|---|---:|---:|---|---:|\n",
                   options.geometry.c_str());
    } else {
      std::fprintf(out, "\ntargets (our queue at %s B)\n", options.geometry.c_str());
    }
  };
  for (const Scenario& s : scenarios) {
    if (results.at(s.key()).count("xqueue") == 0) continue;
    const Summary ours = summarise(results.at(s.key()).at("xqueue"));
    const auto ring = results.at(s.key()).find("ring");
    const std::vector<RunResult>& our_runs = results.at(s.key()).at("xqueue");
    const double to_ring =
        ring == results.at(s.key()).end() ? 0 : advantage(s, our_runs, ring->second);
    const std::string ring_text = to_ring > 0 ? format("%.2fx", to_ring) : "-";
    for (const Target& target : kTargets) {
      if (s.id != target.scenario) continue;
      double measured = 0;
      bool met = false;
      std::string against;
      std::string needed;
      std::string measured_text;
      if (target.measure != Measure::kSpeedUp && ours.failures == ours.runs) continue;
      if (target.measure == Measure::kP50Bound) {
        measured = ours.p50_us;
        met = measured > 0 && measured <= target.at_least;
        against = "p50 bound";
        needed = format("<= %.1f us", target.at_least);
        measured_text = format("%.2f us", measured);
      } else if (target.measure == Measure::kLowestShare) {
        measured = ours.lowest_share;
        met = ours.failures == 0 && measured >= target.at_least;
        against = "least share";
        needed = format(">= %.2f", target.at_least);
        measured_text = format("%.2f", measured);
      } else if (target.measure == Measure::kLongestSend) {
        measured = ours.send_max_us;
        met = ours.failures == 0 && measured <= target.at_least;
        against = "longest send";
        needed = format("<= %.0f us", target.at_least);
        measured_text = format("%.0f us", measured);
      } else {
        const auto other = results.at(s.key()).find(target.against);
        if (other == results.at(s.key()).end()) continue;
        measured = advantage(s, our_runs, other->second);
        met = measured >= target.at_least;
        against = target.against;
        needed = format("%.2gx", target.at_least);
        measured_text = format("%.2fx", measured);
      }
      print_heading();
      std::fprintf(out, markdown ? "| %s | %s | %s | %s | %s | %s | %s |\n"
                                 : "  %-13s %-8s %-10s need %-10s got %-9s %-7s ring %s\n",
                   s.id.c_str(), s.placement.c_str(), against.c_str(), needed.c_str(),
                   measured_text.c_str(), met ? "met" : "missed", ring_text.c_str());
    }
  }
}

void write_csv(const std::string& path, const std::vector<Scenario>& scenarios,
               const std::vector<const TransportInfo*>& used, const Results& results) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "qvx_bench: cannot write %s\n", path.c_str());
    return;
  }
  std::fprintf(out, "# size");
  for (const TransportInfo* t : used) std::fprintf(out, " %s_MBps %s_msgps", t->name, t->name);
  std::fprintf(out, "\n");
  // The sweep in the first placement that has it (free, normally).
  std::vector<Scenario> sweep;
  for (const Scenario& s : scenarios) {
    if (s.in_sweep && (sweep.empty() || s.placement == sweep.front().placement)) {
      sweep.push_back(s);
    }
  }
  std::sort(sweep.begin(), sweep.end(),
            [](const Scenario& a, const Scenario& b) { return a.size < b.size; });
  for (const Scenario& s : sweep) {
    std::fprintf(out, "%u", s.size);
    for (const TransportInfo* t : used) {
      const Summary m = summarise(results.at(s.key()).at(t->name));
      if (m.failures == m.runs) {
        std::fprintf(out, " NaN NaN");
      } else {
        std::fprintf(out, " %.1f %.0f", m.megabytes_per_s, m.messages_per_s);
      }
    }
    std::fprintf(out, "\n");
  }
  std::fclose(out);
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

int usage() {
  std::fprintf(stderr,
               "usage: qvx_bench [--rounds N] [--scale F] [--depth D] [--transports a,b]\n"
               "                 [--scenarios a,b] [--placements free,pinned,one-cpu]\n"
               "                 [--check full|header] [--geometry CAPACITYxBLOCK]\n"
               "                 [--cpus a,b,...] [--sweep SIZE,SIZE,...]\n"
               "                 [--markdown FILE] [--csv FILE]\n");
  return 2;
}

int coordinate(const std::vector<std::string>& argv) {
  Options options;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& key = argv[i];
    if (i + 1 >= argv.size()) return usage();
    const std::string& value = argv[++i];
    if (key == "--rounds") {
      options.rounds = static_cast<std::uint32_t>(std::stoul(value));
    } else if (key == "--scale") {
      options.scale = std::stod(value);
    } else if (key == "--depth") {
      options.depth = static_cast<std::uint32_t>(std::stoul(value));
    } else if (key == "--transports") {
      options.transports = split_list(value);
    } else if (key == "--scenarios") {
      options.scenarios = split_list(value);
    } else if (key == "--placements") {
      options.placements = split_list(value);
      for (const std::string& p : options.placements) {
        if (p != "free" && p != "pinned" && p != "one-cpu") return usage();
      }
    } else if (key == "--check") {
      if (value != "full" && value != "header") return usage();
      options.check = value;
    } else if (key == "--geometry") {
      if (value.find('x') == std::string::npos) return usage();
      options.geometry = value;
    } else if (key == "--cpus") {
      for (const std::string& c : split_list(value)) {
        options.cpus.push_back(static_cast<std::uint32_t>(std::stoul(c)));
      }
    } else if (key == "--sweep") {
      options.sweep.clear();
      for (const std::string& c : split_list(value)) {
        options.sweep.push_back(static_cast<std::uint32_t>(std::stoul(c)));
      }
    } else if (key == "--markdown") {
      options.markdown = value;
    } else if (key == "--csv") {
      options.csv = value;
    } else {
      return usage();
    }
  }

  std::vector<Scenario> scenarios;
  std::uint32_t most_writers = 1;
  for (const std::string& placement : options.placements) {
    for (Scenario s : all_scenarios(options.scale, options.sweep)) {
      if (options.scenarios.empty() ||
          std::find(options.scenarios.begin(), options.scenarios.end(), s.id) !=
              options.scenarios.end()) {
        s.placement = placement;
        most_writers = std::max(most_writers, s.writers);
        scenarios.push_back(s);
      }
    }
  }
  const bool pinning = std::any_of(options.placements.begin(), options.placements.end(),
                                   [](const std::string& p) { return p != "free"; });
  if (pinning && options.cpus.empty()) {
    // The CPUs this process may use, skipping the first (where interrupts
    // and other work of the machine tend to land) while there are enough.
    const std::vector<std::uint32_t> allowed = allowed_cpus();
    const std::size_t skip = allowed.size() > most_writers + 1 ? 1 : 0;
    options.cpus.assign(allowed.begin() + static_cast<std::ptrdiff_t>(skip), allowed.end());
  }
  // A reader and one writer at least on CPUs of their own; more processes
  // than CPUs share them in turn (the sixteen writers).
  if (pinning && options.cpus.size() < 2) {
    std::fprintf(stderr, "qvx_bench: pinning needs 2 CPUs, %zu available\n",
                 options.cpus.size());
    return 2;
  }
  std::uint32_t largest = 0;
  for (const Scenario& s : scenarios) largest = std::max(largest, s.size);

  // Ours is always measured: every other figure is given relative to it.
  std::vector<const TransportInfo*> used;
  for (const TransportInfo& t : transports()) {
    const bool wanted =
        options.transports.empty() || t.name == std::string("xqueue") ||
        std::find(options.transports.begin(), options.transports.end(), t.name) !=
            options.transports.end();
    if (!wanted) continue;
    std::string why;
    if (!t.prepare(largest, options.depth, &why)) {
      std::fprintf(stderr, "qvx_bench: skipping %s: %s\n", t.name, why.c_str());
      continue;
    }
    used.push_back(&t);
  }

  Results results;
  std::uint32_t run_number = 0;
  for (std::uint32_t round = 0; round < options.rounds; ++round) {
    for (const Scenario& s : scenarios) {
      for (const TransportInfo* t : used) {
        const RunResult r = run_once(s, *t, options, run_number++);
        std::fprintf(stderr, "round %u %-13s %-8s %-11s %s\n", round + 1, s.id.c_str(),
                     s.placement.c_str(), t->name,
                     !r.ok ? ("FAILED: " + r.error).c_str()
                     : s.kind == Kind::kPingPong
                         ? format("p50 %.2f us", r.p50_us).c_str()
                     : s.writers > 1
                         ? (format("%.0f msgs/s", r.messages_per_s) +
                            format(", share %.2f", r.share) +
                            format(", send max %.0f us", r.send_max_us)).c_str()
                         : format("%.0f msgs/s", r.messages_per_s).c_str());
        results[s.key()][t->name].push_back(r);
      }
    }
  }
  restore_system_limits();

  std::string cpus;
  for (std::uint32_t c : options.cpus) cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
  std::printf("qvx_bench: %u rounds, queue depth %u messages, %s check, our queue at %s B%s%s, "
              "medians\n",
              options.rounds, options.depth, options.check.c_str(), options.geometry.c_str(),
              pinning ? ", CPUs " : "", pinning ? cpus.c_str() : "");
  write_tables(stdout, false, scenarios, used, results, options);
  if (!options.markdown.empty()) {
    if (std::FILE* out = std::fopen(options.markdown.c_str(), "w")) {
      write_tables(out, true, scenarios, used, results, options);
      std::fclose(out);
    } else {
      std::fprintf(stderr, "qvx_bench: cannot write %s\n", options.markdown.c_str());
    }
  }
  if (!options.csv.empty()) write_csv(options.csv, scenarios, used, results);

  for (const Scenario& s : scenarios) {
    for (const TransportInfo* t : used) {
      if (summarise(results[s.key()][t->name]).failures > 0) return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--child") return bench::run_child(args);
  return bench::coordinate(args);
}
