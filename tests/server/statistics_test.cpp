#include "server/statistics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace wexa {
namespace {

namespace fs = std::filesystem;

struct FakeTask : StatsSubject {
  uint64_t counters[3] = {0, 0, 0};
  uint64_t size = 0;
  uint32_t seeds = 0, hits = 0;
  std::string path;

  void upload(uint64_t n) {
    for (auto& c : counters) c += n;
  }
  uint64_t take_period_upload(StatsPeriod p) override {
    return std::exchange(counters[static_cast<int>(p)], 0);
  }
  uint64_t stats_size() const override { return size; }
  uint32_t stats_seeds() const override { return seeds; }
  uint32_t stats_hits() const override { return hits; }
  std::string stats_path() const override { return path; }
};

constexpr char kHeader[] = "序号\t上传量(M)\t大小(M)\t种子数\t点击量\t文件路径\r\n";

class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wexa_stats_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    tasks_.resize(3);
    tasks_[0].path = "/media/a.rmvb";
    tasks_[0].size = 5u << 20;
    tasks_[0].seeds = 2;
    tasks_[0].hits = 7;
    tasks_[1].path = "/media/b.rmvb";
    tasks_[1].size = (3u << 20) + 12345;
    tasks_[2].path = "/media/c.rmvb";
  }
  void TearDown() override { fs::remove_all(dir_); }

  StatsWalk walk() {
    return [this](const std::function<void(StatsSubject&)>& fn) {
      for (auto& t : tasks_) fn(t);
    };
  }
  std::string folder() const { return dir_.string() + "/"; }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::vector<FakeTask> tasks_;
  LocalDate now_;
};

TEST_F(StatisticsTest, NothingWrittenWithinThePeriodTheServerStartedIn) {
  now_ = {2026, 12, 10, 4};
  StatisticsWriters w([this] { return now_; });
  tasks_[0].upload(100);
  w.run(folder(), walk());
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
  std::string expected = std::string(kHeader) +
                         "1   \t        4\t      3\t     1\t     0\t/media/b.rmvb\r\n"
                         "2   \t        1\t      5\t     3\t     7\t/media/a.rmvb\r\n";
  EXPECT_EQ(read("2026-12-11.txt"), expected);
  // The day counters were reset; the week and month counters keep growing.
  EXPECT_EQ(tasks_[0].counters[0], 0u);
  EXPECT_EQ(tasks_[0].counters[1], 1u);
  // The next pass on the same day writes nothing new.
  fs::remove(dir_ / "2026-12-11.txt");
  w.run(folder(), walk());
  EXPECT_TRUE(files().empty());
}

TEST_F(StatisticsTest, SaturdayToSundayWritesDailyAndWeeklyNamedAfterSunday) {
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
  EXPECT_EQ(files().size(), 3u);
}

TEST_F(StatisticsTest, MonthEndWritesDailyMonthlyAndRareWithNewMonth) {
  now_ = {2026, 12, 31, 4};
  StatisticsWriters w([this] { return now_; });
  tasks_[1].upload(10);
  now_ = {2027, 1, 1, 5};
  w.run(folder(), walk());
  EXPECT_EQ(files(), (std::vector<std::string>{"2027-01-01.txt", "2027-01.txt", "rare2027-01.txt"}));
  EXPECT_EQ(read("2027-01.txt"),
            std::string(kHeader) + "1   \t        1\t      3\t     1\t     0\t/media/b.rmvb\r\n");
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
  EXPECT_EQ(std::count(rare.begin(), rare.end(), '\n'), 4);
}

TEST_F(StatisticsTest, UnwritableFolderStillResetsCounters) {
  now_ = {2026, 12, 10, 4};
  StatisticsWriters w([this] { return now_; });
  tasks_[0].upload(5);
  now_ = {2026, 12, 11, 5};
  w.run(folder() + "missing/", walk());
  EXPECT_EQ(tasks_[0].counters[0], 0u);
}

}  // namespace
}  // namespace wexa
