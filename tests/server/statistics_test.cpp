/*
 * Tests the period rankings that StatisticsWriters writes from a walk over fake tasks. Each test
 * builds the writers on the clock lambda, moves now_ past a day, week or month boundary, and then
 * calls run(). It checks which files appear in the temp folder, their rows, and which period
 * counters were zeroed. restore() and save() carry counts through a state file in the same folder,
 * so a new set of writers picks them up. Encoding and decoding of that state are checked against
 * damaged input.
 */
#include "server/statistics.h"

#include "server/statistics_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "common/digest.h"
#include "tests/support/files.h"

namespace wexa {
namespace {

namespace fs = std::filesystem;

// The tests read counters[0] as the day, counters[1] as the week and counters[2] as the month,
// indexed by StatsPeriod cast to int.
struct FakeTask : StatsSubject {
  uint64_t counters[3] = {0, 0, 0};
  uint64_t size = 0;
  uint32_t seeds = 0, hits = 0;
  std::string path;

  // One upload adds to all three periods at once, so each period's ranking sees the same bytes
  // until that period is taken.
  void upload(uint64_t n) {
    for (auto& c : counters) c += n;
  }
  // std::exchange returns the count and zeroes it in one step, so a period's upload is taken
  // exactly once by the ranking that writes it.
  uint64_t take_period_upload(StatsPeriod p) override {
    return std::exchange(counters[static_cast<int>(p)], 0);
  }
  uint64_t period_upload(StatsPeriod p) override { return counters[static_cast<int>(p)]; }
  void add_period_upload(StatsPeriod p, uint64_t n) override { counters[static_cast<int>(p)] += n; }
  uint64_t stats_size() const override { return size; }
  uint32_t stats_seeds() const override { return seeds; }
  uint32_t stats_hits() const override { return hits; }
  std::string stats_path() const override { return path; }
};

// Every ranking file begins with this header and uses CRLF line ends; a month with no uploads is
// this line alone.
constexpr char kHeader[] = "序号\t上传量(M)\t大小(M)\t种子数\t点击量\t文件路径\r\n";

class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    tasks_.resize(3);
    tasks_[0].path = "/media/a.rmvb";
    // 5 << 20 bytes is exactly 5 MB, shown as 5 in the size column.
    tasks_[0].size = 5u << 20;
    tasks_[0].seeds = 2;
    tasks_[0].hits = 7;
    tasks_[1].path = "/media/b.rmvb";
    // 3 MB plus 12345 bytes shows as 3 in the size column, so size is rounded down while upload is
    // rounded up.
    tasks_[1].size = (3u << 20) + 12345;
    tasks_[2].path = "/media/c.rmvb";
  }

