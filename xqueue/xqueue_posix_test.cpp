// Tests of the queue on the posix backend alone: a peer that shrinks the
// section's file, or the server-life mutex's, under a live queue; that
// file removed; a dead server's thread id given to a new process. A
// Windows section and mutex cannot shrink or lose their names, and a test
// cannot make Windows give a thread a chosen id, so there is nothing to
// test there.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

// ---------------------------------------------------------------------------
// The server's life under faults of the posix objects

std::string object_path(platform::posix::ObjectKind kind, const std::string& name) {
  return platform::posix::namespace_directory_path() + "/" +
         platform::posix::object_file_name(kind, name);
}

std::string life_mutex_path(const std::string& queue) {
  return object_path(platform::posix::ObjectKind::kMutex, "XQueue_ServerLife_XQueue_" + queue);
}

// Sleeps until killed.
QVX_CHILD(sleep_until_killed) {
  platform::sleep_ms(60000);
  return 0;
}

// A server child of xqueue_test.cpp's kind, started and served.
struct ServerChild {
  platform::ChildHandle child;
  bool start(const std::string& name) {
    const std::string ready_name = unique_name("server ready");
    platform::EventHandle ready;
    bool existed = true;
    return platform::create_event(ready_name.c_str(), false, &ready, &existed) ==
               platform::Status::kOk &&
           spawn_child("serve_until_killed", {name, ready_name, "drain"}, &child) ==
               platform::Status::kOk &&
           platform::wait_event(ready, 30000) == platform::WaitResult::kSignalled;
  }
  void kill() {
    if (!child) return;
    platform::kill_process(child);
    wait_child(child);
  }
  ~ServerChild() { kill(); }
};

// Sends a one-block message every 10 ms, without waiting for room, until
// NoServer or 5 s; how long after `since` NoServer came, or -1 when it
// never came while the queue still had room (the last result in *last).
// The queue of 64 blocks has room for the whole second: the death must be
// found by the probes of a stream, not by a wait in a full queue.
std::int64_t ms_until_no_server(XQueue& client, std::uint64_t since, XQueueResult* last) {
  const std::vector<unsigned char> bytes(100, 0x21);
  const std::uint64_t give_up = platform::monotonic_ms() + 5000;
  while (platform::monotonic_ms() < give_up) {
    const std::uint32_t room = client.header()->free_count;
    *last = client.send(bytes.data(), 100, 0);
    if (*last == XQueueResult::NoServer) {
      return room > 0 ? static_cast<std::int64_t>(platform::monotonic_ms() - since) : -1;
    }
    platform::sleep_ms(10);
  }
  return -1;
}

constexpr std::int64_t kDeathNoticedMs = 1000;

// Whether ns_last_pid can be written: the kernel then gives the next new
// process the id after the one written there.
bool can_choose_process_ids() {
  return ::access("/proc/sys/kernel/ns_last_pid", W_OK) == 0;
}

// Starts a process that is given the id `id` (the id must be free): the
// next id is chosen through ns_last_pid, and another process that forks
// meanwhile takes it, so it is tried again.
bool start_process_with_id(std::uint32_t id, platform::ChildHandle* out, std::string* got) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (last == nullptr) return false;
    std::fprintf(last, "%u", id - 1);
    if (std::fclose(last) != 0) {
      *got = "ns_last_pid refused " + std::to_string(id - 1);
      return false;
    }
    platform::ChildHandle child;
    if (spawn_child("sleep_until_killed", {}, &child) != platform::Status::kOk) return false;
    if (platform::process_id(child) == id) {
      *out = std::move(child);
      return true;
    }
    if (attempt < 5) *got += " " + std::to_string(platform::process_id(child));
    platform::kill_process(child);
    wait_child(child);
  }
  return false;
}

// The dead server's thread id is given to a new process: the thread that
// now has it started after the client noted the server's, so it is not
// the server, and the client gets 11 within the second.
TEST(XQueueServerLife, ADeadServersThreadIdGivenToANewProcessIsNotTheServer) {
  if (!can_choose_process_ids()) {
    GTEST_SKIP() << "choosing the next process id (ns_last_pid) needs root";
  }
  const std::string name = unique_name("id reused");
  ServerChild server;
  ASSERT_TRUE(server.start(name));
  XQueue client;
  ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
  // The server child's queue was made by its first thread, whose id is the
  // process's.
  const std::uint32_t id = platform::process_id(server.child);
  ASSERT_EQ(client.header()->creator_thread, id);
  // A start is counted in clock ticks (10 ms): the server lives a few
  // before it dies, as any does whose id the system gives out again, which
  // takes the whole id space going round.
  platform::sleep_ms(100);
  server.kill();
  platform::ChildHandle successor;
  std::string got;
  ASSERT_TRUE(start_process_with_id(id, &successor, &got))
      << "no new process was given id " << id << " in 200 tries; the first got" << got;
  const std::uint64_t reused = platform::monotonic_ms();
  EXPECT_TRUE(platform::thread_is_alive(id)) << "a thread of that id runs again";

  XQueueResult last = XQueueResult::Ok;
  const std::int64_t took = ms_until_no_server(client, reused, &last);
  platform::kill_process(successor);
  wait_child(successor);
  ASSERT_GE(took, 0) << "a process given the dead server's id kept the queue served (last "
                     << to_int(last) << ")";
  EXPECT_LE(took, kDeathNoticedMs);
}

