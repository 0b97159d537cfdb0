#include "common/rate_meter.h"

namespace wexa {

void RateMeter::add(uint32_t tick, uint32_t bytes) {
  // Unsigned differences keep the window right across the 49-day tick wrap.
  while (!q_.empty() && static_cast<uint32_t>(tick - q_.front().tick) > kWindowMs) {
    sum_ -= q_.front().bytes;
    q_.pop_front();
  }
  q_.push_back({tick, bytes});
  sum_ += bytes;
}

uint32_t RateMeter::rate(uint32_t now, size_t min_samples) {
  add(now, 0);
  if (q_.size() < min_samples) return 0;
  uint32_t width = now - q_.front().tick;
  if (width == 0) return 0;
  uint64_t r = sum_ * 1000 / width;
  return r > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(r);
}

}  // namespace wexa
