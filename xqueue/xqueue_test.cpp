// Tests of the queue endpoint: attach rules, names and counts across
// processes, sending and receiving, damaged regions, several writers, and
// writers that die at any point of a send.

#include "xqueue/xqueue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "xqueue/region_check.h"
#include "xqueue/xqueue_test_helper.h"

// Results print as their codes ("Which is: 3"), as docs/queue-region.md
// lists them.
void PrintTo(XQueueResult result, std::ostream* os) { *os << to_int(result); }

namespace {

using test_support::returns_within;
using test_support::spawn_child;
using test_support::unique_name;
using test_support::wait_child;
using xqueue_testing::StorePoint;
using xqueue_testing::ReceivePoint;

constexpr std::uint32_t kWait = 5000;

// The tests' queues have 128-byte blocks, where the geometry's threshold
// for filling outside the write mutex (256 blocks) lies beyond their
// messages: here stores fill outside from 5 blocks (512 bytes) on, in this
// process and in the children it starts, so that both kinds of store meet
// every case. XQueueFill.ThresholdFollowsTheGeometry checks the
// geometry's own.
[[maybe_unused]] const bool kFillOutsideFromFiveBlocks = [] {
  xqueue_testing::set_fill_outside_blocks(5);
  return true;
}();

// An endpoint whose internals a test may drive or damage.
class TestQueue : public XQueue {
 public:
  QueueRegion& region() { return XQueueTestHelper::region(*this); }
  XQueueResult store_message(const void* data, std::uint32_t length) {
    return XQueueTestHelper::store_message(*this, data, length);
  }
  void forget_free_blocks_event() { XQueueTestHelper::forget_free_blocks_event(*this); }
  void forget_server_life() { XQueueTestHelper::forget_server_life(*this); }
  void postpone_scheduled_probe() { XQueueTestHelper::postpone_scheduled_probe(*this); }
  QueueHeader& mutable_header() { return *region().header(); }
  // Works on `other`'s mapping of the region instead of its own. Each
  // endpoint maps the section at an address of its own, and a race detector
  // knows memory by its address: two endpoints of one process on one mapping
  // let it see both sides of every access.
  void use_mapping_of(TestQueue& other) {
    region().bind(other.region().header(), other.region().geometry());
  }
};

std::string full_name_of(const std::string& name) { return "XQueue_" + name; }

std::vector<unsigned char> pattern(std::uint32_t length, std::uint32_t seed) {
  std::vector<unsigned char> bytes(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<unsigned char>((i * 131u + seed * 7u) & 0xFF);
  }
  return bytes;
}

// Walks the free list; true when it holds every block once, linked both
// ways, with length words 0.
bool free_list_is_whole(TestQueue& q) {
  QueueHeader& h = q.mutable_header();
  std::vector<bool> seen(q.capacity(), false);
  std::int32_t prev = kNoBlock;
  std::int32_t index = h.free_head;
  std::uint32_t count = 0;
  while (index != kNoBlock) {
    QueueBlock* b = q.region().block(index);
    if (b == nullptr || seen[static_cast<std::size_t>(index)] ||
        b->index != index || b->prev != prev || b->length_word != 0) {
      return false;
    }
    seen[static_cast<std::size_t>(index)] = true;
    ++count;
    prev = index;
    index = b->next;
  }
  return count == q.capacity() && h.free_count == q.capacity() &&
         h.free_tail == prev && h.message_head == kNoBlock &&
         h.message_block_count == 0;
}

// ---------------------------------------------------------------------------
// Attach rules

TEST(XQueueAttach, CreateGeometryAndNames) {
  const std::string name = unique_name("geometry queue");
  TestQueue q;
  ASSERT_EQ(q.create(name.c_str(), 0, 0), XQueueResult::Ok);
  EXPECT_EQ(q.capacity(), 16384u);
  EXPECT_EQ(q.block_size(), 128u);
  EXPECT_EQ(q.payload_size(), 104u);
  EXPECT_EQ(q.total_blocks(), 16385u);
  EXPECT_EQ(q.role(), XQueueRole::Server);
  EXPECT_EQ(q.header()->server_count, 1u);
  EXPECT_GE(q.section().mapped_length(), 16385u * 128u);
  EXPECT_EQ(std::string(q.full_name()), full_name_of(name));

  std::string region_name = full_name_of(name);
  for (char& c : region_name) c = static_cast<char>(std::toupper(c));
  EXPECT_STREQ(q.section().name(), region_name.c_str());

  // The kernel objects carry the full name in its own case.
  const std::string f = full_name_of(name);
  platform::MutexHandle mutex;
  platform::EventHandle event;
  EXPECT_EQ(platform::open_mutex(("XQueue_Write_" + f).c_str(), &mutex),
            platform::Status::kOk);
  EXPECT_EQ(platform::open_event(("XQueue_ServerNotify_" + f).c_str(), &event),
            platform::Status::kOk);
  EXPECT_EQ(platform::open_event(("XQueue_ClientWrite_" + f).c_str(), &event),
            platform::Status::kOk);
  // And the two optional ones of ours.
  EXPECT_EQ(platform::open_mutex(("XQueue_WriterTurn_" + f).c_str(), &mutex),
            platform::Status::kOk);
  EXPECT_EQ(platform::open_event(("XQueue_FreeBlocks_" + f).c_str(), &event),
            platform::Status::kOk);
  EXPECT_EQ(platform::open_mutex(("XQueue_ServerLife_" + f).c_str(), &mutex),
            platform::Status::kOk);
}

TEST(XQueueAttach, CreateArgumentRules) {
  struct Case {
    std::uint32_t capacity;
    std::uint32_t block_size;
    XQueueResult result;
    std::uint32_t rounded_block_size;
  };
  const Case cases[] = {
      {63, 128, XQueueResult::BadArgument, 0},
      {1048577, 128, XQueueResult::BadArgument, 0},
      {64, 129, XQueueResult::Ok, 256},
      {64, 1, XQueueResult::Ok, 128},
      // Regions whose size does not fit in 32 bits, and a block size that
      // cannot be rounded up, are refused rather than wrapped.
      {1048576, 4096, XQueueResult::BadArgument, 0},
      {64, 0xFFFFFFF0u, XQueueResult::BadArgument, 0},
      {64, 0x7FFFFFFFu, XQueueResult::BadArgument, 0},
  };
  for (const Case& c : cases) {
    TestQueue q;
    const std::string name = unique_name("args");
    EXPECT_EQ(q.create(name.c_str(), c.capacity, c.block_size), c.result)
        << c.capacity << " " << c.block_size;
    if (c.result == XQueueResult::Ok) {
      EXPECT_EQ(q.block_size(), c.rounded_block_size);
    } else {
      EXPECT_FALSE(q.section().is_mapped());
    }
  }
  TestQueue q;
  EXPECT_EQ(q.create(nullptr, 64, 128), XQueueResult::BadArgument);
  EXPECT_EQ(q.create("", 64, 128), XQueueResult::BadArgument);
  EXPECT_EQ(q.open(nullptr), XQueueResult::BadArgument);
  EXPECT_EQ(q.open(""), XQueueResult::BadArgument);
}

TEST(XQueueAttach, AttachedEndpointRefusesASecondAttach) {
  const std::string name = unique_name("attached");
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  EXPECT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::CreateFailed);
  EXPECT_EQ(server.open(name.c_str()), XQueueResult::OpenFailed);
  EXPECT_TRUE(server.is_attached());
  EXPECT_EQ(server.header()->server_count, 1u);
  EXPECT_EQ(std::string(server.full_name()), full_name_of(name));

  TestQueue client;
  ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
  EXPECT_EQ(client.open(name.c_str()), XQueueResult::OpenFailed);
  EXPECT_EQ(server.header()->client_count, 1u);
}

TEST(XQueueAttach, OpenOfAMissingQueue) {
  TestQueue q;
  EXPECT_EQ(q.open(unique_name("nobody serves this").c_str()),
            XQueueResult::OpenFailed);
  EXPECT_FALSE(q.is_attached());
  EXPECT_EQ(q.full_name()[0], '\0');
  EXPECT_EQ(q.capacity(), 0u);
}

TEST(XQueueAttach, CloseIsSafeInAnyState) {
  TestQueue q;
  q.close();
  q.close();
  ASSERT_EQ(q.create(unique_name("closing").c_str(), 64, 128), XQueueResult::Ok);
  q.close();
  q.close();
  EXPECT_FALSE(q.is_attached());
  EXPECT_EQ(q.full_name()[0], '\0');
}

QVX_CHILD(open_and_report_counts) {
  TestQueue q;
  if (q.open(args.at(0).c_str()) != XQueueResult::Ok) return 2;
  if (q.capacity() != 64 || q.block_size() != 256 || q.payload_size() != 232 ||
      q.total_blocks() != 65) {
    return 3;
  }
  if (q.role() != XQueueRole::Client) return 4;
  // Our own attach is counted, the server's too.
  if (q.header()->client_count != 1 || q.header()->server_count != 1) return 5;
  q.close();
  return 0;
}

TEST(XQueueAttach, ClientInAnotherProcessSeesGeometryAndCounts) {
  const std::string name = unique_name("counts");
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 256), XQueueResult::Ok);
  platform::ChildHandle child;
  ASSERT_EQ(spawn_child("open_and_report_counts", {name}, &child),
            platform::Status::kOk);
  EXPECT_EQ(wait_child(child), 0);
  EXPECT_EQ(server.header()->client_count, 0u);
  EXPECT_EQ(server.header()->server_count, 1u);
}

TEST(XQueueAttach, OpenWhenAnObjectIsMissing) {
  // A section of the region's name exists, but none of the kernel objects.
  const std::string name = unique_name("half made");
  std::string region_name = full_name_of(name);
  for (char& c : region_name) c = static_cast<char>(std::toupper(c));
  SharedSection section;
  ASSERT_TRUE(section.create(region_name.c_str(), 65 * 128, false));
  auto* header = static_cast<QueueHeader*>(section.view());
  header->client_count = 4;

  TestQueue q;
  EXPECT_EQ(q.open(name.c_str()), XQueueResult::ObjectError);
  EXPECT_FALSE(q.is_attached());
  EXPECT_EQ(header->client_count, 4u);
  EXPECT_EQ(header->server_count, 0u);
}

TEST(XQueueAttach, OpenRefusesAGeometryThatDoesNotFitTheSection) {
  const std::string name = unique_name("lying header");
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  struct Case {
    const char* what;
    void (*lie)(QueueHeader&);
  };
  const Case cases[] = {
      {"capacity beyond the section",
       [](QueueHeader& h) { h.capacity = 100000; h.total_blocks = 100001; }},
      {"block size beyond the section", [](QueueHeader& h) {
         h.block_size = 1 << 20; h.payload_size = (1 << 20) - 24; }},
      {"payload larger than the block", [](QueueHeader& h) { h.payload_size = 500; }},
      {"block size not a multiple of 128",
       [](QueueHeader& h) { h.block_size = 100; h.payload_size = 76; }},
      {"total blocks inconsistent", [](QueueHeader& h) { h.total_blocks = 7; }},
  };
  for (const Case& c : cases) {
    const QueueHeader saved = server.mutable_header();
    c.lie(server.mutable_header());
    TestQueue client;
    EXPECT_EQ(client.open(name.c_str()), XQueueResult::ObjectError) << c.what;
    EXPECT_FALSE(client.is_attached()) << c.what;
    server.mutable_header() = saved;
  }
  EXPECT_EQ(server.header()->client_count, 0u);
}

QVX_CHILD(create_and_exit) {
  TestQueue q;
  if (q.create(args.at(0).c_str(), 64, 128) != XQueueResult::Ok) return 2;
  if (args.size() > 1) {
    // Wait to be killed.
    platform::sleep_ms(60000);
  }
  return 0;
}

TEST(XQueueAttach, QueueOfADeadServerNoLongerOpens) {
  for (bool killed : {false, true}) {
    const std::string name = unique_name("dead server");
    platform::ChildHandle child;
    ASSERT_EQ(spawn_child("create_and_exit",
                          killed ? std::vector<std::string>{name, "hang"}
                                 : std::vector<std::string>{name},
                          &child),
              platform::Status::kOk);
    if (killed) {
      TestQueue probe;
      ASSERT_TRUE(test_support::eventually([&] {
        if (probe.open(name.c_str()) != XQueueResult::Ok) return false;
        probe.close();
        return true;
      }));
      platform::kill_process(child);
    }
    wait_child(child);
    TestQueue q;
    EXPECT_EQ(q.open(name.c_str()), XQueueResult::OpenFailed) << killed;
  }
}

TEST(XQueueAttach, CreateRefusesANameThatIsStillServed) {
  const std::string name = unique_name("served");
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  ASSERT_EQ(server.send_text("keep me", 100), XQueueResult::Ok);
  TestQueue second;
  EXPECT_EQ(second.create(name.c_str(), 64, 128), XQueueResult::CreateFailed);
  EXPECT_FALSE(second.is_attached());
  EXPECT_EQ(server.header()->server_count, 1u);
  EXPECT_EQ(server.header()->messages_sent, 1u);  // the region was not reset
}

QVX_CHILD(create_and_be_killed) {
  TestQueue q;
  if (q.create(args.at(0).c_str(), 64, 128) != XQueueResult::Ok) return 2;
  platform::sleep_ms(60000);
  return 0;
}

TEST(XQueueAttach, CrashedServerDoesNotKeepItsSuccessorOut) {
  const std::string name = unique_name("successor");
  platform::ChildHandle child;
  ASSERT_EQ(spawn_child("create_and_be_killed", {name}, &child),
            platform::Status::kOk);
  TestQueue client;  // keeps the region alive after the server's death
  ASSERT_TRUE(test_support::eventually(
      [&] { return client.open(name.c_str()) == XQueueResult::Ok; }));
  platform::kill_process(child);
  wait_child(child);
  EXPECT_EQ(client.header()->server_count, 1u);  // left behind by the crash

  TestQueue successor;
  EXPECT_EQ(successor.create(name.c_str(), 64, 128), XQueueResult::Ok);
  EXPECT_EQ(successor.header()->server_count, 1u);
}

TEST(XQueueAttach, LongNamesAreCutTo519Bytes) {
  // The unique part first: the cut drops the end of the name, and a name
  // whose process id and counter were cut off would be the same in every
  // run of this test on the machine at once.
  const std::string name = unique_name("long") + std::string(600, 'n');
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  EXPECT_EQ(std::string(server.full_name()), full_name_of(name).substr(0, 519));
  TestQueue client;
  ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
  ASSERT_EQ(client.send_text("long", 100), XQueueResult::Ok);
  // What follows the cut names nothing: another tail reaches the same queue.
  TestQueue other_tail;
  ASSERT_EQ(other_tail.open((name.substr(0, 600) + "another tail").c_str()),
            XQueueResult::Ok);
  ASSERT_EQ(other_tail.send_text("tail", 100), XQueueResult::Ok);
  EXPECT_EQ(server.header()->messages_sent, 2u);
}

TEST(XQueueAttach, BackslashNamesTheRegionWithAnUnderscore) {
  const std::string name = unique_name("Local\\back slash");
  TestQueue server;
  const XQueueResult created = server.create(name.c_str(), 64, 128);
#ifdef _WIN32
  // The kernel reads a backslash as a namespace separator: the region's name
  // has none left, but the mutex's name would need a namespace called
  // "XQueue_Write_XQueue_Local", which does not exist.
  EXPECT_EQ(created, XQueueResult::ObjectError);
  EXPECT_FALSE(server.is_attached());
#else
  ASSERT_EQ(created, XQueueResult::Ok);
  std::string region_name = full_name_of(name);
  for (char& c : region_name) c = c == '\\' ? '_' : static_cast<char>(std::toupper(c));
  EXPECT_STREQ(server.section().name(), region_name.c_str());
  platform::MutexHandle mutex;
  EXPECT_EQ(platform::open_mutex(("XQueue_Write_" + full_name_of(name)).c_str(),
                                 &mutex),
            platform::Status::kOk);
  TestQueue client;
  EXPECT_EQ(client.open(name.c_str()), XQueueResult::Ok);
#endif
}

// ---------------------------------------------------------------------------
// The write mutex

QVX_CHILD(lock_and_exit) {
  TestQueue q;
  if (q.open(args.at(0).c_str()) != XQueueResult::Ok) return 2;
  if (q.lock(kWait) != XQueueResult::Ok) return 3;
  std::_Exit(0);  // dies holding the write mutex
}

