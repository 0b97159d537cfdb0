#include "server/statistics.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

namespace wexa {

namespace {

// Column names: position, upload (MB), size (MB), seeds, hits, file path.
constexpr char kHeader[] = "序号\t上传量(M)\t大小(M)\t种子数\t点击量\t文件路径\r\n";

struct Entry {
  uint64_t amount;
  StatsSubject* task;
};

bool write_ranking(const std::string& path, const std::vector<Entry>& entries) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fputs(kHeader, f);
  int pos = 1;
  for (const Entry& e : entries) {
    uint64_t upload_mb = (e.amount + 1048575) / 1048576;
    uint32_t size_mb = static_cast<uint32_t>(e.task->stats_size()) >> 20;
    std::fprintf(f, "%-4d\t%9llu\t", pos++, static_cast<unsigned long long>(upload_mb));
    std::fprintf(f, "%7u\t%6u\t", size_mb, e.task->stats_seeds() + 1);
    std::fprintf(f, "%6u\t", e.task->stats_hits());
    std::fprintf(f, "%s\r\n", e.task->stats_path().c_str());
  }
  return std::fclose(f) == 0;
}

std::string file_name(const char* fmt, const LocalDate& d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, d.year, d.month, d.day);
  return buf;
}

// Collects the period's amounts (resetting them), largest first; zero-amount tasks go to idle.
std::vector<Entry> collect(const StatsWalk& walk, StatsPeriod p, std::vector<Entry>* idle) {
  std::vector<Entry> ranked;
  walk([&](StatsSubject& t) {
    uint64_t amount = t.take_period_upload(p);
    if (amount != 0)
      ranked.push_back({amount, &t});
    else if (idle)
      idle->push_back({0, &t});
  });
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Entry& a, const Entry& b) { return a.amount > b.amount; });
  return ranked;
}

}  // namespace

LocalDate local_date_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday};
}

StatisticsWriters::StatisticsWriters(StatsClock clock) : clock_(std::move(clock)) {
  LocalDate d = clock_();
  day_stamp_ = d.day;
  weekday_stamp_ = d.weekday;
  month_stamp_ = d.month;
}

void StatisticsWriters::run(const std::string& log_folder, const StatsWalk& walk) {
  LocalDate d = clock_();
  if (d.day != day_stamp_) {
    day_stamp_ = d.day;
    write_ranking(log_folder + file_name("%04d-%02d-%02d.txt", d), collect(walk, StatsPeriod::kDay, nullptr));
  }
  if (d.weekday != weekday_stamp_) {
    weekday_stamp_ = d.weekday;
    if (d.weekday == 0)
      write_ranking(log_folder + file_name("%04d-%02d-%02dmonday.txt", d),
                    collect(walk, StatsPeriod::kWeek, nullptr));
  }
  if (d.month != month_stamp_) {
    month_stamp_ = d.month;
    std::vector<Entry> idle;
    auto ranked = collect(walk, StatsPeriod::kMonth, &idle);
    std::string name = file_name("%04d-%02d.txt", d);
    write_ranking(log_folder + name, ranked);
    write_ranking(log_folder + "rare" + name, idle);
  }
}

}  // namespace wexa
