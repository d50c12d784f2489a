// viewer_threads_test.cpp: a qvx::Viewer shared by threads and stopped
// from outside its call: cancel() from another thread and from a signal
// handler, a stop check that ends connect(), and close() from another
// thread while a call sends or waits for room (100 runs). The reader is an
// XQueue in the server role in this process, so the queue can be left full
// for as long as a case needs.

#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/test_support.h"
#include "viewer/viewer.h"
#include "xqueue/xqueue.h"

namespace {

std::vector<std::array<float, 3>> ring(std::size_t n) {
  std::vector<std::array<float, 3>> points(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float s = 6.2831853f * static_cast<float>(i) / static_cast<float>(n);
    points[i] = {10 * std::cos(s), 10 * std::sin(s), 0.01f * static_cast<float>(i)};
  }
  return points;
}

bool has(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// A queue of 64 blocks of 256 bytes served by this process: the begin of a
// polyline takes two blocks and each of its points records eight, so a
// polyline of 1280 points (22 messages) fills it after 8.
struct SmallQueue {
  std::string name = test_support::unique_name("QVX viewer threads");
  XQueue server;

  SmallQueue() { EXPECT_EQ(server.create(name.c_str(), 64, 256), XQueueResult::Ok); }
  ~SmallQueue() { server.close(); }

  qvx::ConnectOptions options(std::uint32_t send_timeout_ms) const {
    qvx::ConnectOptions o;
    o.queue = name;
    o.start_server = false;
    o.send_timeout_ms = send_timeout_ms;
    return o;
  }
  // Takes every queued message; returns how many.
  std::uint32_t drain() {
    std::vector<unsigned char> buffer(4096);
    std::uint32_t taken = 0;
    for (;;) {
      std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
      std::uint32_t sequence = 0;
      if (server.receive(buffer.data(), &length, &sequence, nullptr, 1000) != XQueueResult::Ok) {
        return taken;
      }
      ++taken;
    }
  }
};

TEST(ViewerThreads, CancelEndsAWaitForRoomAndTheViewerGoesOn) {
  SmallQueue q;
  qvx::Result<qvx::Viewer> viewer = qvx::Viewer::connect(q.options(30000));
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();

  std::atomic<std::uint64_t> cancelled_at{0};
  std::thread canceller([&] {
    platform::sleep_ms(200);
    cancelled_at = platform::monotonic_ms();
    viewer->cancel();
  });
  const std::uint64_t start = platform::monotonic_ms();
  const qvx::Result<qvx::ObjectId> stuck = viewer->polyline(ring(64 * 20), {});
  const std::uint64_t ended = platform::monotonic_ms();
  canceller.join();
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().code(), XQueueResult::Cancelled);
  EXPECT_TRUE(has(stuck.error().message(), "8 of its 22 messages went (1280 points)"))
      << stuck.error().message();
  EXPECT_TRUE(has(stuck.error().message(), "the call was cancelled (code 12)"))
      << stuck.error().message();
  EXPECT_GE(ended - start, 200u);
  // Generous: the wait looks every 20 ms; the send time-out is 30 s.
  EXPECT_LT(ended - cancelled_at.load(), 5000u);
  EXPECT_TRUE(viewer->is_open());

  // Still usable: once there is room the next call goes, and a cancel()
  // with no call in progress ends the next call only.
  EXPECT_EQ(q.drain(), 8u);
  EXPECT_FALSE(viewer->render());
  viewer->cancel();
  const qvx::Error next = viewer->render();
  EXPECT_EQ(next.code(), XQueueResult::Cancelled) << next.message();
  EXPECT_TRUE(has(next.message(), "render not delivered: the call was cancelled"))
      << next.message();
  EXPECT_FALSE(viewer->render());
  EXPECT_EQ(q.drain(), 2u);
  EXPECT_EQ(viewer->messages_sent(), 10u);
}

qvx::Viewer* signal_target = nullptr;
std::atomic<bool> signal_flag{false};

extern "C" void cancel_on_signal(int) {
  if (signal_target != nullptr) signal_target->cancel();
  signal_flag.store(true);
}

// A thread that raises SIGINT after `ms` (the handler runs on that thread).
std::thread interrupt_after(std::uint32_t ms, std::atomic<std::uint64_t>* at) {
  return std::thread([ms, at] {
    platform::sleep_ms(ms);
    *at = platform::monotonic_ms();
    std::raise(SIGINT);
  });
}

TEST(ViewerThreads, ASignalHandlerEndsConnectThroughTheStopCheckAndASendThroughCancel) {
  SmallQueue served;
  qvx::Result<qvx::Viewer> viewer = qvx::Viewer::connect(served.options(30000));
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  signal_target = &viewer.value();
  const auto previous = std::signal(SIGINT, cancel_on_signal);
  ASSERT_NE(previous, SIG_ERR);

  // A send waiting on the full queue, cancelled by the handler.
  std::atomic<std::uint64_t> raised_at{0};
  std::thread interrupter = interrupt_after(200, &raised_at);
  const qvx::Result<qvx::ObjectId> stuck = viewer->polyline(ring(64 * 20), {});
  const std::uint64_t send_ended = platform::monotonic_ms();
  interrupter.join();
  signal_target = nullptr;
  EXPECT_EQ(stuck.error().code(), XQueueResult::Cancelled) << stuck.error().message();
  EXPECT_LT(send_ended - raised_at.load(), 5000u);

  // connect() to a queue no server serves, waiting for one for 30 s: the
  // stop check reads the flag that the handler sets.
  signal_flag = false;
  qvx::ConnectOptions options;
  options.queue = test_support::unique_name("QVX viewer nobody");
  options.start_server = false;
  options.connect_timeout_ms = 30000;
  options.should_stop = [] { return signal_flag.load(); };
  // Windows puts back the default handler as it calls ours.
  std::signal(SIGINT, cancel_on_signal);
  interrupter = interrupt_after(200, &raised_at);
  const std::uint64_t start = platform::monotonic_ms();
  const qvx::Result<qvx::Viewer> none = qvx::Viewer::connect(options);
  const std::uint64_t connect_ended = platform::monotonic_ms();
  interrupter.join();
  std::signal(SIGINT, previous);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code(), XQueueResult::Cancelled);
  EXPECT_TRUE(has(none.error().message(), "cancelled")) << none.error().message();
  EXPECT_GE(connect_ended - start, 200u);
  EXPECT_LT(connect_ended - raised_at.load(), 5000u);
}

