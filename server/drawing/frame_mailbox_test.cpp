// frame_mailbox_test.cpp: the hand-over between the serving thread and the
// drawing thread.

#include "server/drawing/frame_mailbox.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

Frame frame(std::uint64_t render) {
  return Frame{std::make_shared<const Scene>(), render};
}

TEST(server_frame_mailbox, TheNewestFrameWinsAndCloseEndsAfterTheLast) {
  FrameMailbox mailbox;
  Frame taken;
  EXPECT_EQ(mailbox.take(0ms, &taken), FrameMailbox::Taken::kNothingYet);
  mailbox.post(frame(1));
  mailbox.post(frame(2));
  mailbox.post(frame(3));
  EXPECT_EQ(mailbox.replaced(), 2u);
  mailbox.close();
  // What was posted before the close is still handed out.
  ASSERT_EQ(mailbox.take(0ms, &taken), FrameMailbox::Taken::kFrame);
  EXPECT_EQ(taken.render, 3u);
  EXPECT_EQ(mailbox.take(0ms, &taken), FrameMailbox::Taken::kClosed);
}

TEST(server_frame_mailbox, APostDoesNotWaitForTheDrawingThread) {
  // The drawing thread holds a frame for a long time; the posts go on.
  FrameMailbox mailbox;
  std::thread drawing([&mailbox] {
    Frame taken;
    while (mailbox.take(1000ms, &taken) != FrameMailbox::Taken::kClosed) {
      std::this_thread::sleep_for(200ms);  // a slow picture
    }
  });
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t i = 1; i <= 1000; ++i) mailbox.post(frame(i));
  const auto posting = std::chrono::steady_clock::now() - started;
  mailbox.close();
  drawing.join();
  // A thousand posts against one slow draw: far less than one draw's time
  // per post would give (a generous bound; this is not a speed test).
  EXPECT_LT(posting, 100s);
  EXPECT_GT(mailbox.replaced(), 0u);
}

TEST(server_frame_mailbox, EveryFrameIsTakenInOrderWhenEachIsToBeDrawn) {
  // A slow drawing thread: each post waits until the frame before was
  // taken, so none is replaced and the serving side is held back.
  FrameMailbox mailbox(FrameMailbox::HandOver::kEvery);
  constexpr std::size_t kFrames = 40;
  std::vector<std::uint64_t> drawn;
  std::thread drawing([&] {
    Frame taken;
    FrameMailbox::Taken result;
    while ((result = mailbox.take(1000ms, &taken)) != FrameMailbox::Taken::kClosed) {
      if (result != FrameMailbox::Taken::kFrame) continue;
      drawn.push_back(taken.render);
      std::this_thread::sleep_for(2ms);  // a picture
    }
  });
  for (std::uint64_t i = 1; i <= kFrames; ++i) mailbox.post(frame(i));
  mailbox.close();
  drawing.join();
  EXPECT_EQ(mailbox.replaced(), 0u);
  EXPECT_GT(mailbox.posts_waited(), 0u);
  ASSERT_EQ(drawn.size(), kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) EXPECT_EQ(drawn[i], i + 1);
}

}  // namespace