TEST(XQueueLock, AbandonedMutexIsReportedOnceAndThenWorks) {
  const std::string name = unique_name("abandoned");
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  platform::ChildHandle child;
  ASSERT_EQ(spawn_child("lock_and_exit", {name}, &child), platform::Status::kOk);
  ASSERT_EQ(wait_child(child), 0);
  EXPECT_EQ(server.lock(kWait), XQueueResult::WaitFailed);
  EXPECT_EQ(server.lock(kWait), XQueueResult::Ok);
  EXPECT_EQ(server.unlock(), XQueueResult::Ok);
  EXPECT_TRUE(free_list_is_whole(server));
}

TEST(XQueueLock, ASendThatMeetsTheMutexAbandonedStoresItsMessage) {
  // The lock that met the dead holder's mutex repaired the queue and gave
  // the mutex back; the send takes it again within its own time-out, also
  // a time-out of 0 (a free mutex needs no wait).
  for (const std::uint32_t timeout : {0u, 100u}) {
    SCOPED_TRACE("time-out " + std::to_string(timeout));
    const std::string name = unique_name("abandoned send");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
    platform::ChildHandle child;
    ASSERT_EQ(spawn_child("lock_and_exit", {name}, &child), platform::Status::kOk);
    ASSERT_EQ(wait_child(child), 0);
    TestQueue client;
    ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
    EXPECT_EQ(client.send_text("after a dead holder", timeout), XQueueResult::Ok)
        << "the send that repaired the queue did not store its message";
    char buffer[64] = {};
    std::uint32_t length = sizeof buffer, sequence = 0;
    ASSERT_EQ(server.receive(buffer, &length, &sequence, nullptr, kWait),
              XQueueResult::Ok);
    EXPECT_STREQ(buffer, "after a dead holder");
    EXPECT_EQ(sequence, 1u);
    EXPECT_TRUE(free_list_is_whole(server));
  }
}

// A send that gives up, on a write mutex held past its limit or on a full
// queue, gives the writer turn back before it returns: the next writer
// takes it at once, not never.
TEST(XQueueLock, SendThatGivesUpGivesTheTurnBack) {
  for (const bool mutex_held : {true, false}) {
    const char* what = mutex_held ? "the write mutex held past the send's limit"
                                  : "no free blocks within the send's limit";
    SCOPED_TRACE(what);
    const std::string name = unique_name("send gives up");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
    TestQueue client;
    ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
    std::atomic<int> holding{0};  // 1: the holder has the mutex; 2: let go
    std::thread holder;
    if (mutex_held) {
      holder = std::thread([&] {
        TestQueue q;
        if (q.open(name.c_str()) != XQueueResult::Ok || q.lock(kWait) != XQueueResult::Ok) {
          holding = -1;
          return;
        }
        holding = 1;
        while (holding.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        q.unlock();
      });
      while (holding.load() == 0) std::this_thread::yield();
      ASSERT_EQ(holding.load(), 1) << "the holder could not take the write mutex";
    } else {
      const auto half = pattern(32 * 104, 1);  // two fill the queue
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(client.send(half.data(), 32 * 104, 100), XQueueResult::Ok);
      }
    }
    EXPECT_EQ(client.send_text("refused", 50), XQueueResult::WaitFailed);

    // Another writer, on a thread of its own (the writer-turn mutex belongs
    // to a thread), takes the turn within a bound.
    XQueueResult turn = XQueueResult::NotOpen;
    std::thread([&] {
      TestQueue other;
      if (other.open(name.c_str()) != XQueueResult::Ok) return;
      turn = other.wait_writer_turn(2000);
      if (turn == XQueueResult::Ok) other.signal_writers();
    }).join();
    if (holder.joinable()) {
      holding = 2;
      holder.join();
    }
    ASSERT_EQ(turn, XQueueResult::Ok) << "a send that gave up kept the writer turn";
    std::vector<unsigned char> buffer(4096);
    std::uint32_t length = 4096, sequence = 0;
    if (!mutex_held) {
      ASSERT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
                XQueueResult::Ok);
    }
    EXPECT_EQ(client.send_text("goes", 100), XQueueResult::Ok);
  }
}

TEST(XQueueLock, OperationsWithoutObjects) {
  TestQueue q;
  EXPECT_EQ(q.lock(0), XQueueResult::ObjectError);
  EXPECT_EQ(q.unlock(), XQueueResult::Ok);
  EXPECT_EQ(q.wait_writer_turn(0), XQueueResult::NotOpen);
  EXPECT_EQ(q.signal_writers(), XQueueResult::NotOpen);
  EXPECT_EQ(q.wait_for_message(0), XQueueResult::NotOpen);
}

TEST(XQueueLock, TurnstileAndNotifyEvents) {
  TestQueue server;
  ASSERT_EQ(server.create(unique_name("events").c_str(), 64, 128),
            XQueueResult::Ok);
  // Created signalled: one writer passes, the next waits.
  EXPECT_EQ(server.wait_writer_turn(0), XQueueResult::Ok);
  EXPECT_EQ(server.wait_writer_turn(0), XQueueResult::WaitFailed);
  EXPECT_EQ(server.signal_writers(), XQueueResult::Ok);
  EXPECT_EQ(server.wait_writer_turn(0), XQueueResult::Ok);
  EXPECT_EQ(server.signal_writers(), XQueueResult::Ok);
  // Created not signalled.
  EXPECT_EQ(server.wait_for_message(0), XQueueResult::WaitFailed);
}

// ---------------------------------------------------------------------------
// Sending and receiving in one process

class XQueueMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = unique_name("messages");
    ASSERT_EQ(server_.create(name_.c_str(), 64, 128), XQueueResult::Ok);
    ASSERT_EQ(client_.open(name_.c_str()), XQueueResult::Ok);
  }

  XQueueResult receive_into(std::vector<unsigned char>& buffer,
                            std::uint32_t* length, std::uint32_t* sequence) {
    *length = static_cast<std::uint32_t>(buffer.size());
    return server_.receive(buffer.data(), length, sequence, nullptr, kWait);
  }

  std::string name_;
  TestQueue server_;
  TestQueue client_;
};

TEST_F(XQueueMessages, A1992ByteMessageTakesTwentyBlocks) {
  const auto data = pattern(1992, 1);
  ASSERT_EQ(client_.send(data.data(), 1992, 100), XQueueResult::Ok);
  const QueueHeader& h = *server_.header();
  EXPECT_EQ(h.message_block_count, 20u);
  EXPECT_EQ(h.free_count, 44u);
  std::int32_t index = h.message_head;
  for (int i = 0; i < 20; ++i) {
    const QueueBlock* b = server_.region().block(index);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->length_word, i < 19 ? (104u | kContinuationBit) : 16u) << i;
    EXPECT_EQ(b->sequence, 1u);
    index = b->next;
  }
  EXPECT_EQ(index, kNoBlock);

  std::vector<unsigned char> buffer(2000, 0xEE);
  std::uint32_t length = 0, sequence = 0, thread = 0;
  length = 2000;
  ASSERT_EQ(server_.receive(buffer.data(), &length, &sequence, &thread, kWait),
            XQueueResult::Ok);
  EXPECT_EQ(length, 1992u);
  EXPECT_EQ(sequence, 1u);
  EXPECT_EQ(thread, platform::current_thread_id());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
  for (std::size_t i = 1992; i < 1996; ++i) EXPECT_EQ(buffer[i], 0) << i;
  EXPECT_EQ(buffer[1996], 0xEE);
  EXPECT_EQ(h.messages_read, 1u);
  EXPECT_TRUE(free_list_is_whole(server_));
}

TEST_F(XQueueMessages, ExactFitBufferGetsNoTrailingZeros) {
  const auto data = pattern(1992, 2);
  ASSERT_EQ(client_.send(data.data(), 1992, 100), XQueueResult::Ok);
  std::vector<unsigned char> buffer(2000, 0xEE);
  std::uint32_t length = 1992, sequence = 0;
  ASSERT_EQ(server_.receive(buffer.data(), &length, &sequence, nullptr, kWait),
            XQueueResult::Ok);
  EXPECT_EQ(length, 1992u);
  EXPECT_EQ(buffer[1992], 0xEE);
}

TEST_F(XQueueMessages, ExactPayloadTakesOneBlock) {
  const auto data = pattern(104, 3);
  ASSERT_EQ(client_.send(data.data(), 104, 100), XQueueResult::Ok);
  const QueueBlock* b = server_.region().block(server_.header()->message_head);
  EXPECT_EQ(b->length_word, 104u);
  EXPECT_EQ(server_.header()->message_block_count, 1u);
}

TEST_F(XQueueMessages, LengthLimits) {
  std::vector<unsigned char> big(8064);
  EXPECT_EQ(client_.send(big.data(), 8064, 100), XQueueResult::BadArgument);
  EXPECT_EQ(client_.send(nullptr, 10, 100), XQueueResult::BadArgument);
  EXPECT_EQ(client_.send(big.data(), 0, 100), XQueueResult::BadArgument);
  // 8000 bytes pass the bound but can never find 77 of 64 blocks.
  EXPECT_EQ(client_.send(big.data(), 8000, 5), XQueueResult::WaitFailed);
  EXPECT_EQ(client_.send(big.data(), 8000, 0), XQueueResult::WaitFailed);
  // Every failure gave the turn back and consumed no sequence number.
  EXPECT_EQ(client_.send_text("after", 100), XQueueResult::Ok);
  EXPECT_EQ(server_.header()->next_sequence, 2u);
  EXPECT_EQ(server_.header()->messages_sent, 1u);
  EXPECT_EQ(server_.header()->longest_message, 6u);
}

TEST_F(XQueueMessages, SendWithoutServerLeavesTheTurnstileAlone) {
  server_.close();
  EXPECT_EQ(client_.send_text("nobody", 100), XQueueResult::NoServer);
  // The turnstile is still set: exactly one turn can be taken.
  EXPECT_EQ(client_.wait_writer_turn(0), XQueueResult::Ok);
  EXPECT_EQ(client_.wait_writer_turn(0), XQueueResult::WaitFailed);
  client_.signal_writers();
}

TEST_F(XQueueMessages, UnattachedEndpoint) {
  TestQueue q;
  const char text[] = "abc";
  EXPECT_EQ(q.send(text, 4, 100), XQueueResult::NotOpen);
  EXPECT_EQ(q.send_text(text, 100), XQueueResult::NotOpen);
  EXPECT_EQ(q.send_text(nullptr, 100), XQueueResult::NotOpen);
  std::uint32_t length = 10, sequence = 7;
  EXPECT_EQ(q.receive(nullptr, &length, &sequence, nullptr, 0),
            XQueueResult::NotOpen);
  EXPECT_EQ(client_.send_text(nullptr, 100), XQueueResult::BadArgument);
}

TEST_F(XQueueMessages, SizeQueryChangesNothing) {
  const auto data = pattern(300, 4);
  ASSERT_EQ(client_.send(data.data(), 300, 100), XQueueResult::Ok);
  std::uint32_t length = 0, sequence = 0, thread = 0;
  ASSERT_EQ(server_.receive(nullptr, &length, &sequence, &thread, kWait),
            XQueueResult::Ok);
  EXPECT_EQ(length, 300u);
  EXPECT_EQ(sequence, 1u);
  EXPECT_EQ(thread, platform::current_thread_id());
  EXPECT_EQ(server_.header()->message_block_count, 3u);
  EXPECT_EQ(server_.header()->messages_read, 0u);
  EXPECT_EQ(server_.receive(nullptr, nullptr, &sequence, nullptr, 0),
            XQueueResult::BadArgument);
  EXPECT_EQ(server_.receive(nullptr, &length, nullptr, nullptr, 0),
            XQueueResult::BadArgument);
}

TEST_F(XQueueMessages, SmallBufferThenWholeDelivery) {
  const auto data = pattern(1992, 5);
  ASSERT_EQ(client_.send(data.data(), 1992, 100), XQueueResult::Ok);
  std::vector<unsigned char> small(1000);
  std::uint32_t length = 0, sequence = 0;
  EXPECT_EQ(receive_into(small, &length, &sequence),
            XQueueResult::BufferTooSmall);
  EXPECT_EQ(length, 1992u);  // the whole length, to size the next buffer
  EXPECT_EQ(sequence, 1u);
  EXPECT_EQ(server_.header()->message_block_count, 20u);

  std::vector<unsigned char> large(4096);
  ASSERT_EQ(receive_into(large, &length, &sequence), XQueueResult::Ok);
  EXPECT_EQ(length, 1992u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), large.begin()));
}

TEST_F(XQueueMessages, BufferFullAtABlockEndIsTooSmall) {
  const auto data = pattern(208, 6);  // two full blocks
  ASSERT_EQ(client_.send(data.data(), 208, 100), XQueueResult::Ok);
  std::vector<unsigned char> buffer(104);
  std::uint32_t length = 0, sequence = 0;
  EXPECT_EQ(receive_into(buffer, &length, &sequence),
            XQueueResult::BufferTooSmall);
  EXPECT_EQ(length, 208u);
  std::vector<unsigned char> zero_size(1);
  length = 0;
  EXPECT_EQ(server_.receive(zero_size.data(), &length, &sequence, nullptr, 0),
            XQueueResult::BadArgument);
}

TEST_F(XQueueMessages, EmptyQueue) {
  std::uint32_t length = 50, sequence = 9;
  std::vector<unsigned char> buffer(64);
  EXPECT_EQ(receive_into(buffer, &length, &sequence), XQueueResult::Empty);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(sequence, 0u);
}

TEST_F(XQueueMessages, SequenceNumbersAndOrder) {
  for (std::uint32_t i = 0; i < 5; ++i) {
    const auto data = pattern(50 + i * 40, i);
    ASSERT_EQ(client_.send(data.data(), static_cast<std::uint32_t>(data.size()), 100),
              XQueueResult::Ok);
  }
  std::vector<unsigned char> big(8000);
  EXPECT_EQ(client_.send(big.data(), 8000, 1), XQueueResult::WaitFailed);
  ASSERT_EQ(client_.send_text("abc", 100), XQueueResult::Ok);
  for (std::uint32_t i = 0; i < 5; ++i) {
    std::vector<unsigned char> buffer(512);
    std::uint32_t length = 0, sequence = 0;
    ASSERT_EQ(receive_into(buffer, &length, &sequence), XQueueResult::Ok);
    EXPECT_EQ(sequence, i + 1);
    const auto expected = pattern(50 + i * 40, i);
    ASSERT_EQ(length, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
  }
  std::vector<unsigned char> buffer(16, 0xEE);
  std::uint32_t length = 0, sequence = 0;
  ASSERT_EQ(receive_into(buffer, &length, &sequence), XQueueResult::Ok);
  EXPECT_EQ(sequence, 6u);  // the failed send consumed none
  EXPECT_EQ(length, 4u);    // the text and its zero
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), "abc");
  EXPECT_TRUE(free_list_is_whole(server_));
}

TEST_F(XQueueMessages, WakesTheServer) {
  EXPECT_EQ(server_.wait_for_message(0), XQueueResult::WaitFailed);
  ASSERT_EQ(client_.send_text("wake", 100), XQueueResult::Ok);
  EXPECT_EQ(server_.wait_for_message(0), XQueueResult::Ok);
}

TEST_F(XQueueMessages, FailedStoreLeavesNoPartialMessage) {
  ASSERT_EQ(client_.send_text("first", 100), XQueueResult::Ok);
  // Cut the free list down to one block while its count claims three, so
  // that the poll passes and the store runs dry part-way: it must give
  // back what it took.
  QueueHeader& h = server_.mutable_header();
  const std::int32_t keep = h.free_head;
  server_.region().block(keep)->next = kNoBlock;
  h.free_tail = keep;
  h.free_count = 3;
  const auto data = pattern(300, 9);
  EXPECT_EQ(client_.send(data.data(), 300, 10), XQueueResult::NoFreeBlock);
  EXPECT_EQ(h.message_block_count, 1u);
  EXPECT_EQ(h.next_sequence, 2u);
  EXPECT_EQ(h.messages_sent, 1u);
  std::vector<unsigned char> buffer(64);
  std::uint32_t length = 0, sequence = 0;
  ASSERT_EQ(receive_into(buffer, &length, &sequence), XQueueResult::Ok);
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), "first");
  EXPECT_EQ(receive_into(buffer, &length, &sequence), XQueueResult::Empty);
  EXPECT_EQ(h.free_head, keep);  // the block came back
  // The shortfall was repaired at once: the free list holds every block
  // again and the same message now goes.
  EXPECT_TRUE(free_list_is_whole(server_));
  EXPECT_EQ(client_.send(data.data(), 300, 10), XQueueResult::Ok);
  std::vector<unsigned char> large(400);
  ASSERT_EQ(receive_into(large, &length, &sequence), XQueueResult::Ok);
  EXPECT_EQ(length, 300u);
}

