/*
 * Millisecond timing and calendar conversion on POSIX, with a tick count taken from the monotonic
 * clock.
 */
#include "platform/ticks.h"

#include <time.h>

#include <cerrno>

namespace wexa {

uint32_t tick_count() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Truncated to 32 bits, the count wraps about every 49.7 days; ticks compare by unsigned
  // difference.
  return static_cast<uint32_t>(ms);
}

void sleep_ms(uint32_t ms) {
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the time left into req, so the loop sleeps only the remainder.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

bool local_time(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }

bool utc_time(std::time_t t, std::tm* out) { return gmtime_r(&t, out) != nullptr; }

}  // namespace wexa
