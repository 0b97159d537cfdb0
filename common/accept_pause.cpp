/*
 * Backs a listener off when accepts fail for a shortage. failed() ignores every error except
 * kNoResources and lengthens the pause, succeeded() ends it and resets its length, and remaining()
 * measures against resume_at_.
 */
#include "common/accept_pause.h"

#include <algorithm>
#include <cstdio>

#include "common/log.h"

namespace wexa {

bool AcceptPause::failed(NetError e, uint32_t now) {
  if (e != NetError::kNoResources) return false;
  ++shortages_;
  if (pause_ms_ == 0)
    log_warn("%s: out of descriptors; new connections wait until some are free", what_.c_str());
  // Successive pauses run 50, 100, 200, 400 and 800 ms, then stay at 1000 while the shortage
  // lasts.
  pause_ms_ = pause_ms_ == 0 ? kFirstMs : std::min(kMaxMs, pause_ms_ * 2);
  resume_at_ = now + pause_ms_;
  pausing_ = true;
  return true;
}

void AcceptPause::succeeded() {
  pausing_ = false;
  if (pause_ms_ == 0) return;
  pause_ms_ = 0;
  log_info("%s: accepting connections again", what_.c_str());
}

uint32_t AcceptPause::remaining(uint32_t now) const {
  if (!pausing_) return 0;
  // The signed difference stays right when the millisecond clock wraps between now and resume_at_.
  const auto left = static_cast<int32_t>(resume_at_ - now);
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

bool AcceptPause::paused(uint32_t now) const { return remaining(now) > 0; }

}  // namespace wexa
