// Traffic meter over a sliding 10-second window of byte samples.
#pragma once

#include <cstdint>
#include <cstddef>
#include <deque>

namespace wexa {

class RateMeter {
 public:
  static constexpr uint32_t kWindowMs = 10000;

  // Drops every sample more than 10,000 ms older than this one, then appends it.
  void add(uint32_t tick, uint32_t bytes);

  // Adds a 0-byte sample at `now` (which ages the window), then returns bytes per second over
  // the window, or 0 when fewer than min_samples samples remain or the window has no width.
  uint32_t rate(uint32_t now, size_t min_samples);

  size_t samples() const { return q_.size(); }
  uint64_t sum() const { return sum_; }

 private:
  struct Sample {
    uint32_t tick;
    uint32_t bytes;
  };
  std::deque<Sample> q_;
  uint64_t sum_ = 0;
};

}  // namespace wexa
