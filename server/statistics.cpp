/*
 * Writes the traffic rankings and carries their running counts across restarts. On each pass,
 * run() compares the clock's date with per-period stamps, and for each changed period it drains
 * that period's counts from every subject into a sorted file. Counts restored from the state file
 * wait in pending_ until a task with the same path appears in a walk. with_pending() merges them
 * into that task once and, until then, ranks them under their path. save() writes the merged
 * counts to the state file after each ranking and at intervals.
 */
#include "server/statistics.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "common/log.h"
#include "platform/files.h"
#include "platform/ticks.h"
#include "server/statistics_state.h"

namespace wexa {

namespace {

// Column names: position, upload (MB), size (MB), seeds, hits, file path.
constexpr char kHeader[] = "序号\t上传量(M)\t大小(M)\t种子数\t点击量\t文件路径\r\n";

// The task pointer does not own the task and is used only while the walk that produced it lasts.
struct Entry {
  uint64_t amount;
  StatsSubject* task;
};

// Writes the header and then one tab-separated line per entry, numbering from 1 in the given
// order; the result comes only from fclose.
bool write_ranking(const std::string& path, const std::vector<Entry>& entries) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fputs(kHeader, f);
  int pos = 1;
  for (const Entry& e : entries) {
    // Rounds up to whole megabytes: 1 byte gives 1, 1048576 gives 1, 1048577 gives 2.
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
  // take_period_upload zeroes the period as it reads, so each period's bytes are ranked once; with
  // idle null, zero-amount subjects are dropped.
  std::vector<Entry> ranked;
  walk([&](StatsSubject& t) {
    uint64_t amount = t.take_period_upload(p);
    if (amount != 0)
      ranked.push_back({amount, &t});
    else if (idle)
      idle->push_back({0, &t});
  });
  // A stable sort keeps walk order among equal amounts.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Entry& a, const Entry& b) { return a.amount > b.amount; });
  return ranked;
}

}  // namespace

LocalDate local_date_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  local_time(now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday};
}

// Counts restored for a path whose task is not back yet.
struct StatisticsWriters::Pending : StatsSubject {
  std::string path;
  PeriodCounts counts{};
  // Like a task, reading a period for a ranking empties it; size, seeds and hits are zero, so only
  // the path and upload are real.
  uint64_t take_period_upload(StatsPeriod p) override {
    return std::exchange(counts[static_cast<size_t>(p)], 0);
  }
  uint64_t period_upload(StatsPeriod p) override { return counts[static_cast<size_t>(p)]; }
  void add_period_upload(StatsPeriod p, uint64_t n) override { counts[static_cast<size_t>(p)] += n; }
  uint64_t stats_size() const override { return 0; }
  uint32_t stats_seeds() const override { return 0; }
  uint32_t stats_hits() const override { return 0; }
  std::string stats_path() const override { return path; }
};

namespace {
// A stamp no date has: the first pass finds its period changed.
constexpr int kChanged = -1;
constexpr StatsPeriod kPeriods[] = {StatsPeriod::kDay, StatsPeriod::kWeek, StatsPeriod::kMonth};
}  // namespace

// With all stamps equal to today, nothing is written until a period changes, unless restore() sets
// a stamp to kChanged.
StatisticsWriters::StatisticsWriters(StatsClock clock) : clock_(std::move(clock)) {
  LocalDate d = clock_();
  day_stamp_ = d.day;
  weekday_stamp_ = d.weekday;
  month_stamp_ = d.month;
  current_ = d;
}

StatisticsWriters::~StatisticsWriters() = default;

// Captures walk by reference, so the returned function must not outlive it. A matching pending
// entry is added to the task and erased, so it merges only once; leftover entries with any nonzero
// count are passed after the tasks.
StatsWalk StatisticsWriters::with_pending(const StatsWalk& walk) {
  return [this, &walk](const std::function<void(StatsSubject&)>& fn) {
    walk([&](StatsSubject& t) {
      if (!pending_.empty()) {
        const std::string path = t.stats_path();
        auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p->path == path; });
        if (it != pending_.end()) {
          for (StatsPeriod p : kPeriods) t.add_period_upload(p, (*it)->counts[static_cast<size_t>(p)]);
          pending_.erase(it);
        }
      }
      fn(t);
    });
    for (auto& p : pending_)
      if (p->counts != PeriodCounts{}) fn(*p);
  };
}

