// The hostile peer: while writer processes send and the reader receives,
// another process writes random values into random fields of the live
// region (counts, heads, tails, links that make cycles, length words,
// geometry, payload bytes). Nobody may crash or hang, and every result must
// be one that docs/queue-protocol.md gives for damage. When the peer is
// gone, the next holder of an abandoned write mutex repairs the region, and
// the queue must be whole again and carry a message of its whole capacity.
//
// The bounded form runs in every build's suite (the sanitizer build is the
// one that would see a stray access). QVX_HOSTILE_SECONDS (default 8) sets
// how long the peer writes; scripts/drill hostile --seconds N runs it longer.
// The summary line "hostile: ..." carries the figures.

#include <algorithm>
#include <atomic>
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

namespace {

using test_support::spawn_child;
using test_support::unique_name;
using test_support::wait_child;

constexpr std::uint32_t kWriters = 4;
constexpr std::uint32_t kCapacity = 256;
constexpr std::uint32_t kBlockSize = 128;
constexpr std::uint32_t kSendTimeoutMs = 50;
constexpr std::uint32_t kResultCodes = 12;
// Liveness bounds, generous: no single call may take this long.
constexpr std::uint64_t kLongestCallBoundMs = 10000;
constexpr std::uint32_t kExitBoundMs = 30000;

// Written by the writers, read by the test once they ended.
struct WriterTally {
  std::uint32_t results[kResultCodes];  // sends by result code
  std::uint32_t other;                  // a code outside 0 ... 11
  std::uint32_t longest_ms;             // the longest send
};
struct HostileBoard {
  std::uint32_t stop;
  std::uint32_t ready;            // writers attached
  std::uint32_t damaging_writes;  // by the peer
  WriterTally writers[kWriters];
};

template <class T>
T get(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <class T>
void put(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

HostileBoard* open_board(SharedSection& section, const std::string& name) {
  if (!section.open(name.c_str(), 0, false) ||
      section.mapped_length() < sizeof(HostileBoard)) {
    return nullptr;
  }
  return static_cast<HostileBoard*>(section.view());
}

// args: queue, board, writer
QVX_CHILD(hostile_writer) {
  SharedSection board_section;
  HostileBoard* board = open_board(board_section, args.at(1));
  if (board == nullptr) return 2;
  const auto writer = static_cast<std::uint32_t>(std::stoul(args.at(2)));
  WriterTally& tally = board->writers[writer];
  XQueue q;
  if (q.open(args.at(0).c_str()) != XQueueResult::Ok) return 3;
  std::atomic_ref<std::uint32_t>(board->ready).fetch_add(1);
  for (std::uint32_t sequence = 0; get(board->stop) == 0; ++sequence) {
    const std::vector<unsigned char> message =
        drill::make_message(writer, 0, sequence);
    const std::uint64_t start = platform::monotonic_ms();
    const XQueueResult r = q.send(
        message.data(), static_cast<std::uint32_t>(message.size()),
        kSendTimeoutMs);
    const auto spent = static_cast<std::uint32_t>(platform::monotonic_ms() - start);
    if (spent > get(tally.longest_ms)) put(tally.longest_ms, spent);
    const auto code = static_cast<std::uint32_t>(to_int(r));
    if (code < kResultCodes) {
      put(tally.results[code], get(tally.results[code]) + 1);
    } else {
      put(tally.other, get(tally.other) + 1);
    }
  }
  return 0;
}

// args: region name, board, seconds, capacity
QVX_CHILD(hostile_peer) {
  SharedSection board_section;
  HostileBoard* board = open_board(board_section, args.at(1));
  if (board == nullptr) return 2;
  SharedSection region_section;
  if (!region_section.open(args.at(0).c_str(), 0, false)) return 3;
  auto* region = static_cast<unsigned char*>(region_section.view());
  const std::size_t bytes = region_section.mapped_length();
  const std::uint64_t end =
      platform::monotonic_ms() + 1000 * std::stoull(args.at(2));
  const auto capacity = static_cast<std::int32_t>(std::stol(args.at(3)));
  std::mt19937 random(platform::current_process_id());
  auto any = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  std::uint32_t writes = 0;
  while (platform::monotonic_ms() < end) {
    // The value: the edges of every range the region has, any index (so
    // that links make cycles and join the lists), or anything at all.
    const std::int32_t some_index = static_cast<std::int32_t>(any(static_cast<std::uint32_t>(capacity)));
    const std::uint32_t values[] = {
        0u, 0xFFFFFFFFu, 1u,
        static_cast<std::uint32_t>(capacity - 1), static_cast<std::uint32_t>(capacity),
        static_cast<std::uint32_t>(capacity + 1), static_cast<std::uint32_t>(some_index),
        static_cast<std::uint32_t>(some_index), kBlockSize - 24, kBlockSize - 23,
        kContinuationBit | any(kBlockSize), 0x7FFFFFFFu, 0x80000000u,
        static_cast<std::uint32_t>(random())};
    const std::uint32_t value = values[any(sizeof values / sizeof values[0])];
    // The place: a header field (the geometry rarely), a block's fields, or
    // a payload byte.
    std::size_t at = 0;
    const std::uint32_t where = any(16);
    if (where < 5) {
      at = 4 * (where == 0 ? any(18) : 4 + any(14));
    } else {
      const std::size_t block = (std::size_t{1} + any(static_cast<std::uint32_t>(capacity))) * kBlockSize;
      at = block + (where < 15 ? 4 * any(6) : 24 + 4 * any((kBlockSize - 24) / 4));
    }
    if (at + 4 <= bytes) {
      std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(region + at))
          .store(value, std::memory_order_relaxed);
      ++writes;
    }
    put(board->damaging_writes, writes);
    // Bursts and pauses: sometimes the others meet fresh damage, sometimes
    // damage they have already reported.
    if (any(8) == 0) platform::sleep_ms(any(3));
  }
  return 0;
}

// The last act: die holding the write mutex, so that the next holder
// repairs the lists. The mutex is opened by its name alone: the damaged
// header may no longer let a client attach.
QVX_CHILD(lock_and_die) {
  char full_name[XQueue::kNameCapacity];
  XQueue::make_full_name(args.at(0).c_str(), full_name);
  platform::MutexHandle mutex;
  if (platform::open_mutex(("XQueue_Write_" + std::string(full_name)).c_str(),
                           &mutex) != platform::Status::kOk) {
    return 2;
  }
  const platform::WaitResult r = platform::wait_mutex(mutex, 5000);
  if (r != platform::WaitResult::kSignalled &&
      r != platform::WaitResult::kAbandoned) {
    return 3;
  }
  std::_Exit(0);
}

struct ReaderTally {
  std::uint64_t results[kResultCodes] = {};
  std::uint64_t other = 0;
  std::uint64_t longest_ms = 0;
};

void read_until(XQueue& server, const std::atomic<bool>& stop,
                ReaderTally* tally) {
  std::vector<unsigned char> buffer(64 * 1024);
  while (!stop.load(std::memory_order_acquire)) {
    server.wait_for_message(5);
    for (int i = 0; i < 64; ++i) {
      std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
      std::uint32_t sequence = 0;
      std::uint32_t thread = 0;
      const std::uint64_t start = platform::monotonic_ms();
      // The size query first, as the server does, then the copy.
      XQueueResult r = server.receive(nullptr, &length, &sequence, &thread, 100);
      if (r == XQueueResult::Ok) {
        length = static_cast<std::uint32_t>(buffer.size());
        r = server.receive(buffer.data(), &length, &sequence, &thread, 100);
      }
      tally->longest_ms =
          std::max(tally->longest_ms, platform::monotonic_ms() - start);
      const auto code = static_cast<std::uint32_t>(to_int(r));
      if (code < kResultCodes) {
        ++tally->results[code];
      } else {
        ++tally->other;
      }
      if (r == XQueueResult::Empty || r == XQueueResult::ObjectError) break;
    }
  }
}

std::string counts(const std::uint64_t* results,
                   std::initializer_list<XQueueResult> codes) {
  std::string text;
  for (XQueueResult c : codes) {
    if (!text.empty()) text += " ";
    text += std::to_string(to_int(c)) + ":" +
            std::to_string(results[to_int(c)]);
  }
  return text;
}

TEST(HostilePeer, DamageIsReportedAndRepairedNeverFollowed) {
  const char* text = std::getenv("QVX_HOSTILE_SECONDS");
  const std::uint32_t seconds =
      text != nullptr && *text != '\0'
          ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10))
          : 8;
  const std::string name = unique_name("hostile");
  const std::string board_name = unique_name("hostile board");
  SharedSection board_section;
  ASSERT_TRUE(board_section.create(board_name.c_str(), sizeof(HostileBoard), false));
  auto* board = static_cast<HostileBoard*>(board_section.view());
  XQueue server;
  ASSERT_EQ(server.create(name.c_str(), kCapacity, kBlockSize), XQueueResult::Ok);
  const QueueGeometry geometry{server.block_size(), server.payload_size(),
                               server.capacity(), server.total_blocks()};

