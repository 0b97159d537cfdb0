// The request window: grows while replies keep up, shrinks when a queue builds in front of
// them, on time-outs and on chokes, and stays within the peer's limit.
#include "peers/request_window.h"

#include <gtest/gtest.h>

namespace wexa {
namespace {

TEST(RequestWindow, GrowsWhileRepliesKeepUpUpToThePeersLimit) {
  RequestWindow w(64);
  EXPECT_EQ(w.size(), RequestWindow::kInitial);
  // Replies at the bare round trip, window in use: one more per reply.
  for (int i = 0; i < 10; ++i) w.on_reply(50, true);
  EXPECT_EQ(w.size(), RequestWindow::kInitial + 10);
  // A window that is not full tells nothing about a larger one.
  w.on_reply(50, false);
  EXPECT_EQ(w.size(), RequestWindow::kInitial + 10);
  for (int i = 0; i < 200; ++i) w.on_reply(50, true);
  EXPECT_EQ(w.size(), 64u);

  RequestWindow small(2);
  EXPECT_EQ(small.size(), 2u);
  for (int i = 0; i < 10; ++i) small.on_reply(10, true);
  EXPECT_EQ(small.size(), 2u);
}

TEST(RequestWindow, QueueInFrontOfTheRepliesStopsGrowthThenShrinks) {
  RequestWindow w(250);
  for (int i = 0; i < 28; ++i) w.on_reply(100, true);  // the bare round trip: 100 ms
  ASSERT_EQ(w.size(), 32u);
  // Latency twice the round trip: half the window waits in a queue. It stops growing at
  // once and gives back one request per window's worth of replies.
  uint32_t before = w.size();
  for (int i = 0; i < 64; ++i) w.on_reply(200, true);
  EXPECT_GT(w.queued(), RequestWindow::kShrinkAbove);
  EXPECT_LT(w.size(), before);
  EXPECT_GE(w.size(), before - 3);
  // The queue drains: latency back at the round trip, growth resumes, one per window's worth.
  before = w.size();
  for (int i = 0; i < 200; ++i) w.on_reply(100, true);
  EXPECT_EQ(w.queued(), 0u);
  EXPECT_GT(w.size(), before);
  EXPECT_LT(w.size(), before + 10);  // above the threshold it grows slowly

  // Jitter within the slack (a fast link's tick noise) is no queue.
  RequestWindow fast(64);
  for (int i = 0; i < 20; ++i) fast.on_reply(i % 2 == 0 ? 0 : RequestWindow::kSlackMs, true);
  EXPECT_EQ(fast.size(), RequestWindow::kInitial + 20);
}

TEST(RequestWindow, TimeOutsHalveAndChokesStartOver) {
  RequestWindow w(64);
  for (int i = 0; i < 36; ++i) w.on_reply(20, true);
  ASSERT_EQ(w.size(), 40u);
  w.on_timeout();
  EXPECT_EQ(w.size(), 20u);
  // After a time-out it grows slowly: the halved size is the new threshold.
  for (int i = 0; i < 20; ++i) w.on_reply(20, true);
  EXPECT_EQ(w.size(), 21u);
  for (int i = 0; i < 10; ++i) w.on_timeout();
  EXPECT_EQ(w.size(), 1u);
  w.on_choke();
  EXPECT_EQ(w.size(), RequestWindow::kInitial);
}

}  // namespace
}  // namespace wexa