// A store and a release block by block, as the list operations define
// them (take_head, append, one block at a time), on a copy of a region: what
// a peer built from the list operations alone would do.
void store_block_by_block(QueueRegion& r, const std::vector<unsigned char>& data,
                          std::uint32_t thread) {
  QueueHeader& h = *r.header();
  const std::uint32_t sequence = h.next_sequence;
  const std::uint32_t length = static_cast<std::uint32_t>(data.size());
  const std::uint32_t payload_size = r.geometry().payload_size;
  for (std::uint32_t done = 0; done < length;) {
    QueueBlock* b = nullptr;
    ASSERT_EQ(r.take_head(kFreeList, thread, &b), TakeResult::kTaken);
    r.append(kMessageList, b);
    const std::uint32_t n = std::min(length - done, payload_size);
    std::memcpy(r.payload(b), data.data() + done, n);
    done += n;
    b->sequence = sequence;
    b->length_word = done < length ? n | kContinuationBit : n;
  }
  h.messages_sent += 1;
  if (length > h.longest_message) h.longest_message = length;
  h.next_sequence += 1;
}

void release_block_by_block(QueueRegion& r, std::uint32_t thread) {
  for (;;) {
    QueueBlock* b = nullptr;
    ASSERT_EQ(r.take_head(kMessageList, thread, &b), TakeResult::kTaken);
    const std::uint32_t word = b->length_word;
    b->length_word = 0;
    r.append(kFreeList, b);
    if ((word & kContinuationBit) == 0) break;
  }
  r.header()->messages_read += 1;
}

// Whatever our store and release do to be quick (a copy before the mutex,
// one splice per list), the region afterwards is byte for byte what the
// block-by-block operations leave, so a peer that knows only those finds
// the lists it expects. Sizes on both sides of the fill threshold, a free
// list that has been rotated by earlier releases, and a queue filled to a
// few blocks. With batched release as well: a receive that keeps its
// message changes nothing, and one that releases leaves what releasing the
// kept messages and its own one after the other leaves.
TEST_F(XQueueMessages, StoresAndReleasesLeaveTheRegionAsBlockByBlockDoes) {
  for (const bool batched : {false, true}) {
  SCOPED_TRACE(batched ? "batched release" : "release per message");
  server_.set_batched_release(batched);
  std::uint32_t kept_by_batches = 0;
  const QueueGeometry& g = server_.region().geometry();
  const auto bytes = static_cast<std::size_t>(g.region_bytes());
  auto* live = reinterpret_cast<unsigned char*>(server_.region().header());
  std::vector<unsigned char> model(bytes);
  QueueRegion reference;
  reference.bind(model.data(), g);
  // The sends from a thread of their own, so that the owner stamps of a
  // store and of a release differ.
  const std::uint32_t receiver = platform::current_thread_id();
  std::vector<unsigned char> buffer(4096);
  // Positive: a send of that many bytes; 0: a receive.
  const std::uint32_t steps[] = {50,  184, 0,    1992, 0,   0,   600, 104, 105, 0,
                                 0,   0,   1992, 2000, 0,   511, 512, 0,   0,   0,
                                 3000, 2900, 0,   184, 0,   0};
  std::uint32_t seed = 0;
  for (const std::uint32_t step : steps) {
    std::memcpy(model.data(), live, bytes);
    if (step > 0) {
      const auto data = pattern(step, ++seed);
      XQueueResult sent = XQueueResult::NotOpen;
      std::uint32_t sender = 0;
      std::thread([&] {
        sender = platform::current_thread_id();
        sent = client_.send(data.data(), step, 100);
      }).join();
      ASSERT_EQ(sent, XQueueResult::Ok) << step;
      store_block_by_block(reference, data, sender);
    } else {
      const std::uint32_t kept_before = server_.delivered_unreleased();
      std::uint32_t length = 0, sequence = 0;
      ASSERT_EQ(receive_into(buffer, &length, &sequence), XQueueResult::Ok);
      const std::uint32_t kept_after = server_.delivered_unreleased();
      if (kept_after == 0) {
        for (std::uint32_t m = 0; m <= kept_before; ++m) {
          release_block_by_block(reference, receiver);
        }
      } else {
        ASSERT_EQ(kept_after, kept_before + 1);
        ++kept_by_batches;
      }
    }
    ASSERT_EQ(std::memcmp(model.data(), live, bytes), 0)
        << "after " << (step > 0 ? "sending " + std::to_string(step) + " bytes" : "a receive");
  }
  EXPECT_TRUE(free_list_is_whole(server_));
  // The steps do queue messages behind the one received.
  if (batched) {
    EXPECT_GT(kept_by_batches, 2u);
  }
  }
}

// Which kind of store a send made: whether the payload was copied before
// the first block left the free list (outside the mutex).
std::atomic<int> g_first_store_point{0};
void note_first_store_point(StorePoint point) {
  int none = 0;
  g_first_store_point.compare_exchange_strong(none, static_cast<int>(point));
}

TEST(XQueueFill, ThresholdFollowsTheGeometry) {
  xqueue_testing::set_fill_outside_blocks(0);
  struct Case {
    std::uint32_t block_size;
    std::uint32_t threshold;  // blocks
  };
  const Case cases[] = {{128, 256}, {256, 64}, {512, 16}, {1024, 8}, {4096, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE("blocks of " + std::to_string(c.block_size) + " bytes");
    EXPECT_EQ(xqueue_testing::fill_outside_blocks(c.block_size), c.threshold);
    if (c.block_size < 256 || c.block_size > 1024) continue;
    const std::string name = unique_name("fill threshold");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), 1024, c.block_size), XQueueResult::Ok);
    TestQueue client;
    ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
    const std::uint32_t payload = c.block_size - kBlockHeaderBytes;
    // The longest message under the threshold, and the shortest at it.
    for (const std::uint32_t length :
         {(c.threshold - 1) * payload, (c.threshold - 1) * payload + 1}) {
      const bool outside = server.region().blocks_needed(length) >= c.threshold;
      g_first_store_point = 0;
      xqueue_testing::set_store_hook(&note_first_store_point);
      const auto data = pattern(length, c.block_size);
      ASSERT_EQ(client.send(data.data(), length, 100), XQueueResult::Ok) << length;
      xqueue_testing::set_store_hook(nullptr);
      EXPECT_EQ(g_first_store_point.load(),
                static_cast<int>(outside ? StorePoint::kPayloadCopied
                                         : StorePoint::kTakenOffFreeList))
          << length << " bytes";
      std::vector<unsigned char> buffer(length);
      std::uint32_t got = length, sequence = 0;
      ASSERT_EQ(server.receive(buffer.data(), &got, &sequence, nullptr, kWait),
                XQueueResult::Ok);
      EXPECT_TRUE(buffer == data);
    }
  }
  xqueue_testing::set_fill_outside_blocks(5);
}

// ---------------------------------------------------------------------------
// Batched release: a receiver keeps the blocks of messages it delivered and
// returns them under one hold of the write mutex (docs/queue-protocol.md).

// Sends `count` messages of `length` bytes through `client`.
void send_many(XQueue& client, std::uint32_t count, std::uint32_t length) {
  const auto data = pattern(length, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(client.send(data.data(), length, 100), XQueueResult::Ok) << i;
  }
}

TEST(XQueueBatchedRelease, WhenTheKeptBlocksGoBack) {
  struct Case {
    const char* what;
    std::uint32_t capacity;  // of 128-byte blocks: free-blocks mark capacity / 8
    std::uint32_t first_length;  // one message sent and received first, if not 0
    std::uint32_t count;
    std::uint32_t length;
    // delivered_unreleased() after each receive, in order, then how the
    // rest are returned: 0 by the receives alone, 1 wait_for_message,
    // 2 close, 3 turning batched release off. (A receive keeps a message
    // only with another queued behind it, so wait_for_message and an empty
    // queue meet kept ones only after a race or a repair.)
    std::vector<std::uint32_t> kept;
    int then;
  };
  const Case cases[] = {
      // Two blocks each; the last one has nothing behind it: all go back.
      {"kept while messages are queued behind", 64, 0, 3, 184, {1, 2, 0}, 0},
      // One block each, mark 32: the sixteenth receive returns sixteen.
      {"at most sixteen messages", 256, 0, 20, 50,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 0}, 0},
      // Three blocks each, mark 8: the third would make nine.
      {"fewer blocks than the mark", 64, 0, 5, 300, {1, 2, 0, 1, 0}, 0},
      // 29 messages of two blocks leave 6 free, under the mark 8: a writer
      // may be waiting, so the first goes at once; then 8 are free.
      {"the free count under the mark", 64, 0, 29, 184, {0, 1, 2, 3, 0}, 0},
      // After a message of 100 blocks, 96 free is short of what its writer
      // needed: a writer of such a message may be waiting. So is 98; at 100
      // the third is kept.
      {"the free count short of the longest message", 256, 10400, 80, 184, {0, 0, 1}, 3},
      {"returned on close", 64, 0, 3, 184, {1, 2}, 2},
      {"returned when batched release is turned off", 64, 0, 3, 184, {1}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = unique_name("batched");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), c.capacity, 128), XQueueResult::Ok);
    server.set_batched_release(true);
    TestQueue client;
    ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
    std::vector<unsigned char> buffer(16384);
    std::uint32_t length = 0, sequence = 0;
    if (c.first_length != 0) {
      send_many(client, 1, c.first_length);
      length = static_cast<std::uint32_t>(buffer.size());
      ASSERT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
                XQueueResult::Ok);
      ASSERT_EQ(server.delivered_unreleased(), 0u);
    }
    const std::uint32_t read_before = server.header()->messages_read;
    send_many(client, c.count, c.length);
    const QueueHeader& h = *client.header();
    const std::uint32_t blocks = server.region().blocks_needed(c.length);
    std::uint32_t received = 0;
    std::uint32_t released = 0;
    for (const std::uint32_t kept : c.kept) {
      length = static_cast<std::uint32_t>(buffer.size());
      ASSERT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
                XQueueResult::Ok);
      ++received;
      EXPECT_EQ(length, c.length);
      ASSERT_EQ(server.delivered_unreleased(), kept) << "after receive " << received;
      if (kept == 0) released = received;
      // What shows meanwhile: messages read counts the released ones, and
      // the kept blocks are neither free nor read.
      EXPECT_EQ(h.messages_read, read_before + released) << "after receive " << received;
      EXPECT_EQ(h.free_count, c.capacity - (c.count - released) * blocks)
          << "after receive " << received;
    }
    switch (c.then) {
      case 1:
        server.wait_for_message(0);  // the sends set the event: no wait
        break;
      case 2:
        server.close();
        break;
      case 3:
        server.set_batched_release(false);
        break;
      default:
        break;
    }
    EXPECT_EQ(h.messages_read, read_before + received);
    EXPECT_EQ(h.free_count, c.capacity - (c.count - received) * blocks);
    if (c.then != 2) {
      EXPECT_EQ(server.delivered_unreleased(), 0u);
    }
    if (received == c.count && c.then != 2) {
      EXPECT_TRUE(free_list_is_whole(server));
    }
  }
}

// The next receive after kept messages reads what lies behind them, also
// after a size query and a buffer that is too small.
TEST(XQueueBatchedRelease, NextReceiveStartsBehindTheKeptMessages) {
  const std::string name = unique_name("batched order");
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  server.set_batched_release(true);
  TestQueue client;
  ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
  for (std::uint32_t i = 1; i <= 4; ++i) {
    const auto data = pattern(100 * i, i);
    ASSERT_EQ(client.send(data.data(), 100 * i, 100), XQueueResult::Ok);
  }
  std::vector<unsigned char> buffer(1000);
  std::uint32_t length = 1000, sequence = 0;
  ASSERT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
            XQueueResult::Ok);
  EXPECT_EQ(sequence, 1u);
  ASSERT_EQ(server.delivered_unreleased(), 1u);
  // The size query answers for the second message.
  length = 0;
  ASSERT_EQ(server.receive(nullptr, &length, &sequence, nullptr, kWait), XQueueResult::Ok);
  EXPECT_EQ(length, 200u);
  EXPECT_EQ(sequence, 2u);
  // Too small: the whole length of the second, which stays queued.
  length = 50;
  ASSERT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
            XQueueResult::BufferTooSmall);
  EXPECT_EQ(length, 200u);
  EXPECT_EQ(server.delivered_unreleased(), 1u);
  for (std::uint32_t i = 2; i <= 4; ++i) {
    length = 1000;
    ASSERT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
              XQueueResult::Ok);
    EXPECT_EQ(sequence, i);
    const auto sent = pattern(100 * i, i);
    ASSERT_EQ(length, 100 * i);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer.begin())) << i;
  }
  EXPECT_EQ(server.delivered_unreleased(), 0u);
  length = 1000;
  EXPECT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
            XQueueResult::Empty);
  EXPECT_TRUE(free_list_is_whole(server));
  EXPECT_EQ(server.header()->messages_read, 4u);
}

// ---------------------------------------------------------------------------
// The wait for free blocks: a send waits up to timeout_ms on the monotonic
// clock for the blocks its message needs, on the free-blocks event when it
// exists, else by a poll of 1 ms sleeps.

double elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - start)
      .count();
}

// A peer of the same user that sets one of a queue's events in a loop, as
// fast as it can, from the moment it is made until it is destroyed.
class EventFlood {
 public:
  EventFlood(const std::string& prefix, const std::string& queue_name) {
    EXPECT_EQ(platform::open_event((prefix + full_name_of(queue_name)).c_str(), &event_),
              platform::Status::kOk);
    thread_ = std::thread([this] {
      // Relaxed: the flag only says when to stop; join orders the rest.
      while (!stop_.load(std::memory_order_relaxed)) {
        platform::set_event(event_);
        sets_.fetch_add(1, std::memory_order_relaxed);
      }
    });
    // Under way before the caller goes on.
    while (sets_.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
  }
  ~EventFlood() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }
  EventFlood(const EventFlood&) = delete;
  EventFlood& operator=(const EventFlood&) = delete;

 private:
  platform::EventHandle event_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sets_{0};
  std::thread thread_;
};

TEST(XQueuePoll, SendThatNeverFitsWaitsItsWholeLimit) {
  struct Case {
    const char* what;
    std::uint32_t length;
    std::uint32_t queued;  // bytes queued first, never read
    bool stale_signal;     // the free-blocks event set before the send
    bool flood;            // a thread sets the free-blocks event meanwhile
    bool plain_poll;       // the writer does not know the event
    std::uint32_t limit;   // the send's time-out, ms
  };
  const Case cases[] = {
      // 77 blocks of a 64-block queue: passes the length bound, never fits.
      {"larger than the whole queue", 8000, 0, false, false, false, 100},
      // One block, but all 64 are queued and nobody reads.
      {"queue full, nobody reads", 10, 6656, false, false, false, 100},
      {"queue full, nobody reads, the plain poll", 10, 6656, false, false, true, 100},
      // The writer waits on the free-blocks event, which is set already
      // (a release lifted the count when nobody waited): the wait may not
      // end early without its blocks.
      {"queue full, a stale free-blocks signal", 10, 6656, true, false, false, 100},
      // Every wait on the event is answered at once, none with blocks: the
      // send still waits its whole time-out, and no longer.
      {"queue full, the free-blocks event flooded", 10, 6656, false, true, false, 300},
      {"larger than the whole queue, the event flooded", 8000, 0, false, true, false, 300},
  };
  for (const Case& c : cases) {
    const std::string name = unique_name("poll length");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
    TestQueue client;
    ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
    if (c.queued != 0) {
      // Two messages of 32 blocks each fill the queue.
      const auto fill = pattern(c.queued / 2, 1);
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(client.send(fill.data(), c.queued / 2, 100), XQueueResult::Ok);
      }
      ASSERT_EQ(server.header()->free_count, 0u) << c.what;
    }
    if (c.stale_signal) {
      platform::EventHandle free_blocks;
      ASSERT_EQ(platform::open_event(("XQueue_FreeBlocks_" + full_name_of(name)).c_str(),
                                     &free_blocks),
                platform::Status::kOk);
      ASSERT_EQ(platform::set_event(free_blocks), platform::Status::kOk);
    }
    if (c.plain_poll) client.forget_free_blocks_event();
    std::unique_ptr<EventFlood> flood;
    if (c.flood) flood = std::make_unique<EventFlood>("XQueue_FreeBlocks_", name);
    const auto data = pattern(c.length, 2);
    const auto start = std::chrono::steady_clock::now();
    // On a thread, with a bound of the test's own: a wait that never gives
    // up fails here, ended by a server count of 0 (which every wait for
    // blocks looks at), instead of stalling the run until the watchdog.
    XQueueResult sent = XQueueResult::Ok;
    const bool returned = returns_within(
        c.limit + 5000, [&] { sent = client.send(data.data(), c.length, c.limit); },
        [&] {
          std::atomic_ref<std::uint32_t>(server.mutable_header().server_count).store(0);
        });
    const double waited = elapsed_ms_since(start);
    flood.reset();
    ASSERT_TRUE(returned) << c.what << ": the send never gave up";
    EXPECT_EQ(sent, XQueueResult::WaitFailed) << c.what;
    // The whole time-out on the monotonic clock, however often the event
    // was set; the upper bound catches a deadline that is moved on or a
    // wait without end, generously.
    EXPECT_GE(waited, c.limit) << c.what << ": the send gave up before its time-out";
    EXPECT_LT(waited, c.limit + 5000.0) << c.what << ": the send waited past its time-out";
    EXPECT_EQ(server.header()->messages_sent, c.queued != 0 ? 2u : 0u) << c.what;
  }
}

