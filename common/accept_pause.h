// What a listener does when accept fails for want of descriptors or socket memory. The
// waiters are level-triggered: a listener that stays watched reports the same waiting client
// again at once, and its thread spends a core on failed accepts while serving nobody. So the
// listener stays open (clients wait in its queue) but is not watched for a pause, 50 ms at
// first and doubling to 1 s while the shortage lasts; descriptors freed meanwhile let accepts
// go on by themselves. One line when a shortage starts, one when an accept succeeds again.
//
// Use (one thread, the listener's): after a failed accept call failed(error, now); true means
// stop watching the listener. Before each wait, watch it again once paused(now) is false.
// After a successful accept call succeeded().
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/net.h"

namespace wexa {

class AcceptPause {
 public:
  static constexpr uint32_t kFirstMs = 50;
  static constexpr uint32_t kMaxMs = 1000;

  // `what` names the listener in the two lines, e.g. "peer listener".
  explicit AcceptPause(std::string what) : what_(std::move(what)) {}

  // True when the failure is a shortage (NetError::kNoResources): the pause starts now.
  bool failed(NetError e, uint32_t now);
  void succeeded();
  bool paused(uint32_t now) const;
  // Milliseconds until the pause ends (0 when not paused).
  uint32_t remaining(uint32_t now) const;
  // Accepts that failed for a shortage, in all (any thread may read it).
  uint64_t shortages() const { return shortages_.load(); }

 private:
  std::string what_;
  uint32_t pause_ms_ = 0;  // 0: no shortage under way
  uint32_t resume_at_ = 0;
  bool pausing_ = false;
  std::atomic<uint64_t> shortages_{0};
};

}  // namespace wexa
