// The kill storm: writer processes send messages of every length into one
// reader while the test kills random writers at random moments and starts
// new ones in their slots. The reader judges every message (drill_message.h);
// at the end the queue must be whole and carry one message of its whole
// capacity there and back.
//
// The bounded form runs in every build's test suite. scripts/drill runs it at
// length through the environment:
//   QVX_STORM_KILLS    kills to make (default: the build's bounded figure)
//   QVX_STORM_SECONDS  longest the killing goes on (default 25)
//   QVX_STORM_WRITERS  writer slots (default 16)
//   QVX_STORM_GAP_MS   mean pause between two kills (default: the build's)
//   QVX_STORM_SPIN_US  how long odd slots spin inside each block of a store,
//                      so that more kills land inside stores (default 20)
// The killing ends at the kill count or the time, whichever comes first.
// The summary line "storm: ..." carries the figures.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared_section/shared_section.h"
#include "tests/drills/drill_message.h"
#include "tests/support/test_support.h"
#include "xqueue/region_check.h"
#include "xqueue/xqueue.h"

#ifndef QVX_STORM_KILLS
#define QVX_STORM_KILLS 300
#endif
#ifndef QVX_STORM_GAP_MS
#define QVX_STORM_GAP_MS 15
#endif

namespace {

using test_support::spawn_child;
using test_support::unique_name;
using test_support::wait_child;

constexpr std::uint32_t kMaxSlots = 64;
constexpr std::uint32_t kRecordsPerSlot = 4;  // incarnation % 4
constexpr std::uint32_t kCapacity = 512;
constexpr std::uint32_t kBlockSize = 128;
constexpr std::uint32_t kSendTimeoutMs = 100;
// Liveness bounds, generous: a hang fails the drill instead of stalling it.
constexpr std::uint32_t kDeathBoundMs = 10000;
constexpr std::uint32_t kExitBoundMs = 30000;
constexpr std::uint64_t kStallBoundMs = 20000;

// Where the writer was when it died, as its record says.
enum Phase : std::uint32_t {
  kBetweenSends = 0,
  kInSend = 1,        // turn, free-block poll, write mutex
  kSent = 2,          // send returned 0, not yet acknowledged
  kStoreTook = 11,    // StorePoint::kTakenOffFreeList: a block left the free list
  kStoreCopied = 12,  // kPayloadCopied: its payload copied
  kStoreLength = 13,  // kLengthWritten: its length word written
  kStoreLinked = 14,  // kLinked: the message linked
  kStoreCounted = 15, // kCounted: next sequence advanced
};

// One incarnation's record on the board, written by its writer. Fields are
// read and written through atomic_ref; the reader of a record is the test,
// after the writer died or ended.
struct WriterRecord {
  std::uint32_t incarnation;
  std::uint32_t acknowledged;  // sends that returned 0
  std::uint32_t phase;
  std::uint32_t no_free_block;  // sends that returned 4
  std::uint32_t wait_failed;    // sends that returned 7
  std::uint32_t error;          // another result, which ended the writer
};

struct Board {
  std::uint32_t stop;
  std::uint32_t reserved;
  WriterRecord records[kMaxSlots][kRecordsPerSlot];
};

template <class T>
T get(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <class T>
void put(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

std::uint32_t env_number(const char* name, std::uint32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

// ---------------------------------------------------------------------------
// The writer

WriterRecord* g_record = nullptr;
std::uint32_t g_spin_us = 0;

void spin(std::uint32_t us) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  while (std::chrono::steady_clock::now() < end) {
  }
}

void mark_store_point(xqueue_testing::StorePoint point) {
  using xqueue_testing::StorePoint;
  Phase phase = kInSend;
  switch (point) {
    case StorePoint::kTakenOffFreeList: phase = kStoreTook; break;
    case StorePoint::kPayloadCopied: phase = kStoreCopied; break;
    case StorePoint::kLengthWritten: phase = kStoreLength; break;
    case StorePoint::kLinked: phase = kStoreLinked; break;
    case StorePoint::kCounted: phase = kStoreCounted; break;
    case StorePoint::kGivenBack: phase = kInSend; break;
  }
  put(g_record->phase, std::uint32_t{phase});
  if (g_spin_us != 0 && phase >= kStoreTook && phase <= kStoreLength) spin(g_spin_us);
}

// When a send finds the free list dry although the free count had the
// blocks, shows the region as it is under the write mutex.
void show_region_after_no_free_block(XQueue& q, std::uint32_t slot,
                                     std::uint32_t incarnation) {
  XQueueResult locked = q.lock(1000);
  if (locked == XQueueResult::WaitFailed) locked = q.lock(1000);  // repaired
  if (locked != XQueueResult::Ok) return;
  const QueueGeometry geometry{q.block_size(), q.payload_size(), q.capacity(),
                               q.total_blocks()};
  const RegionCheck c = check_region(q.header(), geometry);
  q.unlock();
  std::string problems;
  for (const std::string& p : c.problems) problems += "; " + p;
  std::fprintf(stderr,
               "storm writer %u/%u: send gave 4; under the write mutex: free "
               "count %u, %u blocks on the free list, message count %u, %u "
               "on the message list, %u on neither%s\n",
               slot, incarnation, c.header.free_count, c.free_blocks,
               c.header.message_block_count, c.message_blocks, c.unlisted,
               problems.c_str());
}

// args: queue, board, slot, incarnation, spin microseconds
QVX_CHILD(storm_writer) {
  const auto slot = static_cast<std::uint32_t>(std::stoul(args.at(2)));
  const auto incarnation = static_cast<std::uint32_t>(std::stoul(args.at(3)));
  g_spin_us = static_cast<std::uint32_t>(std::stoul(args.at(4)));
  SharedSection board_section;
  if (!board_section.open(args.at(1).c_str(), 0, false) ||
      board_section.mapped_length() < sizeof(Board)) {
    return 2;
  }
  auto* board = static_cast<Board*>(board_section.view());
  WriterRecord& record = board->records[slot][incarnation % kRecordsPerSlot];
  g_record = &record;
  XQueue q;
  if (q.open(args.at(0).c_str()) != XQueueResult::Ok) return 3;
  xqueue_testing::set_store_hook(&mark_store_point);

  for (std::uint32_t sequence = 0;; ++sequence) {
    const std::vector<unsigned char> message =
        drill::make_message(slot, incarnation, sequence);
    for (;;) {
      if (get(board->stop) != 0) return 0;
      put(record.phase, std::uint32_t{kInSend});
      const XQueueResult r = q.send(
          message.data(), static_cast<std::uint32_t>(message.size()),
          kSendTimeoutMs);
      if (r == XQueueResult::Ok) break;
      put(record.phase, std::uint32_t{kBetweenSends});
      // Neither result stored the message: the same one goes again.
      if (r == XQueueResult::WaitFailed) {
        put(record.wait_failed, get(record.wait_failed) + 1);
      } else if (r == XQueueResult::NoFreeBlock) {
        put(record.no_free_block, get(record.no_free_block) + 1);
        show_region_after_no_free_block(q, slot, incarnation);
      } else {
        put(record.error, static_cast<std::uint32_t>(to_int(r)));
        return 10 + to_int(r);
      }
    }
    put(record.phase, std::uint32_t{kSent});
    put(record.acknowledged, sequence + 1);
    put(record.phase, std::uint32_t{kBetweenSends});
  }
}

// ---------------------------------------------------------------------------
// The reader, on a thread of its own

struct ReaderCounts {
  std::atomic<std::uint64_t> repairs{0};  // receives that reported 7
  std::atomic<std::uint64_t> errors{0};   // any other unexpected result
  std::atomic<int> first_error{0};
};

void read_until(XQueue& server, drill::Ledger& ledger,
                const std::atomic<bool>& stop, ReaderCounts& counts) {
  std::vector<unsigned char> buffer(4096);
  while (!stop.load(std::memory_order_acquire)) {
    server.wait_for_message(20);
    for (;;) {
      std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
      std::uint32_t sequence = 0;
      const XQueueResult r =
          server.receive(buffer.data(), &length, &sequence, nullptr, 1000);
      if (r == XQueueResult::Empty) break;
      if (r == XQueueResult::Ok) {
        ledger.receive(buffer.data(), length);
      } else if (r == XQueueResult::WaitFailed) {
        counts.repairs.fetch_add(1);
      } else {
        if (counts.errors.fetch_add(1) == 0) counts.first_error = to_int(r);
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The storm

struct StormSize {
  std::uint32_t writers;
  std::uint32_t kills;
  std::uint32_t seconds;
  std::uint32_t gap_ms;
  std::uint32_t spin_us;
};

struct Slot {
  platform::ChildHandle child;
  std::uint32_t incarnation = 0;
};

class Storm {
 public:
  Storm(const StormSize& size)
      : size_(size),
        name_(unique_name("storm")),
        board_name_(unique_name("storm board")),
        ledger_(size.writers),
        slots_(size.writers),
        random_(std::random_device{}()) {}

  void run();

 private:
  WriterRecord& record(std::uint32_t slot, std::uint32_t incarnation) {
    return board_->records[slot][incarnation % kRecordsPerSlot];
  }
  bool start_writer(std::uint32_t slot);
  // Reaps the writer in the slot after a kill or its own end and books its
  // acknowledgements; false when it did not end within the bound.
  bool end_writer(std::uint32_t slot, std::uint32_t bound_ms, int* exit_code);
  void book_death(std::uint32_t phase);
  // A random slot; every other kill, when some writer is inside a store,
  // that one (16 writers queue for one turn, so most are waiting at any
  // moment and a blind pick would seldom cut a store).
  std::uint32_t choose_victim(std::uniform_int_distribution<std::uint32_t>& pick);
  void final_round_trip();
  // Counts a hang and says what every writer and the region were doing.
  void report_hang(const std::string& what);

  StormSize size_;
  std::string name_;
  std::string board_name_;
  SharedSection board_section_;
  Board* board_ = nullptr;
  XQueue server_;
  drill::Ledger ledger_;
  std::vector<Slot> slots_;
  std::mt19937 random_;

  std::uint64_t kills_ = 0;
  std::uint64_t kills_waiting_ = 0;   // in the turn, poll or mutex wait
  std::uint64_t kills_in_store_ = 0;  // between points 1 and 4
  std::uint64_t kills_after_link_ = 0;
  std::uint64_t kills_outside_ = 0;   // between sends
  std::uint64_t hangs_ = 0;
  std::vector<std::string> hang_reports_;
  std::uint64_t no_free_block_ = 0;
  std::uint64_t wait_failed_ = 0;
  std::uint64_t writer_errors_ = 0;
  std::uint64_t acknowledged_ = 0;
  std::uint32_t leaked_ = 0;
};

bool Storm::start_writer(std::uint32_t slot) {
  Slot& s = slots_[slot];
  WriterRecord& r = record(slot, s.incarnation);
  put(r.incarnation, s.incarnation);
  put(r.acknowledged, 0u);
  put(r.phase, 0u);
  put(r.no_free_block, 0u);
  put(r.wait_failed, 0u);
  put(r.error, 0u);
  ledger_.started(slot, s.incarnation);
  const std::uint32_t spin_us = slot % 2 == 1 ? size_.spin_us : 0;
  return spawn_child("storm_writer",
                     {name_, board_name_, std::to_string(slot),
                      std::to_string(s.incarnation), std::to_string(spin_us)},
                     &s.child) == platform::Status::kOk;
}

std::uint32_t Storm::choose_victim(
    std::uniform_int_distribution<std::uint32_t>& pick) {
  if (kills_ % 2 == 1) {
    for (std::uint32_t slot = 0; slot < size_.writers; ++slot) {
      const std::uint32_t phase =
          get(record(slot, slots_[slot].incarnation).phase);
      if (phase >= kStoreTook && phase <= kStoreLength) return slot;
    }
  }
  return pick(random_);
}

void Storm::book_death(std::uint32_t phase) {
  switch (phase) {
    case kInSend: ++kills_waiting_; break;
    case kStoreTook: case kStoreCopied: case kStoreLength: ++kills_in_store_; break;
    case kStoreLinked: case kStoreCounted: case kSent: ++kills_after_link_; break;
    default: ++kills_outside_; break;
  }
}

bool Storm::end_writer(std::uint32_t slot, std::uint32_t bound_ms,
                       int* exit_code) {
  Slot& s = slots_[slot];
  *exit_code = wait_child(s.child, bound_ms);
  const WriterRecord& r = record(slot, s.incarnation);
  const std::uint32_t acknowledged = get(r.acknowledged);
  acknowledged_ += acknowledged;
  no_free_block_ += get(r.no_free_block);
  wait_failed_ += get(r.wait_failed);
  ledger_.ended(slot, s.incarnation, acknowledged);
  s.child.reset();
  return *exit_code != -1;
}

void Storm::report_hang(const std::string& what) {
  ++hangs_;
  std::string report = what + "; writers' phases:";
  for (std::uint32_t slot = 0; slot < size_.writers; ++slot) {
    report += " " + std::to_string(
                        get(record(slot, slots_[slot].incarnation).phase));
  }
  const QueueGeometry geometry{server_.block_size(), server_.payload_size(),
                               server_.capacity(), server_.total_blocks()};
  const RegionCheck c = check_region(server_.header(), geometry);
  report += "; region: free " + std::to_string(c.free_blocks) + " (count " +
            std::to_string(c.header.free_count) + "), queued " +
            std::to_string(c.message_blocks) + " in " +
            std::to_string(c.messages.size()) + " messages, on neither " +
            std::to_string(c.unlisted);
  for (const std::string& p : c.problems) report += "; " + p;
  hang_reports_.push_back(report);
}

void Storm::final_round_trip() {
  // Every block free and linked: a message of the whole capacity fits.
  const std::uint32_t length = kCapacity * server_.payload_size();
  std::vector<unsigned char> big(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    big[i] = static_cast<unsigned char>(i * 7 + i / 251);
  }
  XQueue client;
  ASSERT_EQ(client.open(name_.c_str()), XQueueResult::Ok);
  XQueueResult sent = XQueueResult::WaitFailed;
  for (int attempt = 0; attempt < 3 && sent == XQueueResult::WaitFailed;
       ++attempt) {
    sent = client.send(big.data(), length, 1000);
  }
  ASSERT_EQ(sent, XQueueResult::Ok) << "the whole-capacity message";
  std::vector<unsigned char> back(length + 16);
  std::uint32_t got = static_cast<std::uint32_t>(back.size());
  std::uint32_t sequence = 0;
  ASSERT_EQ(server_.receive(back.data(), &got, &sequence, nullptr, 5000),
            XQueueResult::Ok);
  ASSERT_EQ(got, length);
  EXPECT_EQ(std::memcmp(back.data(), big.data(), length), 0);
}

void Storm::run() {
  ASSERT_LE(size_.writers, kMaxSlots);
  ASSERT_TRUE(board_section_.create(board_name_.c_str(), sizeof(Board), false));
  board_ = static_cast<Board*>(board_section_.view());
  ASSERT_EQ(server_.create(name_.c_str(), kCapacity, kBlockSize),
            XQueueResult::Ok);

  std::atomic<bool> stop_reading{false};
  ReaderCounts reader_counts;
  std::thread reader([&] {
    read_until(server_, ledger_, stop_reading, reader_counts);
  });
  const std::uint64_t start = platform::monotonic_ms();

  bool started = true;
  for (std::uint32_t slot = 0; slot < size_.writers && started; ++slot) {
    started = start_writer(slot);
  }

  // Kill and start again, at random moments, watching the reader go on.
  std::uint64_t delivered_before = 0;
  std::uint64_t progress_at = platform::monotonic_ms();
  const std::uint64_t end = start + std::uint64_t{size_.seconds} * 1000;
  std::uniform_int_distribution<std::uint32_t> pick(0, size_.writers - 1);
  std::uniform_int_distribution<std::uint32_t> pause(0, 2 * size_.gap_ms);
  while (started && kills_ < size_.kills && platform::monotonic_ms() < end) {
    platform::sleep_ms(pause(random_));
    const std::uint32_t slot = choose_victim(pick);
    Slot& s = slots_[slot];
    platform::kill_process(s.child);
    int code = 0;
    if (!end_writer(slot, kDeathBoundMs, &code)) {
      report_hang("writer " + std::to_string(slot) + " did not die when killed");
      break;
    }
    ++kills_;
    book_death(get(record(slot, s.incarnation).phase));
    if (code != 137) ++writer_errors_;  // it had ended on its own
    ++s.incarnation;
    started = start_writer(slot);

    const std::uint64_t delivered = ledger_.tally().delivered;
    const std::uint64_t now = platform::monotonic_ms();
    if (delivered != delivered_before) {
      delivered_before = delivered;
      progress_at = now;
    } else if (now - progress_at > kStallBoundMs) {
      report_hang("the reader received nothing for " +
                  std::to_string(kStallBoundMs / 1000) + " s");
      break;
    }
  }
  EXPECT_TRUE(started) << "a writer could not be started";

  // The end: every writer stops after its current send.
  put(board_->stop, 1u);
  for (std::uint32_t slot = 0; slot < size_.writers; ++slot) {
    if (!slots_[slot].child) continue;
    int code = 0;
    const std::uint32_t phase =
        get(record(slot, slots_[slot].incarnation).phase);
    if (!end_writer(slot, kExitBoundMs, &code)) {
      report_hang("writer " + std::to_string(slot) + " did not stop (phase " +
                  std::to_string(phase) + ")");
    } else if (code != 0) {
      ++writer_errors_;
      ADD_FAILURE() << "writer " << slot << " ended with " << code
                    << " (record error "
                    << get(record(slot, slots_[slot].incarnation).error) << ")";
    }
  }
  const bool drained = test_support::eventually(
      [&] { return ledger_.all_acknowledged_delivered(); }, kExitBoundMs);
  if (!drained) report_hang("acknowledged messages still missing at the end");
  stop_reading = true;
  reader.join();
  // Whatever was still queued has been received; what is left are the
  // blocks of stores cut short, which the reader gets back without a
  // sender.
  std::vector<unsigned char> buffer(4096);
  const QueueGeometry geometry{server_.block_size(), server_.payload_size(),
                               server_.capacity(), server_.total_blocks()};
  const bool whole = test_support::eventually([&] {
    std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
    std::uint32_t sequence = 0;
    if (server_.receive(buffer.data(), &length, &sequence, nullptr, 100) ==
        XQueueResult::Ok) {
      ledger_.receive(buffer.data(), length);
    }
    return check_region(server_.header(), geometry).whole();
  }, 5000);
  ledger_.finish();
  const RegionCheck check = check_region(server_.header(), geometry);
  leaked_ = kCapacity - std::min(kCapacity, check.free_blocks);
  const double seconds =
      static_cast<double>(platform::monotonic_ms() - start) / 1000.0;

  const drill::Tally t = ledger_.tally();
  std::printf(
      "storm: writers %u, kills %" PRIu64 " (between sends %" PRIu64
      ", waiting %" PRIu64 ", inside a store %" PRIu64 ", after the link %" PRIu64
      "), acknowledged %" PRIu64 ", delivered %" PRIu64 ", lost %" PRIu64
      ", duplicated %" PRIu64 ", out of order %" PRIu64 ", torn %" PRIu64
      ", leaked %u, hangs %" PRIu64 ", NoFreeBlock %" PRIu64
      ", WaitFailed %" PRIu64 ", reader repairs %" PRIu64 ", %.1f s\n",
      size_.writers, kills_, kills_outside_, kills_waiting_, kills_in_store_,
      kills_after_link_, acknowledged_, t.delivered, t.lost, t.duplicated,
      t.out_of_order, t.torn, leaked_, hangs_, no_free_block_, wait_failed_,
      reader_counts.repairs.load(), seconds);
  std::fflush(stdout);
  for (const std::string& f : t.first_faults) ADD_FAILURE() << f;
  for (const std::string& h : hang_reports_) ADD_FAILURE() << "hang: " << h;
  for (const std::string& p : check.problems) ADD_FAILURE() << "region: " << p;

  EXPECT_TRUE(t.clean());
  EXPECT_EQ(hangs_, 0u);
  EXPECT_EQ(writer_errors_, 0u);
  EXPECT_EQ(reader_counts.errors.load(), 0u)
      << "first unexpected receive result " << reader_counts.first_error.load();
  EXPECT_TRUE(whole) << check.unlisted << " blocks on neither list";
  EXPECT_EQ(leaked_, 0u);
  EXPECT_GT(kills_, 0u);
  EXPECT_GT(t.delivered, 0u);
  EXPECT_GE(t.delivered, acknowledged_);
  if (whole) final_round_trip();
  EXPECT_TRUE(check_region(server_.header(), geometry).whole());
}

TEST(KillStorm, WritersKilledAtRandomLoseNothing) {
  StormSize size;
  size.writers = env_number("QVX_STORM_WRITERS", 16);
  size.kills = env_number("QVX_STORM_KILLS", QVX_STORM_KILLS);
  size.seconds = env_number("QVX_STORM_SECONDS", 25);
  size.gap_ms = env_number("QVX_STORM_GAP_MS", QVX_STORM_GAP_MS);
  size.spin_us = env_number("QVX_STORM_SPIN_US", 20);
  ASSERT_GE(size.writers, 1u);
  Storm storm(size);
  storm.run();
}

}  // namespace
