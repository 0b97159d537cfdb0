#include <gtest/gtest.h>

#include "content/piece_buffer.h"
#include "piece_test_util.h"

namespace wexa {
namespace {

using S = PieceBuffer::State;

TEST(PieceBuffer, BlockCountRoundsUp) {
  EXPECT_EQ(PieceBuffer(0, 16384).block_count(), 1u);
  EXPECT_EQ(PieceBuffer(0, 16385).block_count(), 2u);
  EXPECT_EQ(PieceBuffer(0, 524288).block_count(), 32u);
}

// Runs of several blocks: "last" means the piece is fully asked for once the run is taken.
TEST(PieceBuffer, PickRunsReportLastWhenTheRunEndsTheMissingBlocks) {
  PieceBuffer p(3, 8 * 16384 - 100);  // 8 blocks, the last one short
  struct Step {
    uint32_t want, first, count;
    bool last;
  } steps[] = {{4, 0, 4, false}, {4, 4, 4, true}};
  for (const auto& s : steps) {
    BlockRun r = p.pick(s.want, 1000);
    EXPECT_EQ(r.first, s.first);
    EXPECT_EQ(r.count, s.count);
    EXPECT_EQ(r.last, s.last);
  }
  // A run of one that is not the last block, on a piece of 5 blocks.
  PieceBuffer q(0, 5 * 16384);
  EXPECT_FALSE(q.pick(1, 0).last);
  EXPECT_FALSE(q.pick(3, 0).last);  // blocks 1-3
  BlockRun r = q.pick(4, 0);        // only block 4 is left
  EXPECT_EQ(r.first, 4u);
  EXPECT_EQ(r.count, 1u);
  EXPECT_TRUE(r.last);
}

TEST(PieceBuffer, RunStopsAtABlockThatIsNotMissing) {
  PieceBuffer p(0, 6 * 16384);
  auto data = test::pattern(16384);
  ASSERT_TRUE(p.store(2 * 16384, data.data(), 16384));
  BlockRun r = p.pick(4, 0);
  EXPECT_EQ(r.first, 0u);
  EXPECT_EQ(r.count, 2u);
  EXPECT_FALSE(r.last);  // blocks 3 to 5 still missing
  r = p.pick(4, 0);
  EXPECT_EQ(r.first, 3u);
  EXPECT_EQ(r.count, 3u);
  EXPECT_TRUE(r.last);
  // A re-picked block in the middle with nothing else missing fills the piece's requests.
  ASSERT_TRUE(p.expire(40000));  // block 0 is stale
  EXPECT_EQ(p.state(0), S::kMissing);
  r = p.pick(4, 40000);
  EXPECT_EQ(r.first, 0u);
  EXPECT_EQ(r.count, 1u);  // block 1 is requested, the run ends there
  EXPECT_TRUE(r.last);
}

TEST(PieceBuffer, AllRequestedRepeatsTheOldestThenStale) {
  PieceBuffer p(0, 3 * 16384);
  p.pick(1, 100);  // block 0 at 100
  p.pick(1, 50);   // block 1 at 50 (ticks need not grow)
  p.pick(1, 200);  // block 2 at 200
  BlockRun r = p.pick(1, 300);
  EXPECT_EQ(r.first, 1u);  // the oldest request
  EXPECT_EQ(r.count, 1u);
  EXPECT_TRUE(r.last);
  r = p.pick(1, 301);  // block 1 is now fresh; block 0 is the oldest
  EXPECT_EQ(r.first, 0u);

  // Older than 32 s: stale blocks come first; "last" clears while another stale one follows.
  PieceBuffer q(0, 3 * 16384);
  q.pick(3, 1000);
  r = q.pick(1, 1000 + 32000);  // exactly 32,000 ms is not stale: oldest rule, first on ties
  EXPECT_EQ(r.first, 0u);
  r = q.pick(1, 1000 + 32001);  // blocks 1 and 2 stale
  EXPECT_EQ(r.first, 1u);
  EXPECT_FALSE(r.last);
  r = q.pick(1, 1000 + 32001);
  EXPECT_EQ(r.first, 2u);
  EXPECT_TRUE(r.last);
}

TEST(PieceBuffer, ExpireMakesTheFirstStaleRequestMissing) {
  PieceBuffer p(0, 2 * 16384);
  p.pick(2, 0xFFFFF000u);  // ticks wrap around 2^32
  EXPECT_FALSE(p.expire(0xFFFFF000u + 32000));
  EXPECT_TRUE(p.expire(0xFFFFF000u + 32001));
  EXPECT_EQ(p.state(0), S::kMissing);
  EXPECT_EQ(p.state(1), S::kRequested);
  EXPECT_TRUE(p.expire(0xFFFFF000u + 32001));
  EXPECT_FALSE(p.expire(0xFFFFF000u + 32001));
}

TEST(PieceBuffer, StoreMarksOnlyBlocksItCoversCompletely) {
  const uint32_t len = 3 * 16384 + 500;  // last block 500 bytes
  auto data = test::pattern(len);
  struct Case {
    uint32_t offset, count;
    bool stored;
    S b0, b1, b2, b3;
  } cases[] = {
      {0, 16384, true, S::kReceived, S::kMissing, S::kMissing, S::kMissing},
      {0, 16000, true, S::kMissing, S::kMissing, S::kMissing, S::kMissing},  // short block
      {0, 2 * 16384 + 1, true, S::kReceived, S::kReceived, S::kMissing, S::kMissing},
      {3 * 16384, 500, true, S::kMissing, S::kMissing, S::kMissing, S::kReceived},
      {3 * 16384, 499, true, S::kMissing, S::kMissing, S::kMissing, S::kMissing},
      {100, 16384, true, S::kMissing, S::kMissing, S::kMissing, S::kMissing},  // straddles
      {100, 2 * 16384, true, S::kMissing, S::kReceived, S::kMissing, S::kMissing},
      {3 * 16384, 501, false, S::kMissing, S::kMissing, S::kMissing, S::kMissing},  // too long
      {len + 1, 0, false, S::kMissing, S::kMissing, S::kMissing, S::kMissing},
  };
  for (const auto& c : cases) {
    PieceBuffer p(0, len);
    EXPECT_EQ(p.store(c.offset, data.data(), c.count), c.stored) << c.offset << "+" << c.count;
    EXPECT_EQ(p.state(0), c.b0) << c.offset << "+" << c.count;
    EXPECT_EQ(p.state(1), c.b1) << c.offset << "+" << c.count;
    EXPECT_EQ(p.state(2), c.b2) << c.offset << "+" << c.count;
    EXPECT_EQ(p.state(3), c.b3) << c.offset << "+" << c.count;
    EXPECT_FALSE(p.complete());
  }
}

TEST(PieceBuffer, CompleteAfterEveryBlock) {
  const uint32_t len = 2 * 16384 + 7;
  auto data = test::pattern(len);
  PieceBuffer p(0, len);
  EXPECT_EQ(p.data(), nullptr);
  ASSERT_TRUE(p.store(16384, data.data() + 16384, 16384 + 7));
  EXPECT_TRUE(p.has_byte(16384));
  EXPECT_FALSE(p.has_byte(0));
  EXPECT_FALSE(p.complete());
  ASSERT_TRUE(p.store(0, data.data(), 16384));
  EXPECT_TRUE(p.complete());
  EXPECT_EQ(0, std::memcmp(p.data(), data.data(), len));
}

}  // namespace
}  // namespace wexa
