// The send limit's pace with chosen tick counts: how often a table's send pass comes for each
// limit, a limit changed between passes, 0, a worker that turns late, and ticks that wrap.
#include <gtest/gtest.h>

#include <vector>

#include "gateway/send_pacer.h"

namespace wexa {
namespace {

// The ticks of the passes a worker makes in `span` ms from `start` when it turns exactly as
// long after each turn as the pacer tells it.
std::vector<uint32_t> passes(uint32_t start, uint32_t span, uint32_t limit) {
  SendPacer p(start);
  std::vector<uint32_t> at;
  for (uint32_t now = start; now - start < span;) {
    const SendPacer::Turn t = p.turn(now, limit);
    if (t.send) at.push_back(now);
    EXPECT_GE(t.wait_ms, 1u);
    EXPECT_LE(t.wait_ms, SendPacer::kMaxWaitMs);
    now += t.wait_ms;
  }
  return at;
}

TEST(SendPacer, PassesComeOneIntervalApartSoAStreamGetsTheLimit) {
  struct Case {
    uint32_t limit;     // KiB/s
    uint32_t interval;  // 16000 / limit: a pass comes only once more than this has gone
  };
  const Case cases[] = {{1, 16000}, {16, 1000}, {64, 250}, {1000, 16}, {16000, 1}, {60000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    for (uint32_t start : {0u, 0xFFFFF000u}) {  // also across the tick counter's wrap
      const std::vector<uint32_t> at = passes(start, 64000, c.limit);
      ASSERT_GE(at.size(), 2u);
      for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], c.interval + 1) << i;
    }
  }
}

TEST(SendPacer, ANewLimitCountsFromTheLastPass) {
  SendPacer p(0);
  EXPECT_FALSE(p.turn(500, 16).send);
  EXPECT_EQ(p.turn(500, 16).wait_ms, 501u);  // due once more than 1000 ms have gone
  // Raised to 64 (250 ms): due at once, 500 ms having gone.
  EXPECT_TRUE(p.turn(500, 64).send);
  EXPECT_EQ(p.turn(500, 64).wait_ms, 251u);
  // Lowered to 1 (16 s): the worker still turns every second to read it again.
  EXPECT_FALSE(p.turn(600, 1).send);
  EXPECT_EQ(p.turn(600, 1).wait_ms, SendPacer::kMaxWaitMs);
  EXPECT_TRUE(p.turn(16501, 1).send);
}

TEST(SendPacer, LimitZeroSendsNothingAndARaiseSendsAtOnce) {
  SendPacer p(0);
  for (uint32_t now = 0; now < 10000; now += 1000) {
    const SendPacer::Turn t = p.turn(now, 0);
    EXPECT_FALSE(t.send) << now;
    EXPECT_EQ(t.wait_ms, SendPacer::kMaxWaitMs);
  }
  EXPECT_TRUE(p.turn(10000, 16).send);
}

TEST(SendPacer, AWorkerThatTurnsLateMakesOnePassNotABurst) {
  SendPacer p(0);
  EXPECT_TRUE(p.turn(5000, 16).send);  // five intervals late
  EXPECT_FALSE(p.turn(5000, 16).send);
  EXPECT_FALSE(p.turn(5999, 16).send);
  EXPECT_EQ(p.turn(5999, 16).wait_ms, 2u);
  EXPECT_TRUE(p.turn(6001, 16).send);
}

TEST(SendPacer, RestartCountsAfreshFromTheNewRun) {
  SendPacer p(0);
  p.restart(100000);
  EXPECT_FALSE(p.turn(100500, 16).send);
  EXPECT_TRUE(p.turn(101001, 16).send);
}

}  // namespace
}  // namespace wexa