// Sends one message of `length` bytes with a limit of `limit` ms; exits with
// the send's result.
QVX_CHILD(send_one_waiting) {
  TestQueue q;
  if (q.open(args.at(0).c_str()) != XQueueResult::Ok) return 100;
  const auto length = static_cast<std::uint32_t>(std::stoul(args.at(1)));
  const auto limit = static_cast<std::uint32_t>(std::stoul(args.at(2)));
  if (args.size() > 3 && args.at(3) == "plain") q.forget_free_blocks_event();
  const auto data = pattern(length, 3);
  return to_int(q.send(data.data(), length, limit));
}

TEST(XQueuePoll, WaitingSendGoesOnWhenTheReaderFreesBlocks) {
  struct Case {
    const char* what;
    std::uint32_t queued_length;  // three such messages queued first
    std::uint32_t free_after;     // blocks they leave free
    std::uint32_t length;         // what the waiting writer sends
    bool plain_poll;              // the writer does not know the event
    bool flood;                   // a thread sets the free-blocks event meanwhile
    bool receiver_silent = false;  // the event exists, the receiver never sets it
  };
  const Case cases[] = {
      // Three messages of 20 blocks leave 4 free; the writer needs 20,
      // more than the free-blocks mark (64 / 8): it waits on the event,
      // which the release of 20 blocks sets as the count passes 8, 16, 24.
      {"20 blocks, on the free-blocks event", 1992, 4, 1992, false, false},
      // Three of 21 blocks leave 1; the writer needs 2, under the mark: it
      // waits on the free-blocks event, which the release of 21 blocks sets.
      {"2 blocks, on the free-blocks event", 2184, 1, 184, false, false},
      // A writer of a peer that does not know the event polls with sleeps.
      {"20 blocks, by the plain poll", 1992, 4, 1992, true, false},
      // The event set all the while: the writer still waits, and goes on
      // once the blocks are there.
      {"20 blocks, the event flooded", 1992, 4, 1992, false, true},
      {"2 blocks, the event flooded", 2184, 1, 184, false, true},
      // A receiver that does not know the event beside an event that
      // outlived ours: the writer's waits on it are cut short often enough
      // to find the blocks.
      {"20 blocks, the event never set", 1992, 4, 1992, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = unique_name("poll frees");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
    TestQueue observer;
    ASSERT_EQ(observer.open(name.c_str()), XQueueResult::Ok);
    const auto queued = pattern(c.queued_length, 4);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(observer.send(queued.data(), c.queued_length, 100), XQueueResult::Ok);
    }
    ASSERT_EQ(server.header()->free_count, c.free_after);

    std::unique_ptr<EventFlood> flood;
    if (c.flood) flood = std::make_unique<EventFlood>("XQueue_FreeBlocks_", name);
    platform::ChildHandle child;
    // A limit well past the wait for the child below: a send that stops
    // waiting only at its deadline fails the test.
    std::vector<std::string> child_args = {name, std::to_string(c.length), "60000"};
    if (c.plain_poll) child_args.push_back("plain");
    ASSERT_EQ(spawn_child("send_one_waiting", child_args, &child), platform::Status::kOk);
    // The writer holds the writer turn for the whole of its poll: once the
    // turn is taken, it is polling (the free count cannot satisfy it).
    ASSERT_TRUE(test_support::eventually([&] {
      if (observer.wait_writer_turn(0) != XQueueResult::Ok) return true;
      observer.signal_writers();
      return false;
    })) << "the writer never took the turn";
    // Part-way through the poll: the writer has been waiting, nothing came.
    platform::sleep_ms(200);
    EXPECT_EQ(server.header()->messages_sent, 3u);
    int early_code = -1;
    ASSERT_NE(platform::wait_process(child, 0, &early_code), platform::Status::kOk)
        << "the send ended (" << early_code << ") while its blocks were not there";

    std::vector<unsigned char> buffer(4000);
    std::uint32_t length = 4000, sequence = 0;
    if (c.receiver_silent) server.forget_free_blocks_event();
    ASSERT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
              XQueueResult::Ok);
    EXPECT_EQ(wait_child(child, 20000), to_int(XQueueResult::Ok))
        << "the waiting send did not go on when the reader freed blocks";
    flood.reset();
    EXPECT_EQ(server.header()->messages_sent, 4u);
    for (std::uint32_t expected = 2; expected <= 4; ++expected) {
      length = 4000;
      ASSERT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
                XQueueResult::Ok);
      EXPECT_EQ(sequence, expected);
    }
    const auto sent = pattern(c.length, 3);
    EXPECT_EQ(length, c.length);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer.begin()));
    EXPECT_TRUE(free_list_is_whole(server));
  }
}

// The receiver sets the free-blocks event whenever a release lifts the free
// count past a multiple of capacity / 8 or to the whole queue, and at no
// other release: a writer of any need then wakes at a level at or above its
// need, at most once per level on the way.
TEST(XQueuePoll, TheReceiverSetsTheFreeBlocksEventAtEachLevelItPasses) {
  struct Case {
    const char* what;
    std::uint32_t capacity;
    std::vector<std::uint32_t> set_after;  // the receives (1, 2, ...) that set it
  };
  const Case cases[] = {
      // Levels 8, 16 ... 64; the last is the whole queue as well.
      {"64 blocks", 64, {8, 16, 24, 32, 40, 48, 56, 64}},
      // Levels 8 ... 64, then the whole queue at 70.
      {"70 blocks", 70, {8, 16, 24, 32, 40, 48, 56, 64, 70}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = unique_name("levels");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), c.capacity, 128), XQueueResult::Ok);
    TestQueue client;
    ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
    platform::EventHandle free_blocks;
    ASSERT_EQ(platform::open_event(("XQueue_FreeBlocks_" + full_name_of(name)).c_str(),
                                   &free_blocks),
              platform::Status::kOk);
    // A message of one block each, until the queue is full.
    for (std::uint32_t i = 0; i < c.capacity; ++i) {
      ASSERT_EQ(client.send_text("one", 100), XQueueResult::Ok) << i;
    }
    ASSERT_EQ(server.header()->free_count, 0u);
    platform::wait_event(free_blocks, 0);
    std::vector<std::uint32_t> set_after;
    std::vector<unsigned char> buffer(16);
    for (std::uint32_t k = 1; k <= c.capacity; ++k) {
      std::uint32_t length = 16, sequence = 0;
      ASSERT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
                XQueueResult::Ok);
      if (platform::wait_event(free_blocks, 0) == platform::WaitResult::kSignalled) {
        set_after.push_back(k);
      }
    }
    EXPECT_EQ(set_after, c.set_after);
  }
}

// ---------------------------------------------------------------------------
// The server's wait: it ends with a message queued, or at its time-out;
// a set of the server-notify event with nothing queued does not end it.

// The write mutex and the writer turn, held by another endpoint: a bounded
// wait for either gives up at its deadline, not before, and not long after.
TEST(XQueueWaits, BoundedWaitsForTheMutexAndTheTurnEndAtTheirDeadline) {
  struct Case {
    const char* what;
    XQueueResult (*hold)(TestQueue&);
    XQueueResult (*wait)(TestQueue&, std::uint32_t);
    XQueueResult (*let_go)(TestQueue&);
  };
  const Case cases[] = {
      {"lock", [](TestQueue& q) { return q.lock(0); },
       [](TestQueue& q, std::uint32_t ms) { return q.lock(ms); },
       [](TestQueue& q) { return q.unlock(); }},
      {"wait_writer_turn", [](TestQueue& q) { return q.wait_writer_turn(0); },
       [](TestQueue& q, std::uint32_t ms) { return q.wait_writer_turn(ms); },
       [](TestQueue& q) { return q.signal_writers(); }},
  };
  for (const Case& c : cases) {
    for (const std::uint32_t limit : {1u, 300u}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(limit) + " ms");
      const std::string name = unique_name("bounded");
      TestQueue server;
      ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
      TestQueue waiter;
      ASSERT_EQ(waiter.open(name.c_str()), XQueueResult::Ok);
      ASSERT_EQ(c.hold(server), XQueueResult::Ok);
      XQueueResult result = XQueueResult::Ok;
      double took = 0;
      const bool returned = returns_within(
          10000,
          [&] {
            const auto start = std::chrono::steady_clock::now();
            result = c.wait(waiter, limit);
            took = elapsed_ms_since(start);
            if (result == XQueueResult::Ok) c.let_go(waiter);
          },
          [&] { c.let_go(server); });
      ASSERT_TRUE(returned) << "the wait had not returned after 10 s";
      EXPECT_EQ(result, XQueueResult::WaitFailed);
      EXPECT_GE(took, limit) << "the wait gave up before its time-out";
      EXPECT_LT(took, limit + 5000.0) << "the wait went on past its time-out";
      EXPECT_EQ(c.let_go(server), XQueueResult::Ok);
    }
  }
}

TEST(XQueueWaits, WaitForMessageEndsOnlyWithAMessage) {
  struct Case {
    const char* what;
    bool stale_signal;  // the event set before the wait, nothing queued
    bool flood;         // a thread sets the event all the while
    bool send;          // a writer sends a message part-way
  };
  const Case cases[] = {
      {"a stale set, nothing sent", true, false, false},
      {"flooded, nothing sent", false, true, false},
      {"a stale set, then a message", true, false, true},
      {"flooded, then a message", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = unique_name("notify");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
    TestQueue client;
    ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
    if (c.stale_signal) {
      platform::EventHandle notify;
      ASSERT_EQ(platform::open_event(("XQueue_ServerNotify_" + full_name_of(name)).c_str(),
                                     &notify),
                platform::Status::kOk);
      ASSERT_EQ(platform::set_event(notify), platform::Status::kOk);
    }
    std::unique_ptr<EventFlood> flood;
    if (c.flood) flood = std::make_unique<EventFlood>("XQueue_ServerNotify_", name);
    std::atomic<bool> sent{false};
    std::thread writer;
    if (c.send) {
      writer = std::thread([&] {
        platform::sleep_ms(300);
        sent.store(true);
        EXPECT_EQ(client.send_text("late", 1000), XQueueResult::Ok);
      });
    }
    const std::uint32_t limit = c.send ? 20000 : 300;
    const auto start = std::chrono::steady_clock::now();
    const XQueueResult waited = server.wait_for_message(limit);
    const double took = elapsed_ms_since(start);
    const bool was_sent = sent.load();
    if (writer.joinable()) writer.join();
    flood.reset();
    if (c.send) {
      EXPECT_EQ(waited, XQueueResult::Ok);
      EXPECT_TRUE(was_sent) << "the wait ended after " << took
                            << " ms, before any message was sent";
      EXPECT_LT(took, 10000.0) << "the wait did not end when the message came";
    } else {
      EXPECT_EQ(waited, XQueueResult::WaitFailed);
      EXPECT_GE(took, limit) << "the wait ended before its time-out with nothing queued";
      EXPECT_LT(took, limit + 5000.0) << "the wait went on past its time-out";
    }
  }
}

// ---------------------------------------------------------------------------
// Damaged regions: every kind of damage gives ObjectError and nothing
// crashes (run under the sanitizers on linux-asan).

TEST(XQueueDamage, DamagedRegionsAreReported) {
  struct Case {
    const char* what;
    void (*damage)(TestQueue&);
    bool on_receive;  // else on send
  };
  const Case cases[] = {
      // Every index field at the capacity, the first index past the last
      // block, as well as far out: a range check that lets the capacity
      // through would address the block after the region.
      {"message head out of range",
       [](TestQueue& q) { q.mutable_header().message_head = 5000; }, true},
      {"message head at the capacity",
       [](TestQueue& q) { q.mutable_header().message_head = 64; }, true},
      {"next at the capacity inside a message",
       [](TestQueue& q) {
         q.region().block(q.mutable_header().message_head)->next = 64;
       }, true},
      {"free tail at the capacity, met by the release",
       [](TestQueue& q) { q.mutable_header().free_tail = 64; }, true},
      {"free head at the capacity",
       [](TestQueue& q) { q.mutable_header().free_head = 64; }, false},
      {"free list next at the capacity",
       [](TestQueue& q) {
         q.region().block(q.mutable_header().free_head)->next = 64;
       }, false},
      {"message tail at the capacity",
       [](TestQueue& q) { q.mutable_header().message_tail = 64; }, false},
      {"negative message head",
       [](TestQueue& q) { q.mutable_header().message_head = -9; }, true},
      {"head block carries another index",
       [](TestQueue& q) {
         q.region().block(q.mutable_header().message_head)->index = 3;
       }, true},
      {"length word beyond the payload",
       [](TestQueue& q) {
         q.region().block(q.mutable_header().message_head)->length_word =
             kContinuationBit | 0x7FFFFFFF;
       }, true},
      {"next out of range inside a message",
       [](TestQueue& q) {
         q.region().block(q.mutable_header().message_head)->next = 1 << 30;
       }, true},
      {"message that continues into nothing",
       [](TestQueue& q) {
         q.region().block(q.mutable_header().message_head)->next = kNoBlock;
       }, true},
      {"message that loops on itself",
       [](TestQueue& q) {
         QueueHeader& h = q.mutable_header();
         QueueBlock* b = q.region().block(h.message_head);
         QueueBlock* second = q.region().block(b->next);
         second->length_word |= kContinuationBit;
         second->next = h.message_head;
       }, true},
      {"free head out of range",
       [](TestQueue& q) { q.mutable_header().free_head = 65; }, false},
      {"free head block carries another index",
       [](TestQueue& q) {
         q.region().block(q.mutable_header().free_head)->index = 0x7FFFFFFF;
       }, false},
      {"free list next out of range",
       [](TestQueue& q) {
         q.region().block(q.mutable_header().free_head)->next = 99999;
       }, false},
      {"message tail out of range",
       [](TestQueue& q) { q.mutable_header().message_tail = 777; }, false},
  };
  for (const Case& c : cases) {
    const std::string name = unique_name("damage");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
    TestQueue client;
    ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
    const auto data = pattern(300, 1);
    ASSERT_EQ(client.send(data.data(), 300, 100), XQueueResult::Ok);
    c.damage(server);
    if (c.on_receive) {
      // Larger than the whole region, so that a cycle cannot end as a
      // full buffer.
      std::vector<unsigned char> buffer(10000);
      std::uint32_t length = 10000, sequence = 0;
      EXPECT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
                XQueueResult::ObjectError)
          << c.what;
      EXPECT_EQ(length, 0u) << c.what;
    } else {
      EXPECT_EQ(client.send(data.data(), 300, 100), XQueueResult::ObjectError)
          << c.what;
    }
  }
}

