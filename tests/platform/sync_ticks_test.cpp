// Critical sections, events and tick counts.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <type_traits>

#include "platform/sync.h"
#include "platform/ticks.h"

namespace wexa {
namespace {

// Tries the section from a new thread, which returns true only if no thread holds it. A successful
// try leaves at once, so the check leaves no hold.
bool try_from_other_thread(CriticalSection& cs) {
  bool got = false;
  std::thread t([&] {
    got = cs.try_enter();
    if (got) cs.leave();
  });
  t.join();
  return got;
}

TEST(CriticalSection, ReentrantAndTriedFromOtherThreads) {
  CriticalSection cs;
  cs.enter();
  {
    // Lock and TryLock succeed on the owning thread because the section is reentrant; each holder
    // leaves on destruction.
    Lock again(cs);  // the owner enters again
    TryLock tried(cs);
    EXPECT_TRUE(tried.owns());
    EXPECT_FALSE(try_from_other_thread(cs));
  }
  // Still held once after the inner holders let go.
  EXPECT_FALSE(try_from_other_thread(cs));
  cs.leave();
  EXPECT_TRUE(try_from_other_thread(cs));

  std::thread holder;
  // Manual-reset, not signalled: held tells the main thread the holder owns cs, and release lets
  // the holder finish.
  Event held(true), release(true);
  holder = std::thread([&] {
    Lock l(cs);
    held.set();
    release.wait();
  });
  // The main thread waits until the other thread surely holds cs, so the TryLock below meets a
  // held section.
  held.wait();
  {
    TryLock tried(cs);
    EXPECT_FALSE(tried.owns());
  }
  release.set();
  // After the join, the holder's Lock has left the section, so the TryLock below succeeds.
  holder.join();
  TryLock tried(cs);
  EXPECT_TRUE(tried.owns());
}

TEST(Event, AutoResetReleasesOneWaiter) {
  Event e;  // auto-reset, not signalled
  // A 20 ms wait on an unsignalled event times out and returns false.
  EXPECT_FALSE(e.wait(20));
  e.set();
  e.set();  // signalling twice still releases one wait
  EXPECT_TRUE(e.wait(0));
  EXPECT_FALSE(e.wait(0));

  std::atomic<int> released{0};
  std::thread a([&] { released += e.wait(1000); });
  std::thread b([&] { released += e.wait(1000); });
  e.set();
  a.join();
  b.join();
  // An auto-reset event lets one set release exactly one of the two waiters; the other times out
  // after 1000 ms.
  EXPECT_EQ(released, 1);
}

TEST(Event, ManualResetStaysUntilReset) {
  Event e(true, true);  // manual-reset, initially signalled
  EXPECT_TRUE(e.wait(0));
  EXPECT_TRUE(e.is_set());
  std::atomic<int> released{0};
  std::thread a([&] { released += e.wait(1000); });
  std::thread b([&] { released += e.wait(1000); });
  a.join();
  b.join();
  // A manual-reset event stays signalled, so both waiters are released.
  EXPECT_EQ(released, 2);
  e.reset();
  EXPECT_FALSE(e.wait(20));

  std::thread setter([&] {
    sleep_ms(30);
    e.set();
  });
  // kInfinite blocks until the setter signals after about 30 ms.
  EXPECT_TRUE(e.wait(Event::kInfinite));
  setter.join();
}

TEST(Ticks, MillisecondsOfTheMonotonicClockIn32Bits) {
  static_assert(std::is_same_v<decltype(tick_count()), uint32_t>);
  const auto mono_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000);
  };
  // Read between two readings of the clock: within them, however long this thread waited.
  const uint32_t low = mono_ms();
  const uint32_t ticks = tick_count();
  const uint32_t high = mono_ms();
  // Unsigned subtraction keeps the difference correct even if the 32-bit count wraps between the
  // readings.
  EXPECT_LE(static_cast<uint32_t>(ticks - low), static_cast<uint32_t>(high - low));

  uint32_t prev = tick_count();
  for (int i = 0; i < 1000; ++i) {
    uint32_t now = tick_count();
    // In modular arithmetic, a difference below 2^31 means the count moved forward or stayed the
    // same.
    EXPECT_LT(static_cast<uint32_t>(now - prev), 0x80000000u);  // never goes back
    prev = now;
  }
  uint32_t before = tick_count();
  sleep_ms(30);
  // The check uses 29 rather than 30 to allow for each reading being truncated to whole
  // milliseconds.
  EXPECT_GE(static_cast<uint32_t>(tick_count() - before), 29u);
}

}  // namespace
}  // namespace wexa
