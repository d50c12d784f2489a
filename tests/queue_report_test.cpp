// Tests of the program xqueue-inspect against queues that this test serves:
// a live queue with messages pending, damaged regions, a store cut short, a
// missing queue, and the watch.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"
#include "tests/support/test_support.h"
#include "xqueue/xqueue.h"
#include "xqueue/xqueue_test_helper.h"

namespace {

using e2e::ProgramRun;
using e2e::ScratchFolder;
using test_support::unique_name;

// An endpoint whose region the test may change behind the queue's back.
class TestQueue : public XQueue {
 public:
  // Both accessors hand out references, so a write through them changes the region the inspector
  // will read while this endpoint still has the queue open.
  QueueRegion& region() { return XQueueTestHelper::region(*this); }
  QueueHeader& mutable_header() { return *region().header(); }
};

std::filesystem::path inspector() {
  // The test binary's own extension tells which platform's name to use, and the inspector is
  // looked up in the folder of the built programs.
  const std::filesystem::path self(platform::current_program_path());
  return e2e::program_folder() /
         (self.extension() == ".exe" ? "xqueue-inspect.exe" : "xqueue-inspect");
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<unsigned char> bytes_of(std::uint32_t length) {
  // Only the length matters to these tests, since the inspector's expected lines give sizes and
  // blocks but no message content.
  return std::vector<unsigned char>(length, 0x5A);
}

TEST(XQueueInspect, LiveQueueWithMessagesPending) {
  const std::string name = unique_name("inspected");
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  XQueue client;
  ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
  // At 104 payload bytes a block, 300 bytes take 3 blocks (0 to 2), 5 bytes take 1 (block 3) and
  // 1992 bytes take 20 (from block 4). The expected lines below rest on this order and on a fresh
  // queue handing out blocks from 0.
  for (std::uint32_t length : {300u, 5u, 1992u}) {
    const auto data = bytes_of(length);
    ASSERT_EQ(client.send(data.data(), length, 100), XQueueResult::Ok);
  }
  // The buffer must hold the 300-byte message at the head. Receiving it gives 3 blocks back, which
  // leaves 1 + 20 = 21 in the message list and 64 - 21 = 43 free.
  std::vector<unsigned char> buffer(400);
  std::uint32_t length = 400, sequence = 0;
  ASSERT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, 1000),
            XQueueResult::Ok);  // the first goes; two stay

  ScratchFolder folder;
  // Server and client are both still open here, so the report counts one of each; the inspector
  // does not count itself.
  const ProgramRun run = e2e::run_program(inspector(), {name}, folder, "live");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // The client sent from this thread, so its id is the one stored with both pending messages.
  const std::string sender = std::to_string(platform::current_thread_id());
  for (const std::string& line : {
           std::string("geometry: 64 data blocks of 128 bytes (104 of "
                       "payload), 65 blocks in all"),
           std::string("attached: 1 server, 1 clients"),
           std::string("counters: 3 sent, 1 read, longest 1992 bytes, next "
                       "sequence 4"),
           std::string("free list: 43 blocks reached, count 43"),
           std::string("message list: 21 blocks reached, count 21"),
           std::string("on neither list: 0 blocks"),
           std::string("pending: 2 messages"),
           "sequence 2: 5 bytes in 1 blocks from block 3, sent by thread " +
               sender,
           "sequence 3: 1992 bytes in 20 blocks from block 4, sent by thread " +
               sender,
           std::string("invariants: sound"),
       }) {
    EXPECT_TRUE(has(run.out, line)) << "missing \"" << line << "\" in\n"
                                    << run.out;
  }
}