// The same, with the id given out before the client opens the queue (the
// region kept alive meanwhile by an endpoint that sends nothing): the
// client cannot tell the thread from the server by its mark, but the
// server-life mutex, handed over abandoned, says the server died.
TEST(XQueueServerLife, AnIdGivenOutBeforeTheClientOpenedIsNotTheServer) {
  if (!can_choose_process_ids()) {
    GTEST_SKIP() << "choosing the next process id (ns_last_pid) needs root";
  }
  const std::string name = unique_name("id reused early");
  ServerChild server;
  ASSERT_TRUE(server.start(name));
  XQueue keeper;  // holds the region and the mutex; never probes
  ASSERT_EQ(keeper.open(name.c_str()), XQueueResult::Ok);
  const std::uint32_t id = platform::process_id(server.child);
  platform::sleep_ms(100);  // a few clock ticks of life, as in the test above
  server.kill();
  platform::ChildHandle successor;
  std::string got;
  ASSERT_TRUE(start_process_with_id(id, &successor, &got))
      << "no new process was given id " << id << " in 200 tries; the first got" << got;
  XQueue client;
  ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
  ASSERT_EQ(client.header()->creator_thread, id);
  XQueueResult last = XQueueResult::Ok;
  const std::int64_t took = ms_until_no_server(client, platform::monotonic_ms(), &last);
  platform::kill_process(successor);
  wait_child(successor);
  ASSERT_GE(took, 0) << "a client that opened after the id was given out took the new "
                        "process for the server (last "
                     << to_int(last) << ")";
  EXPECT_LE(took, kDeathNoticedMs);
}

// The server-life mutex's file was removed before the client opened the
// queue: the client has no mutex to probe, and the server's creating
// thread alone tells of its death.
TEST(XQueueServerLife, ALifeMutexRemovedBeforeTheClientOpenedHidesNoDeath) {
  const std::string name = unique_name("life removed");
  ServerChild server;
  ASSERT_TRUE(server.start(name));
  ASSERT_EQ(::unlink(life_mutex_path(name).c_str()), 0) << life_mutex_path(name);
  XQueue client;
  ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
  const std::vector<unsigned char> bytes(300, 0x21);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(client.send(bytes.data(), 300, 100), XQueueResult::Ok) << i;
    platform::sleep_ms(150);  // past the probe interval: the next send looks
  }
  server.kill();
  XQueueResult last = XQueueResult::Ok;
  const std::int64_t took = ms_until_no_server(client, platform::monotonic_ms(), &last);
  ASSERT_GE(took, 0) << "the client still sent 5 s after the kill (last " << to_int(last)
                     << ")";
  EXPECT_LE(took, kDeathNoticedMs);
}

// A peer shrinks the server-life mutex's file under the server and its
// clients. The mapped mutex then reads as zeros for each of them instead
// of raising SIGBUS: nobody dies of it, the server serves on and stops
// cleanly, a client that opens afterwards works, and a server killed
// afterwards is still found dead.
TEST(XQueueServerLife, ATruncatedLifeMutexFileKillsNoProcess) {
  for (const bool kill_the_server : {false, true}) {
    SCOPED_TRACE(kill_the_server ? "server killed afterwards" : "server stops cleanly");
    const std::string name = unique_name("life truncated");
    XQueue local_server;
    ServerChild server;
    if (kill_the_server) {
      ASSERT_TRUE(server.start(name));
    } else {
      ASSERT_EQ(local_server.create(name.c_str(), 64, 128), XQueueResult::Ok);
    }
    XQueue client;
    ASSERT_EQ(client.open(name.c_str()), XQueueResult::Ok);
    const std::string text(40, 'x');
    ASSERT_EQ(client.send_text(text.c_str(), 100), XQueueResult::Ok);

    platform::ChildHandle truncator;
    ASSERT_EQ(spawn_child("truncate_region_file", {life_mutex_path(name), "0"}, &truncator),
              platform::Status::kOk);
    ASSERT_EQ(wait_child(truncator), 0) << "the peer could not shrink " << life_mutex_path(name);

    // Each send past the probe interval touches the mapped mutex.
    for (int i = 0; i < 3; ++i) {
      platform::sleep_ms(150);
      EXPECT_EQ(client.send_text(text.c_str(), 100), XQueueResult::Ok) << i;
    }
    XQueue late;
    ASSERT_EQ(late.open(name.c_str()), XQueueResult::Ok)
        << "a client that opens after the shrink works without the mutex";
    EXPECT_EQ(late.send_text(text.c_str(), 100), XQueueResult::Ok);

    if (kill_the_server) {
      int code = -2;
      EXPECT_EQ(platform::wait_process(server.child, 0, &code), platform::Status::kFailed)
          << "the server ended (exit " << code << ")";
      server.kill();
      for (XQueue* q : {&client, &late}) {
        XQueueResult last = XQueueResult::Ok;
        const std::int64_t took = ms_until_no_server(*q, platform::monotonic_ms(), &last);
        EXPECT_GE(took, 0) << "a client still sent 5 s after the kill (last " << to_int(last)
                           << ")";
        EXPECT_LE(took, kDeathNoticedMs);
      }
    } else {
      std::vector<unsigned char> buffer(256);
      std::uint32_t length = 256, sequence = 0;
      EXPECT_EQ(local_server.receive(buffer.data(), &length, &sequence, nullptr, kWait),
                XQueueResult::Ok);
      local_server.close();  // releases the mutex on its shrunk page
      EXPECT_EQ(client.send_text(text.c_str(), 100), XQueueResult::NoServer);
      EXPECT_EQ(late.send_text(text.c_str(), 100), XQueueResult::NoServer);
    }
  }
}

}  // namespace