// close() from a second thread while the first sends: in even runs the
// queue is full and the send waits for room; in odd runs a reader drains
// it, so the close lands among sends that go (or before the call). Each run the send either
// finished before the close, or ends with NotOpen and the sentence that
// the viewer was closed; close() returns within a bound; nothing crashes
// (the ASan build runs this too).
TEST(ViewerThreads, CloseFromAnotherThreadEndsTheSendSayingTheViewerWasClosed) {
  SmallQueue q;
  const auto points = ring(64 * 20);
  int closed_in_call = 0;
  int closed_before = 0;
  int finished = 0;
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // A send time-out well past the close's bound: a close that waited for
    // the send to give up would be seen.
    qvx::Result<qvx::Viewer> viewer = qvx::Viewer::connect(q.options(3000));
    ASSERT_TRUE(viewer.ok()) << viewer.error().message();
    std::atomic<bool> reading{run % 2 == 1};
    std::thread reader;
    if (reading) {
      reader = std::thread([&] {
        while (reading) {
          if (q.drain() == 0) q.server.wait_for_message(5);
        }
      });
    }
    qvx::Result<qvx::ObjectId> sent = qvx::Error();
    std::thread sender([&] { sent = viewer->polyline(points, {}); });
    // Mostly once the call is under way (its first message went), every
    // tenth run at once, so the close may come before the call.
    if (run % 10 != 9) {
      const std::uint64_t give_up = platform::monotonic_ms() + 10000;
      while (viewer->messages_sent() == 0 && platform::monotonic_ms() < give_up) {
        std::this_thread::yield();
      }
    }
    platform::sleep_ms(static_cast<std::uint32_t>(run % 5));
    const std::uint64_t close_start = platform::monotonic_ms();
    viewer->close();
    const std::uint64_t close_took = platform::monotonic_ms() - close_start;
    sender.join();
    reading = false;
    if (reader.joinable()) reader.join();
    q.drain();

    EXPECT_FALSE(viewer->is_open());
    EXPECT_LT(close_took, 2000u);
    if (sent.ok()) {
      ++finished;
    } else {
      EXPECT_EQ(sent.error().code(), XQueueResult::NotOpen) << sent.error().message();
      const std::string& m = sent.error().message();
      if (has(m, "the viewer was closed while the call ran")) {
        ++closed_in_call;
      } else {
        EXPECT_TRUE(has(m, "polyline not sent: the viewer is closed")) << m;
        ++closed_before;
      }
    }
    // After close every call says so at once.
    const qvx::Error after = viewer->render();
    EXPECT_EQ(after.code(), XQueueResult::NotOpen);
    EXPECT_TRUE(has(after.message(), "render not sent: the viewer is closed")) << after.message();
    if (HasFailure()) break;
  }
  std::printf("close from another thread, 100 runs: %d ended in the call, %d before it, "
              "%d finished first\n", closed_in_call, closed_before, finished);
  // The full-queue runs always wait, so the close lands inside most calls.
  EXPECT_GE(closed_in_call, 40);
}

// Calls from several threads on one viewer are serialised: every object
// arrives whole and the ids are 1 to 4 x 25 with none twice.
TEST(ViewerThreads, CallsFromSeveralThreadsAreSerialised) {
  SmallQueue q;
  qvx::Result<qvx::Viewer> viewer = qvx::Viewer::connect(q.options(30000));
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  std::atomic<bool> reading{true};
  std::uint32_t received = 0;
  std::thread reader([&] {
    while (reading || received < 4 * 25 * 4) {
      const std::uint32_t got = q.drain();
      received += got;
      if (got == 0) {
        if (!reading && received >= 4 * 25 * 4) break;
        q.server.wait_for_message(5);
      }
    }
  });
  const auto points = ring(100);  // a begin, two points records, an end
  std::vector<std::vector<qvx::ObjectId>> ids(4);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int k = 0; k < 25; ++k) {
        const qvx::Result<qvx::ObjectId> id = viewer->polyline(points, {});
        if (id.ok()) ids[static_cast<std::size_t>(t)].push_back(id.value());
      }
    });
  }
  for (std::thread& s : senders) s.join();
  reading = false;
  reader.join();
  std::vector<bool> seen(101, false);
  for (const auto& list : ids) {
    EXPECT_EQ(list.size(), 25u);
    for (qvx::ObjectId id : list) {
      ASSERT_TRUE(id >= 1 && id <= 100) << id;
      EXPECT_FALSE(seen[static_cast<std::size_t>(id)]) << "id " << id << " twice";
      seen[static_cast<std::size_t>(id)] = true;
    }
  }
  EXPECT_EQ(received, 400u);
  EXPECT_EQ(viewer->messages_sent(), 400u);
}

}  // namespace