  // The walk visits whatever is in tasks_ at call time, so erasing an entry hides that task from
  // the writers.
  StatsWalk walk() {
    return [this](const std::function<void(StatsSubject&)>& fn) {
      for (auto& t : tasks_) fn(t);
    };
  }
  std::string folder() const { return dir_.path(); }
  std::string read(const std::string& name) const { return test::read_text(dir_ / name); }
  void empty_folder() const {
    // The entries are collected first so the directory is not changed while it is being iterated.
    const std::vector<fs::path> entries(fs::directory_iterator(dir_.path()), fs::directory_iterator());
    for (const fs::path& p : entries) fs::remove_all(p);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    // Sorted so that comparisons against expected vectors do not depend on directory order.
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir dir_{"stats"};
  std::vector<FakeTask> tasks_;
  // The writers read this through their lambda on every pass, so tests can move the clock after
  // construction.
  LocalDate now_;
};

TEST_F(StatisticsTest, NothingWrittenWithinThePeriodTheServerStartedIn) {
  now_ = {2026, 12, 10, 4};
  StatisticsWriters w([this] { return now_; });
  tasks_[0].upload(100);
  w.run(folder(), walk());
  // The writers were built on the same day, so no period has ended yet.
  EXPECT_TRUE(files().empty());
}

TEST_F(StatisticsTest, MidnightWritesTheDailyRankingLargestFirst) {
  now_ = {2026, 12, 10, 4};
  StatisticsWriters w([this] { return now_; });
  tasks_[0].upload(1);                    // 1 byte counts as 1 MB
  tasks_[1].upload(3 * 1048576 + 1);      // rounds up to 4 MB
  now_ = {2026, 12, 11, 5};
  w.run(folder(), walk());
  ASSERT_EQ(files(), std::vector<std::string>{"2026-12-11.txt"});
  // b's 4 MB ranks above a's 1 MB. The seeds column shows one more than stats_seeds: b has 0 and
  // shows 1, a has 2 and shows 3.
  std::string expected = std::string(kHeader) +
                         "1   \t        4\t      3\t     1\t     0\t/media/b.rmvb\r\n"
                         "2   \t        1\t      5\t     3\t     7\t/media/a.rmvb\r\n";
  EXPECT_EQ(read("2026-12-11.txt"), expected);
  // The day counters were reset; the week and month counters keep growing.
  EXPECT_EQ(tasks_[0].counters[0], 0u);
  EXPECT_EQ(tasks_[0].counters[1], 1u);
  // The next pass on the same day writes nothing new.
  fs::remove(dir_ / "2026-12-11.txt");
  // The file was removed, yet nothing is rewritten, because the writers already handled the 11th.
  w.run(folder(), walk());
  EXPECT_TRUE(files().empty());
}

TEST_F(StatisticsTest, SaturdayToSundayWritesDailyAndWeeklyNamedAfterSunday) {
  // The fourth field is the weekday, with 0 as Sunday, as the dates in this test show. The weekly
  // file is named after the Sunday, with a "monday" suffix.
  now_ = {2026, 12, 12, 6};  // Saturday
  StatisticsWriters w([this] { return now_; });
  tasks_[2].upload(2 * 1048576);
  now_ = {2026, 12, 13, 0};
  w.run(folder(), walk());
  EXPECT_EQ(files(), (std::vector<std::string>{"2026-12-13.txt", "2026-12-13monday.txt"}));
  EXPECT_EQ(read("2026-12-13monday.txt"),
            std::string(kHeader) + "1   \t        2\t      0\t     1\t     0\t/media/c.rmvb\r\n");
  // Monday: a new daily file, no weekly one.
  now_ = {2026, 12, 14, 1};
  w.run(folder(), walk());
  // Two files from Sunday plus Monday's daily file make 3.
  EXPECT_EQ(files().size(), 3u);
}

TEST_F(StatisticsTest, MonthEndWritesDailyMonthlyAndRareWithNewMonth) {
  // Dec 31 to Jan 1 crosses a day, a month and a year, so the monthly and rare files take the new
  // month's name.
  now_ = {2026, 12, 31, 4};
  StatisticsWriters w([this] { return now_; });
  tasks_[1].upload(10);
  now_ = {2027, 1, 1, 5};
  w.run(folder(), walk());
  EXPECT_EQ(files(), (std::vector<std::string>{"2027-01-01.txt", "2027-01.txt", "rare2027-01.txt"}));
  EXPECT_EQ(read("2027-01.txt"),
            std::string(kHeader) + "1   \t        1\t      3\t     1\t     0\t/media/b.rmvb\r\n");
  // The rare list holds the tasks that uploaded nothing in the month, so b, which uploaded 10
  // bytes, is absent.
  EXPECT_EQ(read("rare2027-01.txt"), std::string(kHeader) +
                                         "1   \t        0\t      5\t     3\t     7\t/media/a.rmvb\r\n"
                                         "2   \t        0\t      0\t     1\t     0\t/media/c.rmvb\r\n");
}

TEST_F(StatisticsTest, MonthWithoutUploadsHasHeaderOnlyAndRareListsEveryTask) {
  now_ = {2026, 11, 30, 1};
  StatisticsWriters w([this] { return now_; });
  now_ = {2026, 12, 1, 2};
  w.run(folder(), walk());
  EXPECT_EQ(read("2026-12.txt"), kHeader);
  std::string rare = read("rare2026-12.txt");
  // Four lines are the header plus one line for each of the three tasks.
  EXPECT_EQ(std::count(rare.begin(), rare.end(), '\n'), 4);
}

TEST_F(StatisticsTest, UnwritableFolderStillResetsCounters) {
  now_ = {2026, 12, 10, 4};
  StatisticsWriters w([this] { return now_; });
  tasks_[0].upload(5);
  now_ = {2026, 12, 11, 5};
  // The folder does not exist, so the write fails. The day counter is still taken, so that day's
  // bytes are not carried into the next day.
  w.run(folder() + "missing/", walk());
  EXPECT_EQ(tasks_[0].counters[0], 0u);
}


// The running counts survive a restart: saved beside the rankings, read back by a new set of
// writers, handed to each task when it is back; the ranking written next holds them.
TEST_F(StatisticsTest, RunningCountsSurviveARestartByTheirPeriods) {
  struct Case {
    const char* what;
    LocalDate saved, now;
    std::vector<std::string> files_at_first_pass;
    PeriodCounts restored;  // of a.rmvb, which uploaded 7 bytes in every period before the save
  };
  // A restored period counts only while it is still current. A crossed period is written at the
  // first pass, and a save from a later date restores nothing.
  const Case cases[] = {
      {"same day", {2026, 12, 10, 4}, {2026, 12, 10, 4}, {}, {7, 7, 7}},
      {"yesterday: the daily ranking", {2026, 12, 9, 3}, {2026, 12, 10, 4}, {"2026-12-10.txt"}, {0, 7, 7}},
      {"Saturday to Sunday", {2026, 12, 12, 6}, {2026, 12, 13, 0}, {"2026-12-13.txt", "2026-12-13monday.txt"}, {0, 0, 7}},
      {"three days ago, same week", {2026, 12, 7, 1}, {2026, 12, 10, 4}, {}, {0, 7, 7}},
      {"last week, same month", {2026, 12, 2, 3}, {2026, 12, 10, 4}, {}, {0, 0, 7}},
      {"last month, mid-month: the monthly ranking", {2026, 11, 20, 5}, {2026, 12, 10, 4},
       {"2026-12.txt", "rare2026-12.txt"}, {0, 0, 0}},
      {"two months ago", {2026, 10, 20, 2}, {2026, 12, 10, 4}, {}, {0, 0, 0}},
      {"a later date", {2026, 12, 11, 5}, {2026, 12, 10, 4}, {}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    empty_folder();
    const std::string state = folder() + kRankingStateFile;
    {
      now_ = c.saved;
      StatisticsWriters before([this] { return now_; });
      before.restore(state);
      // Zeroing first means the state saved holds only the 7 bytes uploaded just below.
      for (auto& t : tasks_) t.counters[0] = t.counters[1] = t.counters[2] = 0;
      tasks_[0].upload(7);
      ASSERT_TRUE(before.save(walk()));
    }
    // The counters are cleared again, so anything seen after restore can only have come from the
    // state file.
    for (auto& t : tasks_) t.counters[0] = t.counters[1] = t.counters[2] = 0;
    now_ = c.now;
    StatisticsWriters after([this] { return now_; });
    after.restore(state);
    after.run(folder(), walk());
    std::vector<std::string> want = c.files_at_first_pass;
    want.push_back(kRankingStateFile);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files(), want);
    EXPECT_EQ(PeriodCounts({tasks_[0].counters[0], tasks_[0].counters[1], tasks_[0].counters[2]}), c.restored);
    for (const std::string& f : c.files_at_first_pass)
      if (!f.starts_with("rare")) {
        EXPECT_NE(read(f).find("/media/a.rmvb"), std::string::npos) << f;
      }
  }
}

// Counts of a task that is not back yet (job replay comes after the start) rank under their
// path and are saved again; the task takes them once it is back.
TEST_F(StatisticsTest, RestoredCountsWaitForTheirTask) {
  const std::string state = folder() + kRankingStateFile;
  now_ = {2026, 12, 10, 4};
  {
    StatisticsWriters before([this] { return now_; });
    before.restore(state);
    tasks_[1].upload(5 * 1048576);
    ASSERT_TRUE(before.save(walk()));
  }
  tasks_[1].counters[0] = tasks_[1].counters[1] = tasks_[1].counters[2] = 0;
  StatisticsWriters after([this] { return now_; });
  after.restore(state);
  const std::vector<FakeTask> all = tasks_;
  // b.rmvb is now missing from the walk, so its restored counts have no live task to go to.
  tasks_.erase(tasks_.begin() + 1);  // b.rmvb is not back
  now_ = {2026, 12, 11, 5};
  after.run(folder(), walk());
  // The 5 MB ranks under b's path with size 0 and seeds shown as 1, since no task supplies those
  // fields.
  EXPECT_NE(read("2026-12-11.txt").find("        5\t      0\t     1\t     0\t/media/b.rmvb"), std::string::npos);
  // This save runs without b in the walk and must still carry b's pending counts.
  ASSERT_TRUE(after.save(walk()));
  tasks_ = all;
  // This is a second pass on the 11th, after b is back, so b takes its week and month counts.
  after.run(folder(), walk());
  EXPECT_EQ(tasks_[1].counters[1], 5u * 1048576);  // the week's and month's counts went on
  EXPECT_EQ(tasks_[1].counters[0], 0u);              // the day's were written
}

// The SHA-1 digest is appended last, which is why the tests treat the final 20 bytes of an
// encoding as the digest.
std::vector<uint8_t> with_digest(std::vector<uint8_t> body) {
  const Sha1Digest d = sha1(body.data(), body.size());
  body.insert(body.end(), d.begin(), d.end());
  return body;
}

// A state file that is damaged or not ours is ignored with a line, never trusted: the counts
// start from zero, and the next save writes a good one.
TEST_F(StatisticsTest, DamagedOrForeignStateIsIgnored) {
  RankingState good;
  good.saved = {2026, 12, 10, 4};
  good.counts["/media/a.rmvb"] = {1, 2, 3};
  const std::vector<uint8_t> bytes = encode_ranking_state(good);
  std::string why;
  ASSERT_EQ(decode_ranking_state(bytes, &why), good);
  // The body drops the digest, so set() can change one field and sign it again. This reaches the
  // field checks behind the digest check.
  std::vector<uint8_t> body(bytes.begin(), bytes.end() - 20);
  auto set = [&](size_t at, uint8_t v) {
    auto b = body;
    b[at] = v;
    return with_digest(b);
  };
  std::vector<uint8_t> flipped = bytes;
  // The bit is flipped without a new digest, so only the digest check can reject this input.
  flipped[30] ^= 1;
  std::vector<uint8_t> longer = body;
  longer.push_back(0);
  std::vector<uint8_t> twice = body;
  // The entry count is raised to 2 and the first entry is appended again, so the same path appears
  // twice under a valid digest.
  twice[16] = 2;
  twice.insert(twice.end(), body.begin() + 20, body.end());
  const std::pair<const char*, std::vector<uint8_t>> bad[] = {
      {"empty", {}},
      {"text", {'h', 'e', 'l', 'l', 'o'}},
      {"cut", std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)},
      {"flipped bit", flipped},
      {"other magic", set(7, '2')},
      {"month 13", set(10, 13)},
      {"weekday 7", set(12, 7)},
      {"more entries than bytes", set(16, 2)},
      {"huge count", set(19, 0xFF)},
      {"empty path", with_digest([&] { auto b = body; b[20] = 0; b[21] = 0; return b; }())},
      {"trailing byte", with_digest(longer)},
      {"a path twice", with_digest(twice)},
  };
  // Each bad input is first rejected by decode_ranking_state directly.
  for (const auto& [what, b] : bad) EXPECT_FALSE(decode_ranking_state(b, &why).has_value()) << what;

  now_ = {2026, 12, 10, 4};
  // Each bad input is then written as the state file, to check that restore() ignores it rather
  // than failing.
  for (const auto& [what, b] : bad) {
    SCOPED_TRACE(what);
    {
      std::ofstream out(dir_ / kRankingStateFile, std::ios::binary);
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    tasks_[0].counters[0] = tasks_[0].counters[1] = tasks_[0].counters[2] = 0;
    StatisticsWriters w([this] { return now_; });
    w.restore(folder() + kRankingStateFile);
    w.run(folder(), walk());
    // a.rmvb's month count staying 0 shows that none of the {1, 2, 3} from the encoded state
    // reached the task.
    EXPECT_EQ(tasks_[0].counters[2], 0u);
  }
}
}  // namespace
}  // namespace wexa
