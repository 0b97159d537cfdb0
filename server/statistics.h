// Traffic rankings written into the log folder: daily, weekly and monthly files of the tasks
// ordered by bytes uploaded in the period, and a monthly "rare" file of the tasks that
// uploaded nothing. Called from the engine's periodic pass; writes only when a period changed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peers/stats_subject.h"

namespace wexa {

struct LocalDate {
  int year = 1970;  // four digits
  int month = 1;    // 1-12
  int day = 1;      // 1-31
  int weekday = 4;  // 0 = Sunday
  bool operator==(const LocalDate&) const = default;
};

// The local date now; tests pass their own clock instead.
LocalDate local_date_now();

using StatsClock = std::function<LocalDate()>;
using StatsWalk = std::function<void(const std::function<void(StatsSubject&)>&)>;

class StatisticsWriters {
 public:
  // Stamps start at the clock's current date, so the period the server starts in writes nothing.
  explicit StatisticsWriters(StatsClock clock = local_date_now);
  ~StatisticsWriters();

  // Daily, weekly and monthly writers in that order. log_folder ends in '/'. Counts restored
  // from the state file go to the tasks of their paths as these appear; after a ranking is
  // written, and at least every kSaveEveryMs, the state file is saved (once restore() named it).
  void run(const std::string& log_folder, const StatsWalk& walk);

  // Reads the running counts saved at state_path (see statistics_state.h) and keeps saving
  // there. Counts of a period that is still running are kept; those of the period just ended
  // are kept too and their stamp set back, so the first pass writes that ranking as a server
  // that never stopped would have; older ones are dropped (as with the server down, that
  // period writes no file). A damaged or foreign file is ignored with a line.
  void restore(const std::string& state_path);
  // Writes the running counts now (the stop, and run()). False when it could not.
  bool save(const StatsWalk& walk);

  static constexpr uint32_t kSaveEveryMs = 60'000;

 private:
  struct Pending;
  StatsWalk with_pending(const StatsWalk& walk);

  StatsClock clock_;
  int day_stamp_;
  int weekday_stamp_;
  int month_stamp_;
  LocalDate current_;       // the date the running counts belong to: the last one seen
  std::string state_path_;  // empty: nothing is saved
  // Restored counts whose task has not come back yet (job replay runs after the start); they
  // rank under their path meanwhile, and are saved again until their periods end.
  std::vector<std::unique_ptr<Pending>> pending_;
  uint32_t last_save_ = 0;
  bool save_failing_ = false;
};

}  // namespace wexa