TEST(XQueueInspect, DamagedRegionsExitWithOne) {
  struct Case {
    const char* what;
    void (*damage)(TestQueue&);
    const char* expected;
  };
  const Case cases[] = {
      {"free count one short",
       [](TestQueue& q) { q.mutable_header().free_count -= 1; },
       "free list: count 60, 61 blocks reached"},
      {"a cycle in the message list",
       [](TestQueue& q) {
         // The 300-byte message fills blocks 0, 1 and 2. Marking block 2 as continued and pointing
         // it back to 0 closes the loop that the walk must detect instead of following forever.
         QueueBlock* last = q.region().block(2);
         last->length_word |= kContinuationBit;
         last->next = 0;
       },
       "message list: block 0 reached twice (a cycle)"},
      {"a message head past the last block",
       [](TestQueue& q) { q.mutable_header().message_head = 64; },
       "message list: index 64 out of range"},
      {"a capacity the section cannot hold",
       [](TestQueue& q) {
         // Both fields change together, keeping the total at capacity plus one, so the two agree
         // with each other and only the size of the section contradicts them.
         q.mutable_header().capacity = 4096;
         q.mutable_header().total_blocks = 4097;
       },
       "geometry:"},
  };
  for (const Case& c : cases) {
    // Each case gets its own queue, so one kind of damage cannot show up in the next report.
    const std::string name = unique_name("damaged");
    TestQueue server;
    ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
    const auto data = bytes_of(300);
    ASSERT_EQ(server.send(data.data(), 300, 100), XQueueResult::Ok);
    // The damage has to follow the send: the cases count on 3 blocks in use and 61 free, so a free
    // count lowered by one reads 60 against 61 reached.
    c.damage(server);
    ScratchFolder folder;
    const ProgramRun run =
        e2e::run_program(inspector(), {name}, folder, "damaged");
    EXPECT_EQ(run.exit_code, 1) << c.what << "\n" << run.out << run.err;
    EXPECT_TRUE(has(run.out, "invariants: DAMAGED")) << c.what << "\n"
                                                     << run.out;
    EXPECT_TRUE(has(run.out, c.expected)) << c.what << "\n" << run.out;
  }
}

TEST(XQueueInspect, StoreCutShortIsSoundWithBlocksOnNeitherList) {
  const std::string name = unique_name("cut short");
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  for (int i = 0; i < 3; ++i) {
    QueueBlock* b = nullptr;
    // Each call takes one block off the free list and links it nowhere, the state a sender leaves
    // when it stops between taking blocks and queueing them. The inspector must report such blocks
    // yet still exit with 0.
    ASSERT_EQ(server.region().take_head(kFreeList, 1, &b), TakeResult::kTaken);
  }
  ScratchFolder folder;
  const ProgramRun run = e2e::run_program(inspector(), {name}, folder, "cut");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(has(run.out, "on neither list: 3 blocks (")) << run.out;
  EXPECT_TRUE(has(run.out, "invariants: sound")) << run.out;
}

TEST(XQueueInspect, MissingQueueAndUsage) {
  ScratchFolder folder;
  const ProgramRun missing = e2e::run_program(
      inspector(), {unique_name("never made")}, folder, "missing");
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_TRUE(has(missing.out, "no queue named")) << missing.out;
  const ProgramRun bare = e2e::run_program(inspector(), {}, folder, "bare");
  // A missing queue and a missing argument share exit code 2; the stream and the text tell them
  // apart.
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_TRUE(has(bare.err, "usage: xqueue-inspect [--watch] NAME")) << bare.err;
}

TEST(XQueueInspect, WatchLooksAgainEverySecond) {
  const std::string name = unique_name("watched");
  TestQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  ScratchFolder folder;
  // The watch runs until it is ended; the runner ends it at the bound.
  const ProgramRun run =
      e2e::run_program(inspector(), {"--watch", name}, folder, "watch", 3500);
  // The runner reports -1 for a program it had to end at the bound, so this also shows that the
  // watch did not stop by itself.
  EXPECT_EQ(run.exit_code, -1);
  std::size_t looks = 0;
  for (std::size_t at = run.out.find("invariants: sound");
       at != std::string::npos; at = run.out.find("invariants: sound", at + 1)) {
    ++looks;
  }
  // With a look every second, 3500 ms has room for more than two; asking for only two leaves slack
  // for a slow start.
  EXPECT_GE(looks, 2u) << run.out;
}

}  // namespace
