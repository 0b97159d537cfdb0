// Traffic rankings written into the log folder: daily, weekly and monthly files of the tasks
// ordered by bytes uploaded in the period, and a monthly "rare" file of the tasks that
// uploaded nothing. Called from the engine's periodic pass; writes only when a period changed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace wexa {

enum class StatsPeriod { kDay = 0, kWeek = 1, kMonth = 2 };

// What a ranking needs of one task. Tasks implement it; the engine walks them in table order.
class StatsSubject {
 public:
  virtual ~StatsSubject() = default;
  // Bytes uploaded in the period so far; the counter is set to 0 in the same step.
  virtual uint64_t take_period_upload(StatsPeriod p) = 0;
  // Size of the first file of a multi-file task, else the total size.
  virtual uint64_t stats_size() const = 0;
  virtual uint32_t stats_seeds() const = 0;  // other seeds known for the task
  virtual uint32_t stats_hits() const = 0;
  virtual std::string stats_path() const = 0;  // folder followed by the file name
};

struct LocalDate {
  int year = 1970;  // four digits
  int month = 1;    // 1-12
  int day = 1;      // 1-31
  int weekday = 4;  // 0 = Sunday
};

// The local date now; tests pass their own clock instead.
LocalDate local_date_now();

using StatsClock = std::function<LocalDate()>;
using StatsWalk = std::function<void(const std::function<void(StatsSubject&)>&)>;

class StatisticsWriters {
 public:
  // Stamps start at the clock's current date, so the period the server starts in writes nothing.
  explicit StatisticsWriters(StatsClock clock = local_date_now);

  // Daily, weekly and monthly writers in that order. log_folder ends in '/'.
  void run(const std::string& log_folder, const StatsWalk& walk);

 private:
  StatsClock clock_;
  int day_stamp_;
  int weekday_stamp_;
  int month_stamp_;
};

}  // namespace wexa
