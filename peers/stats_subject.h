// What the traffic rankings need of a task, so the task (here) knows nothing of the writers
// (server/statistics.h) that walk it.
#pragma once

#include <cstdint>
#include <string>

namespace wexa {

enum class StatsPeriod { kDay = 0, kWeek = 1, kMonth = 2 };

// Tasks implement it; the engine walks them in table order.
class StatsSubject {
 public:
  virtual ~StatsSubject() = default;
  // Bytes uploaded in the period so far; the counter is set to 0 in the same step.
  virtual uint64_t take_period_upload(StatsPeriod p) = 0;
  // The same without the reset, and counts brought back from before a restart. A subject
  // that keeps its counts elsewhere may leave them out.
  virtual uint64_t period_upload(StatsPeriod) { return 0; }
  virtual void add_period_upload(StatsPeriod, uint64_t) {}
  // Size of the first file of a multi-file task, else the total size.
  virtual uint64_t stats_size() const = 0;
  virtual uint32_t stats_seeds() const = 0;  // other seeds known for the task
  virtual uint32_t stats_hits() const = 0;
  virtual std::string stats_path() const = 0;  // folder followed by the file name
};

}  // namespace wexa
