/*
 * Tests the process-wide count of connect attempts in flight. start(limit) counts an attempt at
 * most once, and only while the count is below the limit. finish() or the attempt's destruction
 * gives the slot back at most once. Threads that start attempts concurrently never see the count
 * pass the limit, and the count is back at zero once every attempt is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "peers/connect_attempts.h"

namespace wexa {
namespace {

TEST(ConnectAttempts, BoundedCountedOnceReturnedOnce) {
  // The count is shared by every attempt in the process, so this test needs all earlier attempts
  // to have given their slots back.
  ASSERT_EQ(connect_attempts_in_flight(), 0);
  {
    std::vector<std::unique_ptr<ConnectAttempt>> a;
    for (int i = 0; i < 4; ++i) a.push_back(std::make_unique<ConnectAttempt>());
    EXPECT_TRUE(a[0]->start(3));
    EXPECT_FALSE(a[0]->start(3)) << "one attempt counts once";
    EXPECT_TRUE(a[1]->start(3));
    EXPECT_TRUE(a[2]->start(3));
    EXPECT_FALSE(a[3]->start(3)) << "limit reached";
    EXPECT_EQ(connect_attempts_in_flight(), 3);

    // The connect completes, and later the connection is destroyed: one decrement only.
    EXPECT_TRUE(a[0]->finish());
    EXPECT_FALSE(a[0]->finish());
    EXPECT_EQ(connect_attempts_in_flight(), 2);
    a[0].reset();
    EXPECT_EQ(connect_attempts_in_flight(), 2);
    EXPECT_TRUE(a[3]->start(3)) << "the freed slot is usable";
    // a[1] started but never finished, so destroying it frees its slot: the count goes from 3
    // (a[1], a[2], a[3]) to 2.
    a[1].reset();  // destroyed while its connect was in flight
    EXPECT_EQ(connect_attempts_in_flight(), 2);
    // An attempt that never counted gives nothing back.
    ConnectAttempt never;
    EXPECT_FALSE(never.finish());
    EXPECT_EQ(connect_attempts_in_flight(), 2);
  }
  // Leaving the scope destroys a[2] and a[3], which both still count, so the count goes from 2 to
  // 0.
  EXPECT_EQ(connect_attempts_in_flight(), 0);
}

TEST(ConnectAttempts, ZeroLimitStillAllowsOne) {
  ConnectAttempt a, b;
  // With none in flight, a limit of 0 still admits one attempt, and the second is refused.
  EXPECT_TRUE(a.start(0));
  EXPECT_FALSE(b.start(0));
}

TEST(ConnectAttempts, ConcurrentAttemptsNeverPassTheLimit) {
  constexpr int kLimit = 5;
  std::atomic<int> over{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&over] {
      for (int i = 0; i < 2000; ++i) {
        ConnectAttempt a;
        // The count is read only after a successful start, so it includes this thread's slot. Each
        // attempt is destroyed at the end of its iteration and returns its slot, which is why the
        // final count is 0.
        if (a.start(kLimit) && connect_attempts_in_flight() > kLimit) ++over;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(connect_attempts_in_flight(), 0);
}

}  // namespace
}  // namespace wexa
