// Millisecond tick counts that wrap at 2^32 like the ones the timers were written for.
// Compare ticks only by unsigned difference: (now - then) >= interval.
#pragma once

#include <cstdint>
#include <ctime>

namespace wexa {

// Milliseconds of the monotonic clock, truncated to 32 bits.
uint32_t tick_count();

// Sleeps the calling thread; never spins.
void sleep_ms(uint32_t ms);

// The calendar fields of t in the local time zone; false when t cannot be converted.
bool local_time(std::time_t t, std::tm* out);
// The same in UTC.
bool utc_time(std::time_t t, std::tm* out);

}  // namespace wexa