// The last block, capacity - 1, is a block like any other: each index field
// holds it in turn and every operation goes through.
TEST(XQueueDamage, IndicesAtTheLastBlockAreAccepted) {
  const std::string name = unique_name("last block");
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  TestQueue client;
  ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
  QueueHeader& h = server.mutable_header();
  const std::int32_t last = 63;
  ASSERT_EQ(h.free_tail, last);

  // 63 blocks (0 ... 62): block 62's next on the free list was the last.
  EXPECT_EQ(server.region().block(62)->next, last);
  const auto big = pattern(63 * 104, 1);
  ASSERT_EQ(client.send(big.data(), 63 * 104, 100), XQueueResult::Ok);
  EXPECT_EQ(h.free_head, last);
  EXPECT_EQ(h.free_tail, last);

  // The last block taken from the free head, linked as the message tail
  // and as the next of the big message's last block.
  ASSERT_EQ(client.send_text("last", 100), XQueueResult::Ok);
  EXPECT_EQ(h.message_tail, last);
  EXPECT_EQ(server.region().block(62)->next, last);
  EXPECT_EQ(h.free_head, kNoBlock);

  std::vector<unsigned char> buffer(8000);
  std::uint32_t length = 8000, sequence = 0;
  ASSERT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
            XQueueResult::Ok);
  EXPECT_EQ(length, 63u * 104u);
  EXPECT_EQ(h.message_head, last);
  length = 8000;
  ASSERT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
            XQueueResult::Ok);
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), "last");
  EXPECT_EQ(h.free_tail, last);
  EXPECT_EQ(h.free_count, 64u);
}

// A link of the free list that leads out of the region, met by the walk of
// a store after it has stamped the block before it: reported, not
// followed, and the free list left as the store found it (its count, every
// length word 0 [I3]), both by the store under the mutex and by the one
// that filled its blocks before it.
QueueBlock* g_chain_head = nullptr;
void damage_chain_at_detach(StorePoint point) {
  if (point == StorePoint::kTakenOffFreeList && g_chain_head != nullptr) {
    g_chain_head->next = 64;  // the first index past the last block
    g_chain_head = nullptr;
  }
}

TEST(XQueueDamage, DamagedLinkOfTheFreeListIsNotFollowed) {
  for (const std::uint32_t length : {300u, 600u}) {  // 3 blocks; 6, filled in place
    SCOPED_TRACE(std::to_string(length) + " bytes");
    const std::string name = unique_name("damaged free link");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
    QueueBlock* head = server.region().block(server.mutable_header().free_head);
    const std::int32_t link = head->next;
    g_chain_head = head;
    xqueue_testing::set_store_hook(&damage_chain_at_detach);
    const auto data = pattern(length, 4);
    EXPECT_EQ(server.send(data.data(), length, 100), XQueueResult::ObjectError);
    xqueue_testing::set_store_hook(nullptr);
    EXPECT_EQ(server.header()->message_block_count, 0u);
    EXPECT_EQ(server.header()->messages_sent, 0u);
    head->next = link;  // mended, the region is as it was laid out
    EXPECT_TRUE(free_list_is_whole(server));
  }
}

TEST(XQueueDamage, DamagedSizeQueryIsReported) {
  const std::string name = unique_name("damaged size");
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  const auto data = pattern(300, 1);
  ASSERT_EQ(server.send(data.data(), 300, 100), XQueueResult::Ok);
  QueueBlock* head = server.region().block(server.mutable_header().message_head);
  head->next = head->index;  // a cycle
  std::uint32_t length = 0, sequence = 0;
  EXPECT_EQ(server.receive(nullptr, &length, &sequence, nullptr, kWait),
            XQueueResult::ObjectError);
}

// A store that cannot link its message (the message tail is damaged) gives
// its blocks back to the free list, each with length word 0 [I3], both the
// store under the mutex and the one that filled its blocks before it. With
// the tail mended, the region is whole again.
TEST(XQueueDamage, FailedStoreGivesItsBlocksBackClean) {
  for (const std::uint32_t length : {300u, 600u}) {
    SCOPED_TRACE(std::to_string(length) + " bytes");
    const std::string name = unique_name("given back");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
    QueueHeader& h = server.mutable_header();
    h.message_tail = 64;
    const auto data = pattern(length, 2);
    EXPECT_EQ(server.send(data.data(), length, 100), XQueueResult::ObjectError);
    h.message_tail = kNoBlock;
    const RegionCheck check = check_region(server.header(), server.region().geometry());
    std::string problems;
    for (const std::string& p : check.problems) problems += p + "; ";
    EXPECT_TRUE(check.whole()) << "after the failed store: " << problems << check.unlisted
                               << " blocks on neither list";
    EXPECT_EQ(h.messages_sent, 0u);
    EXPECT_EQ(h.next_sequence, 1u);
  }
}

// One verdict on a damaged chain (docs/queue-protocol.md, "Damage"): the
// size query, the copy into a buffer larger or smaller than the message, the
// region check and the repair all walk the head message with MessageCursor,
// so none of them may take for sound a chain that another refuses. The head
// message is 300 bytes in blocks 0, 1, 2; a second message follows in 3.
TEST(XQueueDamage, EveryReaderOfADamagedChainAgrees) {
  struct Case {
    const char* what;
    void (*damage)(TestQueue&);
    const char* named;  // in the region check's problems
  };
  const Case cases[] = {
      // Sized 300 bytes with Ok once, while the copy refused it.
      {"the last block goes on into nothing",
       [](TestQueue& q) {
         QueueBlock* b = q.region().block(2);
         b->length_word |= kContinuationBit;
         b->next = kNoBlock;
         q.mutable_header().message_tail = 2;
         q.mutable_header().message_block_count = 3;
       },
       "goes on past the tail"},
      {"a block of no bytes",
       [](TestQueue& q) { q.region().block(1)->length_word = kContinuationBit; },
       "block 1 holds 0 bytes"},
      {"a block of another sequence inside the message",
       [](TestQueue& q) { q.region().block(2)->sequence = 77; },
       "carries sequence 77"},
      // Past the end of the small buffer: the copy stops early, the walk
      // does not.
      {"the last block's length beyond the payload",
       [](TestQueue& q) { q.region().block(2)->length_word = 105; },
       "block 2 holds 105 bytes"},
      {"the last block carries another index",
       [](TestQueue& q) { q.region().block(2)->index = 40; },
       "block 2 carries index 40"},
      {"a link out of range",
       [](TestQueue& q) { q.region().block(1)->next = 64; },
       "index 64 out of range"},
      {"the message runs on into the next one",
       [](TestQueue& q) { q.region().block(2)->length_word |= kContinuationBit; },
       "inside message 1"},
      {"a cycle",
       [](TestQueue& q) {
         q.region().block(2)->length_word |= kContinuationBit;
         q.region().block(2)->next = 0;
       },
       "reached twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = unique_name("one verdict");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
    const auto data = pattern(300, 1);
    ASSERT_EQ(server.send(data.data(), 300, 100), XQueueResult::Ok);
    ASSERT_EQ(server.send_text("second", 100), XQueueResult::Ok);
    c.damage(server);
    const QueueHeader& h = *server.header();
    const std::uint32_t queued = h.message_block_count;

    std::uint32_t length = 1, sequence = 0;
    EXPECT_EQ(server.receive(nullptr, &length, &sequence, nullptr, kWait),
              XQueueResult::ObjectError)
        << "the size query took the chain for sound, " << length << " bytes";
    EXPECT_EQ(length, 0u);
    for (const std::uint32_t size : {100u, 10000u}) {
      std::vector<unsigned char> buffer(size);
      length = size;
      EXPECT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
                XQueueResult::ObjectError)
          << "a receive into " << size << " bytes took the chain for sound";
      EXPECT_EQ(length, 0u) << size;
    }
    // Refused, not released: still queued.
    EXPECT_EQ(h.message_block_count, queued);
    EXPECT_EQ(h.messages_read, 0u);

    const RegionCheck check = check_region(server.header(), server.region().geometry());
    EXPECT_FALSE(check.sound()) << "the region check found the chain sound";
    EXPECT_TRUE(std::any_of(check.problems.begin(), check.problems.end(),
                            [&](const std::string& p) {
                              return p.find(c.named) != std::string::npos;
                            }))
        << "the region check does not say \"" << c.named << "\"";

    // The repair drops the damaged message and what follows it, and the
    // queue is whole and empty.
    platform::ChildHandle child;
    ASSERT_EQ(spawn_child("lock_and_exit", {name}, &child), platform::Status::kOk);
    ASSERT_EQ(wait_child(child), 0);
    EXPECT_EQ(server.lock(kWait), XQueueResult::WaitFailed);  // repaired
    EXPECT_TRUE(free_list_is_whole(server)) << "the repair kept the damaged message";
    length = 100;
    std::vector<unsigned char> buffer(100);
    EXPECT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
              XQueueResult::Empty);
  }
}

// ---------------------------------------------------------------------------
// Several writer processes, one reader

constexpr std::uint32_t kWriterMagic = 0x51565857;

struct MessageStamp {
  std::uint32_t magic;
  std::uint32_t writer;
  std::uint32_t number;
  std::uint32_t length;
};

std::vector<unsigned char> writer_message(std::uint32_t writer,
                                          std::uint32_t number) {
  const std::uint32_t length = 16 + (number * 37 + writer * 11) % 1500;
  std::vector<unsigned char> bytes = pattern(length, writer * 100000 + number);
  const MessageStamp stamp{kWriterMagic, writer, number, length};
  std::memcpy(bytes.data(), &stamp, sizeof stamp);
  return bytes;
}

QVX_CHILD(writer) {
  TestQueue q;
  if (q.open(args.at(0).c_str()) != XQueueResult::Ok) return 2;
  const auto writer = static_cast<std::uint32_t>(std::stoul(args.at(1)));
  const auto count = static_cast<std::uint32_t>(std::stoul(args.at(2)));
  for (std::uint32_t n = 0; n < count; ++n) {
    const auto bytes = writer_message(writer, n);
    XQueueResult r;
    // The reader drains; a full queue only means trying again.
    do {
      r = q.send(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 100);
    } while (r == XQueueResult::WaitFailed);
    if (r != XQueueResult::Ok) return 10 + to_int(r);
  }
  return 0;
}

// Checks one received message against what its writer sent; returns the
// writer, or -1 when the message is not intact.
int check_writer_message(const std::vector<unsigned char>& buffer,
                         std::uint32_t length, std::vector<std::uint32_t>& next) {
  if (length < sizeof(MessageStamp)) return -1;
  MessageStamp stamp;
  std::memcpy(&stamp, buffer.data(), sizeof stamp);
  if (stamp.magic != kWriterMagic || stamp.writer >= next.size() ||
      stamp.length != length) {
    return -1;
  }
  if (stamp.number != next[stamp.writer]) return -1;  // lost or reordered
  const auto expected = writer_message(stamp.writer, stamp.number);
  if (!std::equal(expected.begin(), expected.end(), buffer.begin())) return -1;
  ++next[stamp.writer];
  return static_cast<int>(stamp.writer);
}

TEST(XQueueProcesses, SeveralWritersOneReader) {
  const std::string name = unique_name("many writers");
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 128, 128), XQueueResult::Ok);
  constexpr std::uint32_t kWriters = 4;
  constexpr std::uint32_t kEach = 400;
  std::vector<platform::ChildHandle> children(kWriters);
  for (std::uint32_t w = 0; w < kWriters; ++w) {
    ASSERT_EQ(spawn_child("writer", {name, std::to_string(w), std::to_string(kEach)},
                          &children[w]),
              platform::Status::kOk);
  }
  std::vector<std::uint32_t> next(kWriters, 0);
  std::vector<unsigned char> buffer(4096);
  std::uint32_t received = 0;
  std::uint32_t last_sequence = 0;
  const std::uint64_t deadline = platform::monotonic_ms() + 90000;
  while (received < kWriters * kEach && platform::monotonic_ms() < deadline) {
    server.wait_for_message(50);
    for (;;) {
      std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
      std::uint32_t sequence = 0;
      const XQueueResult r =
          server.receive(buffer.data(), &length, &sequence, nullptr, kWait);
      if (r == XQueueResult::Empty) break;
      ASSERT_EQ(r, XQueueResult::Ok);
      ASSERT_GE(check_writer_message(buffer, length, next), 0)
          << "message " << received << " is not intact or out of order";
      EXPECT_EQ(sequence, last_sequence + 1);
      last_sequence = sequence;
      ++received;
    }
  }
  for (auto& child : children) EXPECT_EQ(wait_child(child), 0);
  EXPECT_EQ(received, kWriters * kEach);
  EXPECT_TRUE(free_list_is_whole(server));
  EXPECT_EQ(server.header()->messages_sent, kWriters * kEach);
  EXPECT_EQ(server.header()->messages_read, kWriters * kEach);
}

// args: queue name, ready event, index. Sends its index once, after
// telling the test that it is about to.
QVX_CHILD(send_in_line) {
  TestQueue q;
  if (q.open(args.at(0).c_str()) != XQueueResult::Ok) return 2;
  platform::EventHandle ready;
  if (platform::open_event(args.at(1).c_str(), &ready) != platform::Status::kOk) return 3;
  const std::uint32_t index = static_cast<std::uint32_t>(std::stoul(args.at(2)));
  platform::set_event(ready);
  const XQueueResult r = q.send(&index, sizeof index, kWait);
  return r == XQueueResult::Ok ? 0 : 10 + to_int(r);
}

