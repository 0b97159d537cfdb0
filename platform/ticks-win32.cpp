#include <windows.h>

#include "platform/ticks.h"

namespace wexa {

// The system's own millisecond count since boot, 32 bits wide: it wraps after 49.7 days exactly
// as the timers expect.
uint32_t tick_count() { return static_cast<uint32_t>(GetTickCount()); }

void sleep_ms(uint32_t ms) { Sleep(ms); }

}  // namespace wexa