void StatisticsWriters::restore(const std::string& state_path) {
  state_path_ = state_path;
  last_save_ = tick_count();
  std::vector<uint8_t> bytes;
  std::string why;
  const ReadStatus r = read_file_prefix(state_path, kMaxStateBytes + 1, &bytes, &why);
  // A missing file is the normal first start: no warning, and state_path_ stays set so later saves
  // create it.
  if (r == ReadStatus::missing) return;
  std::optional<RankingState> s;
  if (r == ReadStatus::error) {
    log_warn("rankings: %s cannot be read (%s); the running counts start from zero", state_path.c_str(), why.c_str());
    return;
  }
  s = decode_ranking_state(bytes, &why);
  if (!s) {
    log_warn("rankings: %s ignored (%s); the running counts start from zero and it is rewritten", state_path.c_str(),
             why.c_str());
    return;
  }
  const LocalDate now = clock_();
  const int64_t saved_day = days_since_epoch(s->saved), today = days_since_epoch(now);
  if (saved_day > today) {
    log_warn("rankings: %s was saved on a later date (%04d-%02d-%02d); its counts are not used", state_path.c_str(),
             s->saved.year, s->saved.month, s->saved.day);
    return;
  }
  // Which periods' counts still count: the running one, or the one just ended (its stamp is
  // set back, so the first pass writes the ranking named as a running server would name it).
  bool keep[3] = {false, false, false};
  // A save from yesterday keeps the day counts and marks the day changed, so the first run writes
  // yesterday's ranking.
  if (saved_day == today) {
    keep[0] = true;
  } else if (saved_day == today - 1) {
    keep[0] = true;
    day_stamp_ = kChanged;
  }
  // Weeks start on Sunday. For a save on Saturday, day N (weekday 6), and today Sunday, N+1:
  // saved_week is N-6 and this_week is N+1, one week apart. The week is kept because the weekly
  // file is written only on a Sunday.
  const int64_t saved_week = saved_day - s->saved.weekday, this_week = today - now.weekday;
  if (saved_week == this_week) {
    keep[1] = true;
  } else if (saved_week == this_week - 7 && now.weekday == 0) {
    keep[1] = true;
    weekday_stamp_ = kChanged;
  }
  // A month index: January 2024 gives 24288 and December 2023 gives 24287, so that save counts as
  // the month just ended.
  const int saved_month = s->saved.year * 12 + s->saved.month - 1, this_month = now.year * 12 + now.month - 1;
  if (saved_month == this_month) {
    keep[2] = true;
  } else if (saved_month == this_month - 1) {
    keep[2] = true;
    month_stamp_ = kChanged;
  }
  size_t kept = 0;
  for (auto& [path, counts] : s->counts) {
    auto p = std::make_unique<Pending>();
    p->path = path;
    for (size_t i = 0; i < 3; ++i) p->counts[i] = keep[i] ? counts[i] : 0;
    // Files whose every kept period is zero are not restored.
    if (p->counts == PeriodCounts{}) continue;
    pending_.push_back(std::move(p));
    ++kept;
  }
  log_info("rankings: running counts of %zu of %zu files restored from %s (saved %04d-%02d-%02d%s)", kept,
           s->counts.size(), state_path.c_str(), s->saved.year, s->saved.month, s->saved.day,
           keep[0] && keep[1] && keep[2] ? "" : "; the periods that ended since are dropped");
}

bool StatisticsWriters::save(const StatsWalk& walk) {
  if (state_path_.empty()) return true;
  RankingState s;
  s.saved = current_;
  with_pending(walk)([&](StatsSubject& t) {
    PeriodCounts c;
    for (StatsPeriod p : kPeriods) c[static_cast<size_t>(p)] = t.period_upload(p);
    const std::string path = t.stats_path();
    // Once the map holds kMaxStateEntries paths, every further subject is skipped, even one whose
    // path is already present.
    if (c == PeriodCounts{} || path.empty() || path.size() > kMaxStatePath || s.counts.size() >= kMaxStateEntries)
      return;
    // Two tasks of one path (a published file fetched again elsewhere is not one): counted together.
    PeriodCounts& to = s.counts[path];
    for (size_t i = 0; i < 3; ++i) to[i] += c[i];
  });
  const std::vector<uint8_t> bytes = encode_ranking_state(s);
  std::string why;
  // Set before the write, so after a failure the next attempt still waits kSaveEveryMs. Only the
  // first of a run of failures is logged.
  last_save_ = tick_count();
  if (!replace_file(state_path_, state_path_ + ".tmp", bytes.data(), bytes.size(), &why)) {
    if (!save_failing_) log_warn("rankings: running counts not saved: %s", why.c_str());
    save_failing_ = true;
    return false;
  }
  save_failing_ = false;
  return true;
}

void StatisticsWriters::run(const std::string& log_folder, const StatsWalk& tasks) {
  const StatsWalk walk = with_pending(tasks);
  // A walk that does nothing but move restored counts onto tasks that are back since the last
  // pass.
  if (!pending_.empty()) walk([](StatsSubject&) {});  // restored counts to the tasks now back
  LocalDate d = clock_();
  current_ = d;
  const int day = day_stamp_, weekday = weekday_stamp_, month = month_stamp_;
  if (d.day != day_stamp_) {
    day_stamp_ = d.day;
    // Named after the date the pass sees, which is the day after the one it ranks.
    write_ranking(log_folder + file_name("%04d-%02d-%02d.txt", d), collect(walk, StatsPeriod::kDay, nullptr));
  }
  if (d.weekday != weekday_stamp_) {
    // The stamp follows every day, but the week's counts are drained and written only when Sunday
    // arrives.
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
    // The rare file takes the zero-amount subjects that the same collect pass found.
    write_ranking(log_folder + "rare" + name, idle);
  }
  // Drops pending entries that every ranking has now emptied.
  std::erase_if(pending_, [](const auto& p) { return p->counts == PeriodCounts{}; });
  const bool wrote = day != day_stamp_ || weekday != weekday_stamp_ || month != month_stamp_;
  // At once after a ranking: a restart must not count the period just written again.
  if (!state_path_.empty() && (wrote || tick_count() - last_save_ >= kSaveEveryMs)) save(tasks);
}

}  // namespace wexa