// Writers that wait for the turn get it in the order they came, whatever
// their process: one writer holds the turn while five others join the
// line, one at a time, each well after the one before; their messages then
// arrive in that order. A turn handed to the latest comer, or to whoever
// tries at the right moment, mixes them up.
TEST(XQueueProcesses, WritersWaitingForTheTurnSendInTheOrderTheyCame) {
  const std::string name = unique_name("writers in line");
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  TestQueue holder;
  ASSERT_EQ(holder.open(name.c_str()), XQueueResult::Ok);
  ASSERT_EQ(holder.wait_writer_turn(kWait), XQueueResult::Ok);
  constexpr std::uint32_t kWriters = 5;
  std::vector<platform::ChildHandle> children(kWriters);
  for (std::uint32_t w = 0; w < kWriters; ++w) {
    const std::string ready_name = unique_name("in line");
    platform::EventHandle ready;
    bool existed = true;
    ASSERT_EQ(platform::create_event(ready_name.c_str(), false, &ready, &existed),
              platform::Status::kOk);
    ASSERT_EQ(spawn_child("send_in_line", {name, ready_name, std::to_string(w)}, &children[w]),
              platform::Status::kOk);
    ASSERT_EQ(platform::wait_event(ready, 30000), platform::WaitResult::kSignalled);
    platform::sleep_ms(150);  // waiting for the turn by now
  }
  // Nothing was sent while the turn was held.
  std::uint32_t length = 0;
  std::uint32_t sequence = 0;
  EXPECT_EQ(server.receive(nullptr, &length, &sequence, nullptr, kWait), XQueueResult::Empty);
  ASSERT_EQ(holder.signal_writers(), XQueueResult::Ok);
  for (auto& child : children) EXPECT_EQ(wait_child(child), 0);
  std::vector<std::uint32_t> order;
  for (;;) {
    std::uint32_t index = 0;
    length = sizeof index;
    if (server.receive(&index, &length, &sequence, nullptr, kWait) != XQueueResult::Ok) break;
    order.push_back(index);
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

// ---------------------------------------------------------------------------
// Writers and the reader on threads of one process: the orderings of the
// region are the only thing between them, so these are the tests that the
// ThreadSanitizer build (linux-tsan) runs.

// What the store hook of the thread tests does and counts. Every writer
// thread holds a writer for a moment after it linked its message, with the
// write mutex still held: a reader that looks meanwhile copies the message
// with nothing but the list head's release and acquire between the two.
// A writer thread that asks for it has its next store fail at the link
// (the message tail looks damaged for that moment, under the mutex), so
// that the store gives its blocks back, and the tail is mended at once.
QueueHeader* g_threads_header = nullptr;
std::atomic<std::uint32_t> g_fills{0};               // stores filled before the mutex
std::atomic<std::uint32_t> g_given_back{0};          // failed stores that gave back
std::atomic<std::uint32_t> g_given_back_filled{0};   // ... of them filled before the mutex
thread_local bool t_fail_next_store = false;
thread_local StorePoint t_last_point = StorePoint::kCounted;
thread_local bool t_store_filled = false;
thread_local std::int32_t t_saved_tail = kNoBlock;
thread_local bool t_tail_damaged = false;

void thread_test_hook(StorePoint point) {
  switch (point) {
    case StorePoint::kTakenOffFreeList:
      // Only a store that copied first reaches this after a copy.
      if (t_last_point == StorePoint::kPayloadCopied) {
        t_store_filled = true;
        g_fills.fetch_add(1, std::memory_order_relaxed);
      }
      break;
    case StorePoint::kLengthWritten:
      if (t_fail_next_store && !t_tail_damaged) {
        t_saved_tail = load(g_threads_header->message_tail);
        store(g_threads_header->message_tail,
              static_cast<std::int32_t>(load(g_threads_header->capacity)));
        t_tail_damaged = true;
      }
      break;
    case StorePoint::kLinked:
      t_store_filled = false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      break;
    case StorePoint::kGivenBack:
      if (t_tail_damaged) {
        store(g_threads_header->message_tail, t_saved_tail);
        t_tail_damaged = false;
      }
      g_given_back.fetch_add(1, std::memory_order_relaxed);
      if (t_store_filled) g_given_back_filled.fetch_add(1, std::memory_order_relaxed);
      t_store_filled = false;
      break;
    default:
      break;
  }
  t_last_point = point;
}

// The fill before the mutex and the give-back of a failed store are on
// these threads too: the writers' messages are 16 ... 1515 bytes, on both
// sides of the length from which a store fills before the mutex, and in
// the last case writer 0 has every fifth store fail after its blocks were
// taken, so that the blocks it gives back are what the next fills walk.
TEST(XQueueThreads, WritersAndReaderOnThreadsOfOneProcess) {
  xqueue_testing::set_store_hook(&thread_test_hook);
  struct Case {
    std::uint32_t writers;
    bool batched;    // batched release: the reader then reads the link
                     // behind its kept messages without the mutex
    bool give_back;
  };
  const Case cases[] = {{1, false, false}, {3, false, false}, {1, true, false},
                        {3, true, false},  {3, false, true},  {3, true, true}};
  for (const Case& c : cases) {
    const std::uint32_t writers = c.writers;
    const std::string what = std::to_string(writers) + " writers" +
                             (c.batched ? ", batched release" : "") +
                             (c.give_back ? ", stores failing" : "");
    const std::string name = unique_name("threads");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), 128, 128), XQueueResult::Ok);
    server.set_batched_release(c.batched);
    g_threads_header = &server.mutable_header();
    g_fills = 0;
    g_given_back = 0;
    g_given_back_filled = 0;
    constexpr std::uint32_t kEach = 1000;
    std::vector<TestQueue> clients(writers);
    for (TestQueue& client : clients) {
      ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
      client.use_mapping_of(server);
    }
    // A writer retries a full queue until the reader gives up, so that a
    // failing reader cannot leave it waiting for ever.
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> outcome(writers);
    std::atomic<std::uint32_t> failed_as_asked{0};
    std::vector<std::thread> threads;
    for (std::uint32_t w = 0; w < writers; ++w) {
      outcome[w] = -1;
      threads.emplace_back([&, w] {
        for (std::uint32_t n = 0; n < kEach; ++n) {
          const auto bytes = writer_message(w, n);
          const auto length = static_cast<std::uint32_t>(bytes.size());
          XQueueResult r;
          if (c.give_back && w == 0 && n % 5 == 4) {
            t_fail_next_store = true;
            do {
              r = clients[w].send(bytes.data(), length, 100);
            } while (r == XQueueResult::WaitFailed && !stop.load());
            t_fail_next_store = false;
            if (r == XQueueResult::ObjectError) failed_as_asked.fetch_add(1);
          }
          do {
            r = clients[w].send(bytes.data(), length, 100);
          } while (r == XQueueResult::WaitFailed && !stop.load());
          if (r != XQueueResult::Ok) {
            outcome[w] = to_int(r);
            return;
          }
        }
        outcome[w] = 0;
      });
    }
    std::vector<std::uint32_t> next(writers, 0);
    std::vector<unsigned char> buffer(4096);
    std::uint32_t received = 0;
    const std::uint64_t deadline = platform::monotonic_ms() + 60000;
    while (received < writers * kEach) {
      if (platform::monotonic_ms() > deadline) {
        ADD_FAILURE() << what << ": " << received << " messages received in 60 s";
        break;
      }
      std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
      std::uint32_t sequence = 0;
      const XQueueResult r =
          server.receive(buffer.data(), &length, &sequence, nullptr, kWait);
      if (r == XQueueResult::Empty) {
        // Polled rather than waited for: the server-notify event's own
        // atomics would order the reader after the writer and hide a
        // missing release on the list head.
        std::this_thread::yield();
        continue;
      }
      if (r != XQueueResult::Ok || check_writer_message(buffer, length, next) < 0) {
        ADD_FAILURE() << what << ": message " << received
                      << " is not intact or out of order (result " << to_int(r) << ")";
        break;
      }
      ++received;
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(received, writers * kEach) << what;
    for (std::uint32_t w = 0; w < writers; ++w) EXPECT_EQ(outcome[w], 0) << what << ", " << w;
    EXPECT_TRUE(free_list_is_whole(server)) << what;
    // The paths the case is there for were taken.
    EXPECT_GT(g_fills.load(), 0u) << what << ": no store filled its blocks before the mutex";
    if (c.give_back) {
      EXPECT_EQ(failed_as_asked.load(), kEach / 5) << what;
      EXPECT_EQ(g_given_back.load(), kEach / 5) << what;
      EXPECT_GT(g_given_back_filled.load(), 0u)
          << what << ": no store that filled before the mutex gave its blocks back";
    } else {
      EXPECT_EQ(g_given_back.load(), 0u) << what;
    }
  }
  xqueue_testing::set_store_hook(nullptr);
  g_threads_header = nullptr;
}

// ---------------------------------------------------------------------------
// Writers that die

StorePoint g_die_at_point = StorePoint::kTakenOffFreeList;
int g_die_at_call = 0;
int g_calls = 0;

void die_at_point(StorePoint point) {
  if (point == g_die_at_point && ++g_calls == g_die_at_call) std::_Exit(0);
}

// Sends `before` whole messages, then dies inside the next store at the
// given point (its n-th occurrence).
QVX_CHILD(die_in_store) {
  TestQueue q;
  if (q.open(args.at(0).c_str()) != XQueueResult::Ok) return 2;
  const int before = std::stoi(args.at(1));
  for (int n = 0; n < before; ++n) {
    const auto bytes = writer_message(0, static_cast<std::uint32_t>(n));
    if (q.send(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 1000) !=
        XQueueResult::Ok) {
      return 3;
    }
  }
  g_die_at_point = static_cast<StorePoint>(std::stoi(args.at(2)));
  g_die_at_call = std::stoi(args.at(3));
  xqueue_testing::set_store_hook(&die_at_point);
  const auto bytes = writer_message(0, static_cast<std::uint32_t>(before));
  q.send(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 1000);
  return 4;  // the hook should have ended the process
}

// Receives everything queued, checking each message; returns the count.
std::uint32_t drain_checked(TestQueue& server, std::vector<std::uint32_t>& next,
                            bool* intact) {
  std::vector<unsigned char> buffer(8192);
  std::uint32_t received = 0;
  for (int attempts = 0; attempts < 10000; ++attempts) {
    std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
    std::uint32_t sequence = 0;
    const XQueueResult r =
        server.receive(buffer.data(), &length, &sequence, nullptr, kWait);
    if (r == XQueueResult::Empty) break;
    if (r == XQueueResult::WaitFailed) continue;  // the repair's report
    if (r != XQueueResult::Ok || check_writer_message(buffer, length, next) < 0) {
      *intact = false;
      break;
    }
    ++received;
  }
  return received;
}

// The turn of a writer that died comes back to the next writer within about
// a second (docs/queue-protocol.md, "A dead turn holder"). A send waits for
// the turn without limit, so the tests take it with a bound first: a lost
// turn then fails here, by name, instead of hanging until the watchdog.
void expect_turn_comes_back(TestQueue& client, const std::string& what) {
  ASSERT_EQ(client.wait_writer_turn(10000), XQueueResult::Ok)
      << what << ": the dead writer's turn did not come back within 10 s";
  client.signal_writers();
}

TEST(XQueueCrash, WriterKilledAtFixedPointsInsideAStore) {
  struct Case {
    int before;      // whole messages sent before the one cut short
    StorePoint point;
    int call;        // which occurrence of the point
    bool delivered;  // the cut message was wholly stored
  };
  // After the first three the message is 16 + (3 * 37) % 1500 = 127 bytes:
  // two blocks, copied under the write mutex. The first message (16 bytes,
  // one block) cut short leaves an empty queue with a block on neither
  // list, which only the reader can recover, since nobody else comes to the
  // write mutex. After the first forty the message is 16 + (40 * 37) % 1500
  // = 1496 bytes: fifteen blocks, whose payload is copied into the head of
  // the free list before the mutex is taken (kPayloadCopied), then taken
  // off the free list (kTakenOffFreeList), stamped (kLengthWritten) and
  // linked (kLinked) under it.
  const Case cases[] = {
      {3, StorePoint::kTakenOffFreeList, 1, false},
      {3, StorePoint::kPayloadCopied, 1, false},
      {3, StorePoint::kLengthWritten, 1, false},
      {3, StorePoint::kTakenOffFreeList, 2, false},
      {3, StorePoint::kPayloadCopied, 2, false},
      {3, StorePoint::kLengthWritten, 2, false},
      {3, StorePoint::kLinked, 1, true},
      {3, StorePoint::kCounted, 1, true},
      {0, StorePoint::kTakenOffFreeList, 1, false},
      {0, StorePoint::kPayloadCopied, 1, false},
      {0, StorePoint::kLengthWritten, 1, false},
      {0, StorePoint::kLinked, 1, true},
      {0, StorePoint::kCounted, 1, true},
      {40, StorePoint::kPayloadCopied, 1, false},
      {40, StorePoint::kPayloadCopied, 8, false},
      {40, StorePoint::kPayloadCopied, 15, false},
      {40, StorePoint::kLengthWritten, 1, false},
      {40, StorePoint::kTakenOffFreeList, 1, false},
      {40, StorePoint::kTakenOffFreeList, 15, false},
      {40, StorePoint::kLengthWritten, 15, false},
      {40, StorePoint::kLinked, 1, true},
      {40, StorePoint::kCounted, 1, true},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.before) + " before, point " +
                             xqueue_testing::point_name(c.point) + "/" +
                             std::to_string(c.call);
    const std::string name = unique_name("crash");
    TestQueue server;
    // Room for the first messages without a reader.
    ASSERT_EQ(server.create(name.c_str(), c.before > 3 ? 1024 : 64, 128), XQueueResult::Ok);
    platform::ChildHandle child;
    ASSERT_EQ(spawn_child("die_in_store",
                          {name, std::to_string(c.before),
                           std::to_string(static_cast<int>(c.point)),
                           std::to_string(c.call)},
                          &child),
              platform::Status::kOk);
    ASSERT_EQ(wait_child(child), 0) << what;

    // The reader alone, with no sender after the dead one, delivers what
    // was stored and gets every other block back.
    const auto before = static_cast<std::uint32_t>(c.before);
    std::vector<std::uint32_t> next(1, 0);
    bool intact = true;
    const std::uint32_t received = drain_checked(server, next, &intact);
    EXPECT_TRUE(intact) << what;
    EXPECT_EQ(received, c.delivered ? before + 1 : before) << what;
    EXPECT_TRUE(free_list_is_whole(server)) << what;
    EXPECT_EQ(server.header()->next_sequence, c.delivered ? before + 2 : before + 1)
        << what;

    // The dead writer held the turn as well: sends go on.
    TestQueue client;
    ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
    expect_turn_comes_back(client, what);
    const auto bytes = writer_message(0, next[0]);
    EXPECT_EQ(client.send(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 1000),
              XQueueResult::Ok) << what;
    EXPECT_EQ(drain_checked(server, next, &intact), 1u) << what;
    EXPECT_TRUE(intact) << what;
  }
}

// A receiver with batched release: receives `receives` messages, then dies
// with the kept ones pending (point 0), or inside the release that the last
// receive makes, at the given ReceivePoint.
ReceivePoint g_receiver_dies_at = ReceivePoint::kCopied;

void receiver_dies(ReceivePoint point) {
  if (point == g_receiver_dies_at) std::_Exit(0);
}

QVX_CHILD(receive_and_die) {
  TestQueue q;
  if (q.open(args.at(0).c_str()) != XQueueResult::Ok) return 2;
  q.set_batched_release(true);
  const int receives = std::stoi(args.at(1));
  const int point = std::stoi(args.at(2));
  std::vector<unsigned char> buffer(4096);
  for (int n = 0; n < receives; ++n) {
    if (point != 0 && n + 1 == receives) {
      g_receiver_dies_at = static_cast<ReceivePoint>(point);
      xqueue_testing::set_receive_hook(&receiver_dies);
    }
    std::uint32_t length = static_cast<std::uint32_t>(buffer.size()), sequence = 0;
    if (q.receive(buffer.data(), &length, &sequence, nullptr, kWait) != XQueueResult::Ok ||
        sequence != static_cast<std::uint32_t>(n + 1)) {
      return 3;
    }
  }
  if (point != 0) return 4;  // the hook should have ended the process
  if (q.delivered_unreleased() != static_cast<std::uint32_t>(receives)) return 5;
  std::_Exit(0);  // dies with its batch kept
}

// A receiver that dies with delivered messages kept, or inside the release
// of a batch. Kept ones are still whole at the head of the message list:
// whoever receives next gets them again. Taken off the list, they are on
// neither list until the next holder of the write mutex (here the reader's
// look at an idle queue) gives them back. No block is lost either way, and
// messages read never counts what the dead receiver did not release.
TEST(XQueueCrash, ReceiverKilledWithABatchKept) {
  struct Case {
    const char* what;
    int receives;
    int point;  // a ReceivePoint, or 0: dies after its receives
    std::uint32_t queued_after;    // blocks on the message list
    std::uint32_t unlisted_after;  // blocks on neither list
  };
  // Five messages of two blocks in 128 blocks (free-blocks mark 16): the
  // first four receives keep theirs, the fifth has nothing behind it and
  // releases all five.
  const Case cases[] = {
      {"one kept", 1, 0, 10, 0},
      {"four kept", 4, 0, 10, 0},
      {"in the release of five, off the message list", 5,
       static_cast<int>(ReceivePoint::kReleasedOffList), 0, 10},
      {"in the release of five, on the free list", 5,
       static_cast<int>(ReceivePoint::kReleasedToFreeList), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = unique_name("receiver dies");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), 128, 128), XQueueResult::Ok);
    for (std::uint32_t n = 0; n < 5; ++n) {
      const auto bytes = pattern(184, n);
      ASSERT_EQ(server.send(bytes.data(), 184, 100), XQueueResult::Ok);
    }
    platform::ChildHandle child;
    ASSERT_EQ(spawn_child("receive_and_die",
                          {name, std::to_string(c.receives), std::to_string(c.point)}, &child),
              platform::Status::kOk);
    ASSERT_EQ(wait_child(child), 0) << "the receiver did not die where it should";

    const RegionCheck found = check_region(server.header(), server.region().geometry());
    EXPECT_TRUE(found.sound()) << (found.problems.empty() ? "" : found.problems.front());
    EXPECT_EQ(found.message_blocks, c.queued_after);
    EXPECT_EQ(found.unlisted, c.unlisted_after);
    EXPECT_EQ(found.free_blocks + found.message_blocks + found.unlisted, 128u);
    EXPECT_EQ(server.header()->messages_read, 0u);

    // The next receiver gets the kept ones again, then the rest, in order;
    // every block comes back.
    std::vector<unsigned char> buffer(4096);
    std::uint32_t delivered = 0;
    for (int attempts = 0; attempts < 100; ++attempts) {
      std::uint32_t length = static_cast<std::uint32_t>(buffer.size()), sequence = 0;
      const XQueueResult r = server.receive(buffer.data(), &length, &sequence, nullptr, kWait);
      if (r == XQueueResult::Empty) break;
      ASSERT_EQ(r, XQueueResult::Ok);
      ++delivered;
      EXPECT_EQ(sequence, delivered);
      const auto sent = pattern(184, delivered - 1);
      EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer.begin()));
    }
    EXPECT_EQ(delivered, c.queued_after / 2);
    EXPECT_TRUE(free_list_is_whole(server));
    EXPECT_EQ(server.header()->messages_read, delivered);
    // Sends go on (the first may be the one that repairs, and says so).
    const auto bytes = pattern(184, 5);
    XQueueResult sent = XQueueResult::WaitFailed;
    for (int attempt = 0; attempt < 3 && sent == XQueueResult::WaitFailed; ++attempt) {
      sent = server.send(bytes.data(), 184, 100);
    }
    EXPECT_EQ(sent, XQueueResult::Ok);
    std::uint32_t length = static_cast<std::uint32_t>(buffer.size()), sequence = 0;
    EXPECT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
              XQueueResult::Ok);
    EXPECT_EQ(sequence, 6u);
    EXPECT_TRUE(free_list_is_whole(server));
  }
}

