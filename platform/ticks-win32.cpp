#include <windows.h>

#include "platform/ticks.h"

namespace wexa {

// The system's own millisecond count since boot, 32 bits wide: it wraps after 49.7 days exactly
// as the timers expect.
uint32_t tick_count() { return static_cast<uint32_t>(GetTickCount()); }

// Sleep() may end a little before the tick count has moved on by ms (the two clocks step
// differently): sleep on until it has, so a caller that measures in ticks sees the whole wait.
void sleep_ms(uint32_t ms) {
  const uint32_t start = tick_count();
  Sleep(ms);
  while (tick_count() - start < ms) Sleep(1);
}

bool local_time(std::time_t t, std::tm* out) { return localtime_s(out, &t) == 0; }

bool utc_time(std::time_t t, std::tm* out) { return gmtime_s(out, &t) == 0; }

}  // namespace wexa
