/*
 * Keeps one process-wide atomic count of connect attempts: start raises it by compare-and-swap
 * only while it is below the cap, and finish lowers it without going under zero.
 */
#include "peers/connect_attempts.h"

#include <atomic>

namespace wexa {

namespace {
std::atomic<int> g_in_flight{0};
}  // namespace

int connect_attempts_in_flight() { return g_in_flight.load(); }

bool ConnectAttempt::start(uint8_t limit) {
  if (counted_) return false;
  int cap = limit == 0 ? 1 : limit;
  int c = g_in_flight.load();
  while (c < cap) {
    if (g_in_flight.compare_exchange_weak(c, c + 1)) {
      counted_ = true;
      return true;
    }
  }
  return false;
}

bool ConnectAttempt::finish() {
  if (!counted_) return false;
  counted_ = false;
  int c = g_in_flight.load();
  while (c > 0 && !g_in_flight.compare_exchange_weak(c, c - 1)) {
  }
  return true;
}

}  // namespace wexa