// Sends message 40 of writer 0 (1496 bytes, fifteen blocks, copied before
// the write mutex is taken) and, after copying its args[1]-th block, says so
// through the event "<queue>_paused" and waits for "<queue>_go".
platform::EventHandle g_paused;
platform::EventHandle g_go;
int g_pause_at = 1;
int g_copies = 0;

void pause_once(StorePoint point) {
  if (point != StorePoint::kPayloadCopied || ++g_copies != g_pause_at) return;
  platform::set_event(g_paused);
  platform::wait_event(g_go, kWait);
}

QVX_CHILD(pause_in_fill) {
  TestQueue q;
  if (q.open(args.at(0).c_str()) != XQueueResult::Ok) return 2;
  if (platform::open_event((args.at(0) + "_paused").c_str(), &g_paused) !=
          platform::Status::kOk ||
      platform::open_event((args.at(0) + "_go").c_str(), &g_go) != platform::Status::kOk) {
    return 3;
  }
  g_pause_at = std::stoi(args.at(1));
  xqueue_testing::set_store_hook(&pause_once);
  const auto bytes = writer_message(0, 40);
  const XQueueResult r = q.send(bytes.data(), static_cast<std::uint32_t>(bytes.size()), kWait);
  return r == XQueueResult::Ok ? 0 : 10 + to_int(r);
}

// Sends and receives `length` bytes through the queue.
void pass_through(TestQueue& server, std::uint32_t length) {
  const auto data = pattern(length, length);
  ASSERT_EQ(server.send(data.data(), length, 100), XQueueResult::Ok);
  std::vector<unsigned char> buffer(4096);
  std::uint32_t got = static_cast<std::uint32_t>(buffer.size()), sequence = 0;
  ASSERT_EQ(server.receive(buffer.data(), &got, &sequence, nullptr, kWait),
            XQueueResult::Ok);
}

// Leaves the write mutex abandoned by a child and repairs as its next holder.
void repair_now(TestQueue& server) {
  platform::ChildHandle holder;
  ASSERT_EQ(spawn_child("lock_and_exit", {server.full_name() + 7}, &holder),
            platform::Status::kOk);
  ASSERT_EQ(wait_child(holder), 0);
  ASSERT_EQ(server.lock(kWait), XQueueResult::WaitFailed);  // repaired
}

// The free list, head first.
std::vector<std::int32_t> free_order(TestQueue& q) {
  std::vector<std::int32_t> order;
  for (std::int32_t i = q.header()->free_head;
       i != kNoBlock && order.size() < q.capacity(); i = q.region().block(i)->next) {
    order.push_back(i);
  }
  return order;
}

// A writer copies its message into the head of the free list without the
// mutex; meanwhile another party dies holding the mutex and the receiver's
// repair rebuilds the free list in index order, so the blocks the writer
// filled are no longer the ones at its head. The writer must notice and
// store the message again: it arrives whole, and no block goes missing.
// The repair either moves the free head, or keeps it and re-orders the
// blocks after it: then only the fingerprint of the whole walk tells.
TEST(XQueueCrash, RepairWhileAWriterFillsOutsideTheMutex) {
  struct Case {
    const char* what;
    void (*shape)(TestQueue&);  // the free list the writer fills
    int pause_at;               // the repair comes after this block's copy
  };
  // Three messages of three blocks through the queue: the free list starts
  // at block 9, and a repair starts it at block 0.
  const auto rotate = [](TestQueue& q) {
    for (int i = 0; i < 3; ++i) pass_through(q, 300);
  };
  const Case cases[] = {
      // The rest of the fill follows the rebuilt list.
      {"the repair moves the free head, the fill goes on", rotate, 1},
      {"the repair moves the free head, the fill done", rotate, 15},
      // A repair while a five-block message waits in blocks 1 ... 5 leaves
      // the free list 0, 6, 7, ...; once that message is read it goes
      // 0, 6, ..., 63, 1, ..., 5, and the next repair starts it 0, 1, 2.
      {"the repair keeps the free head and re-orders the blocks after it",
       [](TestQueue& q) {
         const auto one = pattern(50, 1);
         const auto five = pattern(500, 5);
         ASSERT_EQ(q.send(one.data(), 50, 100), XQueueResult::Ok);
         ASSERT_EQ(q.send(five.data(), 500, 100), XQueueResult::Ok);
         std::vector<unsigned char> buffer(1000);
         std::uint32_t length = 1000, sequence = 0;
         ASSERT_EQ(q.receive(buffer.data(), &length, &sequence, nullptr, kWait),
                   XQueueResult::Ok);
         repair_now(q);
         length = 1000;
         ASSERT_EQ(q.receive(buffer.data(), &length, &sequence, nullptr, kWait),
                   XQueueResult::Ok);
         ASSERT_EQ(length, 500u);
       },
       15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = unique_name("repair during fill");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
    c.shape(server);
    if (::testing::Test::HasFatalFailure()) return;
    const std::vector<std::int32_t> filled = free_order(server);
    platform::EventHandle paused, go;
    bool existed = false;
    ASSERT_EQ(platform::create_event((name + "_paused").c_str(), false, &paused, &existed),
              platform::Status::kOk);
    ASSERT_EQ(platform::create_event((name + "_go").c_str(), false, &go, &existed),
              platform::Status::kOk);

    platform::ChildHandle writer;
    ASSERT_EQ(spawn_child("pause_in_fill", {name, std::to_string(c.pause_at)}, &writer),
              platform::Status::kOk);
    ASSERT_EQ(platform::wait_event(paused, kWait), platform::WaitResult::kSignalled);
    repair_now(server);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(server.header()->free_head, 0);
    EXPECT_TRUE(free_list_is_whole(server));
    // The blocks the writer filled are not the first ones any more.
    const std::vector<std::int32_t> now = free_order(server);
    const std::vector<std::int32_t> copied(filled.begin(), filled.begin() + c.pause_at);
    ASSERT_GE(now.size(), copied.size());
    EXPECT_FALSE(std::equal(copied.begin(), copied.end(), now.begin()));
    ASSERT_EQ(platform::set_event(go), platform::Status::kOk);
    EXPECT_EQ(wait_child(writer), 0);

    std::vector<std::uint32_t> next(1, 40);
    bool intact = true;
    EXPECT_EQ(drain_checked(server, next, &intact), 1u);
    EXPECT_TRUE(intact) << "the message filled before the repair came out changed";
    EXPECT_TRUE(free_list_is_whole(server));
  }
}

// The receiver copies the head message without the write mutex. A repair in
// that moment can move the head: here a hostile peer pointed it past the
// first message and died holding the mutex, and the repair kept what the
// head now leads to. The receiver must then neither release nor deliver
// what it copied, and the message now at the head is the next one out.
TestQueue* g_repairer = nullptr;

void move_head_and_repair(xqueue_testing::ReceivePoint point) {
  if (point != xqueue_testing::ReceivePoint::kCopied || g_repairer == nullptr) return;
  TestQueue& q = *g_repairer;
  g_repairer = nullptr;
  QueueHeader& h = q.mutable_header();
  const std::int32_t second = q.region().block(2)->next;
  h.message_head = second;
  q.region().block(second)->prev = kNoBlock;
  repair_now(q);
}

TEST(XQueueCrash, RepairThatMovesTheHeadDuringTheCopy) {
  const std::string name = unique_name("head moved");
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  TestQueue repairer;
  ASSERT_EQ(repairer.open(name.c_str()), XQueueResult::Ok);
  const auto data = pattern(300, 1);  // blocks 0, 1, 2
  ASSERT_EQ(server.send(data.data(), 300, 100), XQueueResult::Ok);
  ASSERT_EQ(server.send_text("second", 100), XQueueResult::Ok);

  g_repairer = &repairer;
  xqueue_testing::set_receive_hook(&move_head_and_repair);
  std::vector<unsigned char> buffer(1000);
  std::uint32_t length = 1000, sequence = 0;
  const XQueueResult moved =
      server.receive(buffer.data(), &length, &sequence, nullptr, kWait);
  xqueue_testing::set_receive_hook(nullptr);
  ASSERT_EQ(g_repairer, nullptr) << "the receive hook never ran";
  EXPECT_EQ(moved, XQueueResult::ObjectError)
      << "a message the repair dropped between the copy and the release was delivered";
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(server.header()->messages_read, 0u);

  length = 1000;
  ASSERT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
            XQueueResult::Ok);
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), "second");
  EXPECT_EQ(sequence, 2u);
  EXPECT_TRUE(free_list_is_whole(server))
      << "the release took blocks that were no longer the head message's";
}

// States a writer can leave on an empty queue when it dies between two
// stores of its own, laid out by hand under a write mutex that a child left
// abandoned: the reader alone, with nobody sending, mends each one.
TEST(XQueueCrash, IdleQueueStatesADeadWriterCanLeave) {
  struct Case {
    const char* what;
    void (*leave)(TestQueue&);
  };
  const Case cases[] = {
      // A store lowers the free count before it unlinks a block.
      {"free count lowered, the block not yet unlinked",
       [](TestQueue& q) { q.mutable_header().free_count = 63; }},
      // The chain is counted on the message list before the one store that
      // links it: the counts add up to the capacity, yet nothing is queued.
      {"a whole chain counted on the message list but never linked",
       [](TestQueue& q) {
         QueueHeader& h = q.mutable_header();
         QueueBlock* b0 = q.region().block(0);
         QueueBlock* b1 = q.region().block(1);
         h.free_count = 62;
         h.free_head = 2;
         q.region().block(2)->prev = kNoBlock;
         b0->sequence = b1->sequence = 1;
         b0->length_word = 104 | kContinuationBit;
         b1->prev = 0;
         b1->next = kNoBlock;
         b1->length_word = 10;
         h.message_block_count = 2;
         h.message_tail = 1;
       }},
  };
  for (const Case& c : cases) {
    const std::string name = unique_name("idle states");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
    platform::ChildHandle child;
    ASSERT_EQ(spawn_child("lock_and_exit", {name}, &child), platform::Status::kOk);
    ASSERT_EQ(wait_child(child), 0) << c.what;
    c.leave(server);
    std::vector<unsigned char> buffer(64);
    std::uint32_t length = 64, sequence = 0;
    EXPECT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
              XQueueResult::Empty)
        << c.what;
    EXPECT_TRUE(free_list_is_whole(server)) << c.what;
    EXPECT_EQ(server.lock(kWait), XQueueResult::Ok) << c.what << ": still abandoned";
    server.unlock();
  }
}

QVX_CHILD(send_forever) {
  TestQueue q;
  if (q.open(args.at(0).c_str()) != XQueueResult::Ok) return 2;
  for (std::uint32_t n = 0;; ++n) {
    const auto bytes = writer_message(0, n);
    XQueueResult r;
    do {
      r = q.send(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 100);
    } while (r == XQueueResult::WaitFailed);
    if (r != XQueueResult::Ok) return 3;
  }
}

TEST(XQueueCrash, WriterKilledAtRandomMoments) {
  std::mt19937 random(platform::current_process_id());
  for (int round = 0; round < 6; ++round) {
    const std::string name = unique_name("random crash");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
    platform::ChildHandle child;
    ASSERT_EQ(spawn_child("send_forever", {name}, &child), platform::Status::kOk);
    std::vector<std::uint32_t> next(1, 0);
    bool intact = true;
    // The random moment is counted from the writer's first message, so that
    // a slow start (a loaded machine, the sanitizers) cannot make it fall
    // before the writer has sent anything.
    const std::uint64_t start_bound = platform::monotonic_ms() + 30000;
    while (next[0] == 0 && intact && platform::monotonic_ms() < start_bound) {
      server.wait_for_message(10);
      drain_checked(server, next, &intact);
    }
    ASSERT_GT(next[0], 0u) << "round " << round << ": the writer sent nothing in 30 s";
    // Drain while it sends, then kill it at a random moment.
    const std::uint64_t until = platform::monotonic_ms() + random() % 400;
    while (platform::monotonic_ms() < until && intact) {
      server.wait_for_message(10);
      drain_checked(server, next, &intact);
    }
    platform::kill_process(child);
    wait_child(child);
    // The reader alone recovers whatever the kill cut short, including a
    // store on an empty queue: no send comes before this check.
    drain_checked(server, next, &intact);
    EXPECT_TRUE(intact) << "round " << round;
    EXPECT_TRUE(free_list_is_whole(server)) << "round " << round;

    TestQueue client;
    ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
    expect_turn_comes_back(client, "round " + std::to_string(round));
    const auto bytes = writer_message(0, next[0]);
    // A writer killed holding the write mutex before it took any block
    // leaves the mutex abandoned and every block in place: no receive needs
    // to mend that, and the next send is the one to find it, reporting 7
    // once (lock()). Any lost block the reader has given back already.
    XQueueResult sent =
        client.send(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 1000);
    if (sent == XQueueResult::WaitFailed) {
      sent = client.send(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 1000);
    }
    EXPECT_EQ(sent, XQueueResult::Ok) << "round " << round;
    EXPECT_EQ(drain_checked(server, next, &intact), 1u);
    EXPECT_TRUE(intact);
  }
}

QVX_CHILD(take_turn_and_exit) {
  TestQueue q;
  if (q.open(args.at(0).c_str()) != XQueueResult::Ok) return 2;
  if (q.wait_writer_turn(kWait) != XQueueResult::Ok) return 3;
  std::_Exit(0);  // dies holding the writer turn
}

TEST(XQueueCrash, DeadTurnHolderDoesNotStallLaterSenders) {
  const std::string name = unique_name("dead turn");
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  platform::ChildHandle child;
  ASSERT_EQ(spawn_child("take_turn_and_exit", {name}, &child),
            platform::Status::kOk);
  ASSERT_EQ(wait_child(child), 0);
  TestQueue client;
  ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
  // Bounded, so that a stall fails instead of hanging: the turn comes back
  // within about a second. Fatal: the send below waits without limit.
  ASSERT_EQ(client.wait_writer_turn(10000), XQueueResult::Ok)
      << "the turn of a writer that died holding it was not taken over";
  client.signal_writers();
  EXPECT_EQ(client.send_text("goes on", 100), XQueueResult::Ok);
}

}  // namespace

// ---------------------------------------------------------------------------
// A server that dies under its clients

namespace {

// Serves `name` until killed: "drain" receives everything, "stall" never
// receives, so that the queue fills. Sets the event `ready` once served.
QVX_CHILD(serve_until_killed) {
  TestQueue q;
  if (q.create(args.at(0).c_str(), 64, 128) != XQueueResult::Ok) return 2;
  platform::EventHandle ready;
  if (platform::open_event(args.at(1).c_str(), &ready) != platform::Status::kOk) {
    return 3;
  }
  platform::set_event(ready);
  const bool drain = args.at(2) == "drain";
  std::vector<unsigned char> buffer(8192);
  for (;;) {
    if (!drain) {
      platform::sleep_ms(1000);
      continue;
    }
    q.wait_for_message(10);
    std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
    std::uint32_t sequence = 0;
    while (q.receive(buffer.data(), &length, &sequence, nullptr, kWait) ==
           XQueueResult::Ok) {
      length = static_cast<std::uint32_t>(buffer.size());
    }
  }
}

// How soon after a server's death a streaming client must see 11.
constexpr std::uint64_t kDeathNoticedMs = 1000;

}  // namespace

