// The HTTP send limit as a pace. A table sends one step (16 KiB) to each of its streams per
// send pass, and passes come more than 16000 / limit ms apart, so a stream gets at most `limit`
// KiB/s. The limit is given at every turn: a change takes effect at the next pass. Limit 0
// sends nothing. A worker that turns late makes one pass, never a burst to catch up. Free of
// clocks and sockets, so that the rule is tested with tick counts.
#pragma once

#include <cstdint>

namespace wexa {

class SendPacer {
 public:
  // The longest a worker waits between turns, so that a new limit is read within it.
  static constexpr uint32_t kMaxWaitMs = 1000;

  struct Turn {
    bool send = false;     // a send pass is due now (and counted as made)
    uint32_t wait_ms = 0;  // how long the worker may wait before its next turn
  };

  explicit SendPacer(uint32_t now = 0) : last_pass_(now) {}
  // A new run starts its pace afresh.
  void restart(uint32_t now) { last_pass_ = now; }
  Turn turn(uint32_t now, uint32_t limit);

 private:
  uint32_t last_pass_;
};

}  // namespace wexa
