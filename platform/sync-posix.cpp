#include "platform/sync.h"

#include <chrono>

namespace wexa {

void Event::set() {
  // Notified under the lock: a waiter that sees the flag may destroy the event as soon as it
  // returns (an owner waiting for its last share to go does), so set() must be done with the
  // condition variable before the waiter can take the lock.
  std::lock_guard<std::mutex> g(m_);
  set_ = true;
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void Event::reset() {
  std::lock_guard<std::mutex> g(m_);
  set_ = false;
}

bool Event::wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> g(m_);
  auto ready = [this] { return set_; };
  if (timeout_ms == kInfinite) {
    cv_.wait(g, ready);
  } else if (!cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), ready)) {
    return false;
  }
  if (!manual_) set_ = false;
  return true;
}

}  // namespace wexa