  std::atomic<bool> stop_reading{false};
  ReaderTally reader_tally;
  std::thread reader([&] { read_until(server, stop_reading, &reader_tally); });

  std::vector<platform::ChildHandle> writers(kWriters);
  for (std::uint32_t w = 0; w < kWriters; ++w) {
    ASSERT_EQ(spawn_child("hostile_writer", {name, board_name, std::to_string(w)},
                          &writers[w]),
              platform::Status::kOk);
  }
  // Attached before the damage starts: a damaged header refuses new clients.
  ASSERT_TRUE(test_support::eventually(
      [&] { return get(board->ready) == kWriters; }, 30000));
  platform::ChildHandle peer;
  ASSERT_EQ(spawn_child("hostile_peer",
                        {server.section().name(), board_name,
                         std::to_string(seconds), std::to_string(kCapacity)},
                        &peer),
            platform::Status::kOk);
  const int peer_code = wait_child(peer, (seconds + 60) * 1000);
  EXPECT_EQ(peer_code, 0) << "the peer did not end, or failed";

  put(board->stop, 1u);
  std::uint64_t sends[kResultCodes] = {};
  std::uint64_t other_sends = 0;
  std::uint64_t longest_send_ms = 0;
  std::uint32_t hangs = 0;
  for (std::uint32_t w = 0; w < kWriters; ++w) {
    const int code = wait_child(writers[w], kExitBoundMs);
    if (code == -1) ++hangs;
    EXPECT_EQ(code, 0) << "writer " << w;
    const WriterTally& t = board->writers[w];
    for (std::uint32_t c = 0; c < kResultCodes; ++c) sends[c] += get(t.results[c]);
    other_sends += get(t.other);
    longest_send_ms = std::max<std::uint64_t>(longest_send_ms, get(t.longest_ms));
  }
  stop_reading = true;
  reader.join();

