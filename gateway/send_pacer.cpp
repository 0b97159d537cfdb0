/*
 * Paces send passes from tick counts alone.
 */
#include "gateway/send_pacer.h"

#include <algorithm>

namespace wexa {

SendPacer::Turn SendPacer::turn(uint32_t now, uint32_t limit) {
  Turn t;
  if (limit == 0) {
    t.wait_ms = kMaxWaitMs;
    return t;
  }
  const uint32_t interval = 16000 / limit;
  uint32_t since = now - last_pass_;  // tick counts wrap; the difference does not
  if (since > interval) {
    t.send = true;
    last_pass_ = now;
    since = 0;
  }
  // Limit 32 gives interval 500, so a fresh pass waits 501 ms, just past the interval.
  t.wait_ms = std::min<uint32_t>(kMaxWaitMs, interval - since + 1);
  return t;
}

}  // namespace wexa
