// Tests of the queue on the posix backend alone: a peer that shrinks the
// section's file under a live queue. A Windows section cannot shrink under
// its views, so there is nothing to test there.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/named_object.h"
#include "tests/support/test_support.h"
#include "xqueue/xqueue.h"

namespace {

using test_support::spawn_child;
using test_support::unique_name;
using test_support::wait_child;

constexpr std::uint32_t kWait = 5000;

// Shrinks the file at args[0] to args[1] bytes while the queue lives.
QVX_CHILD(truncate_region_file) {
  return ::truncate(args.at(0).c_str(), static_cast<off_t>(std::stoul(args.at(1)))) == 0 ? 0
                                                                                        : 2;
}

TEST(XQueueShrunkSection, IsReportedAsDamageAndEndsNoEndpoint) {
  struct Case {
    const char* what;
    std::uint32_t keep;          // bytes the peer leaves of the region's file
    XQueueResult small_send;     // a send that touches the first page only
  };
  // 65 blocks of 128 bytes: the first 4096 bytes hold the header and blocks
  // 0 ... 30. A short message goes into block 1 behind the one in block 0;
  // releasing a message appends to the free tail, block 63, in the lost
  // part.
  const Case cases[] = {
      {"cut to nothing", 0, XQueueResult::ObjectError},
      {"cut to its first page", 4096, XQueueResult::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = unique_name("shrunk queue");
    XQueue server;
    ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
    XQueue client;
    ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
    ASSERT_EQ(client.send_text("before", 100), XQueueResult::Ok);

    const std::string file = platform::posix::namespace_directory_path() + "/" +
                             platform::posix::object_file_name(
                                 platform::posix::ObjectKind::kSection,
                                 server.section().name());
    platform::ChildHandle child;
    ASSERT_EQ(spawn_child("truncate_region_file", {file, std::to_string(c.keep)}, &child),
              platform::Status::kOk);
    ASSERT_EQ(wait_child(child), 0) << "the peer could not shrink " << file;

    // What lies in the page the file kept still works, shared as before.
    EXPECT_EQ(client.send_text("small", 100), c.small_send);
    EXPECT_EQ(client.section().is_damaged(), c.small_send != XQueueResult::Ok);
    // The receive meets the loss (the header, or the free tail on release).
    std::vector<unsigned char> buffer(4096);
    std::uint32_t length = 4096, sequence = 0;
    EXPECT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
              XQueueResult::ObjectError);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(server.section().is_damaged());
    // From then on every operation of an endpoint that met the loss reports
    // damage; nothing crashed, and both endpoints close.
    length = 4096;
    EXPECT_EQ(server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
              XQueueResult::ObjectError);
    EXPECT_EQ(server.send_text("after", 100), XQueueResult::ObjectError);
    // 30 blocks from block 2 on reach block 31, the first one lost.
    const std::vector<unsigned char> big(30 * 104, 0x5A);
    EXPECT_EQ(client.send(big.data(), 30 * 104, 100), XQueueResult::ObjectError);
    EXPECT_TRUE(client.section().is_damaged());
    server.close();
    client.close();
  }
}

// A send that waits for free blocks on a full queue whose region then loses
// memory ends on the damage with 3, instead of waiting out its limit and
// reporting 7 (docs/queue-protocol.md, "Damage").
TEST(XQueueShrunkSection, EndsASendWaitingForBlocks) {
  const std::string name = unique_name("shrunk while waiting");
  XQueue server;
  ASSERT_EQ(server.create(name.c_str(), 64, 128), XQueueResult::Ok);
  XQueue client;
  ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
  // Two messages of 32 blocks fill the queue; nobody reads.
  const std::vector<unsigned char> half(32 * 104, 0x33);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(client.send(half.data(), 32 * 104, 100), XQueueResult::Ok);
  }
  ASSERT_EQ(server.header()->free_count, 0u);

  constexpr std::uint32_t kLimitMs = 20000;
  std::atomic<int> sent{-1};
  std::thread writer([&] {
    XQueue q;
    if (q.open(name.c_str()) != XQueueResult::Ok) {
      sent = 100;
      return;
    }
    sent = to_int(q.send_text("waits", kLimitMs));
  });
  // The writer holds the turn for the whole of its wait: once the turn is
  // taken, it is waiting for blocks.
  const bool waiting = test_support::eventually([&] {
    if (client.wait_writer_turn(0) != XQueueResult::Ok) return true;
    client.signal_writers();
    return false;
  });
  if (waiting) {
    const std::string file = platform::posix::namespace_directory_path() + "/" +
                             platform::posix::object_file_name(
                                 platform::posix::ObjectKind::kSection,
                                 server.section().name());
    platform::ChildHandle child;
    EXPECT_EQ(spawn_child("truncate_region_file", {file, "0"}, &child), platform::Status::kOk);
    EXPECT_EQ(wait_child(child), 0) << "the peer could not shrink " << file;
  }
  writer.join();
  ASSERT_TRUE(waiting) << "the writer never took the turn";
  EXPECT_EQ(sent.load(), to_int(XQueueResult::ObjectError))
      << "a send waiting for blocks did not report the damage that ended its wait";
  server.close();
  client.close();
}

}  // namespace