TEST(XQueueServerDeath, AStreamingClientGetsNoServerWithinASecondOfAKill) {
  struct Case {
    const char* what;
    const char* mode;
  };
  const Case cases[] = {
      {"a server that drains the queue", "drain"},
      {"a server that stalled with the queue full", "stall"},
  };
  std::mt19937 random(platform::current_process_id());
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      const std::string name = unique_name("killed server");
      const std::string ready_name = unique_name("server ready");
      platform::EventHandle ready;
      bool existed = true;
      ASSERT_EQ(platform::create_event(ready_name.c_str(), false, &ready, &existed),
                platform::Status::kOk);
      platform::ChildHandle server;
      ASSERT_EQ(spawn_child("serve_until_killed", {name, ready_name, c.mode}, &server),
                platform::Status::kOk);
      ASSERT_EQ(platform::wait_event(ready, 30000), platform::WaitResult::kSignalled);
      TestQueue client;
      ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);

      // Killed at a random moment while the client streams; the times are
      // those of the kill's start and of its end (the server reaped).
      std::atomic<std::uint64_t> kill_started{0};
      std::atomic<std::uint64_t> kill_done{0};
      const auto delay = static_cast<std::uint32_t>(random() % 300);
      std::thread killer([&] {
        platform::sleep_ms(delay);
        kill_started = platform::monotonic_ms();
        platform::kill_process(server);
        wait_child(server);
        kill_done = platform::monotonic_ms();
      });
      const auto bytes = pattern(300, 9);
      XQueueResult result = XQueueResult::Ok;
      std::uint32_t other_results = 0;
      const std::uint64_t give_up = platform::monotonic_ms() + 20000;
      while (platform::monotonic_ms() < give_up) {
        result = client.send(bytes.data(), 300, 100);
        if (result == XQueueResult::NoServer) break;
        if (result != XQueueResult::Ok && result != XQueueResult::WaitFailed) {
          ++other_results;
        }
      }
      const std::uint64_t noticed = platform::monotonic_ms();
      killer.join();
      ASSERT_EQ(result, XQueueResult::NoServer)
          << "the client still sent (last result " << to_int(result)
          << ") 20 s after the server was killed";
      EXPECT_EQ(other_results, 0u);
      EXPECT_GE(noticed, kill_started.load()) << "NoServer before the server was killed";
      EXPECT_LE(noticed, kill_done.load() + kDeathNoticedMs)
          << "NoServer came " << noticed - kill_done.load() << " ms after the kill";
      EXPECT_EQ(client.header()->server_count, 0u);

      // From then on at once: a 100 ms wait each would take 5 s.
      const std::uint64_t after = platform::monotonic_ms();
      for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(client.send(bytes.data(), 300, 100), XQueueResult::NoServer) << i;
      }
      EXPECT_LT(platform::monotonic_ms() - after, 1000u)
          << "the sends after the server's death still waited";
      // Another client of the dead server learns it from the count alone.
      TestQueue second;
      if (second.open(name.c_str()) == XQueueResult::Ok) {
        EXPECT_EQ(second.send(bytes.data(), 300, 100), XQueueResult::NoServer);
      }
    }
  }
}

QVX_CHILD(create_and_report_ready) {
  TestQueue q;
  if (q.create(args.at(0).c_str(), 64, 128) != XQueueResult::Ok) return 2;
  platform::EventHandle ready;
  if (platform::open_event(args.at(1).c_str(), &ready) != platform::Status::kOk) {
    return 3;
  }
  platform::set_event(ready);
  platform::sleep_ms(60000);
  return 0;
}

TEST(XQueueServerDeath, ASuccessorServesTheClientsOfADeadServer) {
  const std::string name = unique_name("dead then served");
  const std::string ready_name = unique_name("first ready");
  platform::EventHandle ready;
  bool existed = true;
  ASSERT_EQ(platform::create_event(ready_name.c_str(), false, &ready, &existed),
            platform::Status::kOk);
  platform::ChildHandle first;
  ASSERT_EQ(spawn_child("create_and_report_ready", {name, ready_name}, &first),
            platform::Status::kOk);
  ASSERT_EQ(platform::wait_event(ready, 30000), platform::WaitResult::kSignalled);
  TestQueue client;
  ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
  ASSERT_EQ(client.send_text("to the first", 100), XQueueResult::Ok);
  platform::kill_process(first);
  wait_child(first);
  // The queue still has room: the scheduled probe finds the death.
  EXPECT_TRUE(test_support::eventually(
      [&] { return client.send_text("to nobody", 100) == XQueueResult::NoServer; },
      kWait));

  // A successor takes the dead server's life mutex (abandoned or given
  // back by a probe) and lays the region out again under the client.
  TestQueue successor;
  ASSERT_EQ(successor.create(name.c_str(), 64, 128), XQueueResult::Ok);
  EXPECT_EQ(client.send_text("to the successor", 100), XQueueResult::Ok);
  platform::sleep_ms(150);  // past the probe interval: the next send probes
  EXPECT_EQ(client.send_text("again", 100), XQueueResult::Ok);
  char buffer[64] = {};
  std::uint32_t length = sizeof buffer, sequence = 0;
  ASSERT_EQ(successor.receive(buffer, &length, &sequence, nullptr, kWait),
            XQueueResult::Ok);
  EXPECT_STREQ(buffer, "to the successor");
}

TEST(XQueueServerDeath, AServerWithoutTheLifeMutexIsNotTakenForDead) {
  const std::string name = unique_name("older server");
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  // Opened while the mutex exists: the client keeps it alive, free, beside
  // a server that never holds it, whose creating thread still runs.
  TestQueue early;
  ASSERT_EQ(early.open(name.c_str()), XQueueResult::Ok);
  server.forget_server_life();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(early.send_text("still served", 100), XQueueResult::Ok) << i;
    platform::sleep_ms(150);  // past the probe interval: the next send probes
  }
  EXPECT_EQ(server.header()->server_count, 1u);
  early.close();
  // Opened when the mutex is gone: the client works as before it existed.
  TestQueue late;
  ASSERT_EQ(late.open(name.c_str()), XQueueResult::Ok);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(late.send_text("still served", 100), XQueueResult::Ok) << i;
    platform::sleep_ms(150);
  }
  // A clean stop is still 11.
  server.close();
  EXPECT_EQ(late.send_text("nobody", 100), XQueueResult::NoServer);
}

TEST(XQueueServerDeath, ACleanStopIsNoServerAtOnceAndLeavesTheMutexFree) {
  const std::string name = unique_name("clean stop");
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  TestQueue client;
  ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
  platform::MutexHandle life;
  ASSERT_EQ(platform::open_mutex(("XQueue_ServerLife_" + full_name_of(name)).c_str(), &life),
            platform::Status::kOk);
  // Held by the server's creating thread: not ours to take.
  std::atomic<int> seen{-1};
  std::thread([&] {
    seen = static_cast<int>(platform::wait_mutex(life, 0));
  }).join();
  EXPECT_EQ(seen.load(), static_cast<int>(platform::WaitResult::kTimedOut));
  server.close();
  EXPECT_EQ(client.send_text("nobody", 100), XQueueResult::NoServer);
  std::thread([&] {
    seen = static_cast<int>(platform::wait_mutex(life, 0));
    if (seen == static_cast<int>(platform::WaitResult::kSignalled)) {
      platform::release_mutex(life);
    }
  }).join();
  EXPECT_EQ(seen.load(), static_cast<int>(platform::WaitResult::kSignalled))
      << "close did not give the server-life mutex back";
}

namespace {

// Opens the mutex args[0], sets the event args[1], then waits for the
// mutex without limit and keeps it: a peer that takes the server-life
// mutex as the server dies (handed over abandoned) and never lets go. A
// fourth argument "hold now" creates the mutex and holds it at once.
QVX_CHILD(take_mutex_and_keep_it) {
  platform::MutexHandle mutex;
  bool existed = false;
  const bool now = args.size() > 2 && args.at(2) == "hold now";
  const platform::Status opened = now ? platform::create_mutex(args.at(0).c_str(), &mutex, &existed)
                                      : platform::open_mutex(args.at(0).c_str(), &mutex);
  if (opened != platform::Status::kOk) return 2;
  if (now && platform::wait_mutex(mutex, 0) != platform::WaitResult::kSignalled) return 3;
  platform::EventHandle ready;
  if (platform::open_event(args.at(1).c_str(), &ready) != platform::Status::kOk) return 4;
  platform::set_event(ready);
  if (!now) {
    const platform::WaitResult taken = platform::wait_mutex(mutex, platform::kInfinite);
    if (taken != platform::WaitResult::kSignalled && taken != platform::WaitResult::kAbandoned) {
      return 5;
    }
  }
  platform::sleep_ms(60000);
  return 0;
}

// A started child that sets an event once ready.
struct ReadyChild {
  platform::ChildHandle child;
  platform::EventHandle ready;
  std::string ready_name = unique_name("child ready");

  bool start(const char* entry, std::vector<std::string> args) {
    bool existed = true;
    if (platform::create_event(ready_name.c_str(), false, &ready, &existed) !=
        platform::Status::kOk) {
      return false;
    }
    args.insert(args.begin() + 1, ready_name);
    return spawn_child(entry, args, &child) == platform::Status::kOk &&
           platform::wait_event(ready, 30000) == platform::WaitResult::kSignalled;
  }
  ~ReadyChild() {
    if (child) {
      platform::kill_process(child);
      wait_child(child);
    }
  }
};

}  // namespace

// A peer that is waiting for the server-life mutex takes it, abandoned, the
// moment the server dies, and keeps it. The mutex is held from then on,
// but not by the server: its creating thread has ended, and the client's
// probe says so within the second.
TEST(XQueueServerDeath, APeerThatTakesTheLifeMutexAsTheServerDiesHidesNoDeath) {
  const std::string name = unique_name("life taken at death");
  ReadyChild server;
  ASSERT_TRUE(server.start("serve_until_killed", {name, "drain"}));
  ReadyChild peer;
  ASSERT_TRUE(peer.start("take_mutex_and_keep_it", {"XQueue_ServerLife_" + full_name_of(name)}));
  TestQueue client;
  ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
  const auto bytes = pattern(300, 4);
  ASSERT_EQ(client.send(bytes.data(), 300, 100), XQueueResult::Ok);

  platform::kill_process(server.child);
  wait_child(server.child);
  const std::uint64_t killed = platform::monotonic_ms();
  // The peer has the mutex now (it waited for it without limit).
  platform::MutexHandle life;
  ASSERT_EQ(platform::open_mutex(("XQueue_ServerLife_" + full_name_of(name)).c_str(), &life),
            platform::Status::kOk);
  ASSERT_TRUE(test_support::eventually([&] {
    std::atomic<int> seen{-1};
    std::thread([&] {
      seen = static_cast<int>(platform::wait_mutex(life, 0));
      if (seen != static_cast<int>(platform::WaitResult::kTimedOut)) platform::release_mutex(life);
    }).join();
    return seen == static_cast<int>(platform::WaitResult::kTimedOut);
  }));

  XQueueResult result = XQueueResult::Ok;
  const std::uint64_t give_up = killed + 5000;
  while (platform::monotonic_ms() < give_up) {
    result = client.send(bytes.data(), 300, 100);
    if (result == XQueueResult::NoServer) break;
    ASSERT_TRUE(result == XQueueResult::Ok || result == XQueueResult::WaitFailed)
        << to_int(result);
  }
  const std::uint64_t noticed = platform::monotonic_ms();
  ASSERT_EQ(result, XQueueResult::NoServer)
      << "the client still sent 5 s after the server was killed (last result "
      << to_int(result) << ")";
  EXPECT_LE(noticed, killed + kDeathNoticedMs)
      << "NoServer came " << noticed - killed << " ms after the kill";
  EXPECT_EQ(client.header()->server_count, 0u);
}

// A peer holds the server-life mutex while nobody serves the name: create
// refuses (it cannot hold what tells its clients it lives), after waiting
// a second for a probe to let go, and says that the holder is no server,
// naming it where the system tells (posix).
TEST(XQueueServerDeath, AHeldLifeMutexRefusesCreateAndNamesItsHolder) {
  const std::string name = unique_name("life held");
  ReadyChild peer;
  ASSERT_TRUE(peer.start("take_mutex_and_keep_it",
                         {"XQueue_ServerLife_" + full_name_of(name), "hold now"}));
  TestQueue server;
  const std::uint64_t start = platform::monotonic_ms();
  EXPECT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::CreateFailed);
  EXPECT_GE(platform::monotonic_ms() - start, 900u) << "create did not wait for a probe to end";
  EXPECT_FALSE(server.is_attached());
  const XQueue::CreateRefusal refusal = server.create_refusal();
  EXPECT_EQ(refusal.why, XQueue::Refusal::kLifeHeld);
#if defined(_WIN32)
  EXPECT_EQ(refusal.thread, 0u) << "Windows does not say who holds a mutex";
#else
  EXPECT_EQ(refusal.thread, platform::process_id(peer.child))
      << "the holder is the peer's only thread";
#endif

  // Once the peer is gone, the name is served again.
  platform::kill_process(peer.child);
  wait_child(peer.child);
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  EXPECT_EQ(server.create_refusal().why, XQueue::Refusal::kNone);
  // And a second server is refused at once, as served by the first.
  TestQueue second;
  const std::uint64_t again = platform::monotonic_ms();
  EXPECT_EQ(second.create(name.c_str(), 64, 128), XQueueResult::CreateFailed);
  EXPECT_LT(platform::monotonic_ms() - again, 900u);
  EXPECT_EQ(second.create_refusal().why, XQueue::Refusal::kServed);
  EXPECT_EQ(second.create_refusal().thread, platform::current_thread_id());
}

// The two ways a client finds its server dead, each on its own: the probe
// on the schedule of a stream of sends, while the queue still has room
// (a send never waits there), and the probes of a send that waits for
// blocks in the full queue a dead server leaves, with the schedule put
// off.
TEST(XQueueServerDeath, EachProbeFindsTheDeathOnItsOwn) {
  const auto bytes = pattern(100, 5);  // one block each
  {
    SCOPED_TRACE("sends every 10 ms into a queue with room");
    const std::string name = unique_name("room after death");
    ReadyChild server;
    ASSERT_TRUE(server.start("serve_until_killed", {name, "stall"}));
    TestQueue client;
    ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
    ASSERT_EQ(client.send(bytes.data(), 100, 100), XQueueResult::Ok);
    platform::kill_process(server.child);
    wait_child(server.child);
    const std::uint64_t killed = platform::monotonic_ms();
    XQueueResult result = XQueueResult::Ok;
    std::uint32_t free_blocks = 0;
    while (platform::monotonic_ms() < killed + 5000) {
      free_blocks = client.header()->free_count;
      result = client.send(bytes.data(), 100, 0);
      if (result != XQueueResult::Ok) break;
      platform::sleep_ms(10);
    }
    const std::uint64_t noticed = platform::monotonic_ms();
    EXPECT_EQ(result, XQueueResult::NoServer);
    EXPECT_GT(free_blocks, 0u) << "the death was found only once the queue was full";
    EXPECT_LE(noticed, killed + kDeathNoticedMs)
        << "NoServer came " << noticed - killed << " ms after the kill";
  }
  {
    SCOPED_TRACE("a send waiting for blocks in the full queue");
    const std::string name = unique_name("full after death");
    ReadyChild server;
    ASSERT_TRUE(server.start("serve_until_killed", {name, "stall"}));
    TestQueue client;
    ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
    while (client.send(bytes.data(), 100, 0) == XQueueResult::Ok) {
    }
    ASSERT_EQ(client.header()->free_count, 0u);
    platform::kill_process(server.child);
    wait_child(server.child);
    client.postpone_scheduled_probe();
    const std::uint64_t killed = platform::monotonic_ms();
    EXPECT_EQ(client.send(bytes.data(), 100, 5000), XQueueResult::NoServer)
        << "a full queue left by a dead server was taken for a slow one";
    const std::uint64_t noticed = platform::monotonic_ms();
    EXPECT_LE(noticed, killed + kDeathNoticedMs)
        << "NoServer came " << noticed - killed << " ms after the kill";
  }
}

// A receiver that gives its kept blocks back and meets the write mutex
// abandoned (a writer died holding it) repairs, and then takes the mutex
// again and gives them back in the same call: otherwise the kept messages
// stay queued behind its back, and whoever receives next gets them again.
TEST(XQueueBatchedRelease, KeptBlocksGoBackAfterMeetingTheMutexAbandoned) {
  struct Case {
    const char* what;
    std::function<void(TestQueue&)> give_back;
  };
  const Case cases[] = {
      {"close", [](TestQueue& q) { q.close(); }},
      {"batched release turned off", [](TestQueue& q) { q.set_batched_release(false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = unique_name("kept then abandoned");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
    server.set_batched_release(true);
    TestQueue client;
    ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
    for (const char* text : {"one", "two", "three"}) {
      ASSERT_EQ(client.send_text(text, 100), XQueueResult::Ok);
    }
    char buffer[64];
    for (int i = 0; i < 2; ++i) {
      std::uint32_t length = sizeof buffer, sequence = 0;
      ASSERT_EQ(server.receive(buffer, &length, &sequence, nullptr, kWait), XQueueResult::Ok);
    }
    ASSERT_EQ(server.delivered_unreleased(), 2u) << "the receiver kept no blocks";

    platform::ChildHandle child;
    ASSERT_EQ(spawn_child("lock_and_exit", {name}, &child), platform::Status::kOk);
    ASSERT_EQ(wait_child(child), 0);
    c.give_back(server);
    EXPECT_EQ(server.delivered_unreleased(), 0u);
    const QueueHeader& h = *client.header();
    EXPECT_EQ(h.messages_read, 2u) << "the kept messages were not given back";
    // Only the third is still queued: the first two are not delivered again.
    EXPECT_EQ(h.message_block_count, 1u);
    EXPECT_EQ(h.free_count, 63u);
  }
}