  // The repair: a party dies holding the write mutex; our lock is handed it
  // abandoned and rebuilds the lists from what the region still holds.
  platform::ChildHandle locker;
  ASSERT_EQ(spawn_child("lock_and_die", {name}, &locker), platform::Status::kOk);
  EXPECT_EQ(wait_child(locker), 0);
  EXPECT_EQ(server.lock(5000), XQueueResult::WaitFailed);  // repaired
  const RegionCheck repaired = check_region(server.header(), geometry);
  for (const std::string& p : repaired.problems) ADD_FAILURE() << "after the repair: " << p;
  EXPECT_TRUE(repaired.whole()) << repaired.unlisted << " blocks on neither list";

  // What the repair kept is delivered; then every block is free, and a
  // message of the whole capacity goes there and back.
  std::vector<unsigned char> buffer(kCapacity * server.payload_size() + 8);
  for (std::size_t m = 0; m < repaired.messages.size(); ++m) {
    std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
    std::uint32_t sequence = 0;
    ASSERT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, 1000),
              XQueueResult::Ok) << "kept message " << m;
  }
  const std::uint32_t whole = kCapacity * server.payload_size();
  std::vector<unsigned char> big(whole, 0xA5);
  XQueue client;
  ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
  const XQueueResult sent = client.send(big.data(), whole, 1000);
  // The peer may have written 0 into the server count.
  if (sent != XQueueResult::NoServer) {
    ASSERT_EQ(sent, XQueueResult::Ok);
    std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
    std::uint32_t sequence = 0;
    ASSERT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, 1000),
              XQueueResult::Ok);
    EXPECT_EQ(length, whole);
    EXPECT_EQ(std::memcmp(buffer.data(), big.data(), whole), 0);
  }

  std::printf(
      "hostile: %u s, damaging writes %u, sends (result:count) %s, receives "
      "%s, other results %" PRIu64 ", longest send %" PRIu64
      " ms, longest receive %" PRIu64 " ms, hangs %u, repaired whole %s, "
      "kept %zu messages\n",
      seconds, get(board->damaging_writes),
      counts(sends, {XQueueResult::Ok, XQueueResult::ObjectError,
                     XQueueResult::NoFreeBlock, XQueueResult::WaitFailed,
                     XQueueResult::NoServer})
          .c_str(),
      counts(reader_tally.results,
             {XQueueResult::Ok, XQueueResult::ObjectError, XQueueResult::Empty,
              XQueueResult::BufferTooSmall, XQueueResult::WaitFailed})
          .c_str(),
      other_sends + reader_tally.other, longest_send_ms, reader_tally.longest_ms,
      hangs, repaired.whole() ? "yes" : "no", repaired.messages.size());
  std::fflush(stdout);

  // Only the results that damage may give (docs/queue-protocol.md).
  EXPECT_EQ(other_sends + sends[to_int(XQueueResult::NotOpen)] +
                sends[to_int(XQueueResult::Empty)] +
                sends[to_int(XQueueResult::BufferTooSmall)] +
                sends[to_int(XQueueResult::BadArgument)] +
                sends[to_int(XQueueResult::OpenFailed)] +
                sends[to_int(XQueueResult::CreateFailed)],
            0u);
  EXPECT_EQ(reader_tally.other + reader_tally.results[to_int(XQueueResult::NotOpen)] +
                reader_tally.results[to_int(XQueueResult::NoFreeBlock)] +
                reader_tally.results[to_int(XQueueResult::BadArgument)] +
                reader_tally.results[to_int(XQueueResult::NoServer)],
            0u);
  EXPECT_GT(get(board->damaging_writes), 0u);
  EXPECT_GT(sends[0] + sends[3] + sends[4] + sends[7] + sends[11], 0u);
  EXPECT_LT(longest_send_ms, kLongestCallBoundMs);
  EXPECT_LT(reader_tally.longest_ms, kLongestCallBoundMs);
  EXPECT_EQ(hangs, 0u);
}

}  // namespace
