// The process-wide count of outgoing TCP connects in flight, bounded by the
// connection-attempt limit of the settings (byte 27) that the caller passes in. The count
// stays process-wide on purpose: the system's cap on half-open connects it guards counts every
// connect of the process, whichever engine made it.
#pragma once

#include <cstdint>

namespace wexa {

// Attempts counted now, across the process.
int connect_attempts_in_flight();

// One outgoing connection's share of the count. It is counted at most once and given back
// exactly once, whichever comes first of: the connect finishing (either way) or the
// connection being destroyed. The count never goes below 0.
class ConnectAttempt {
 public:
  ConnectAttempt() = default;
  ~ConnectAttempt() { finish(); }
  ConnectAttempt(const ConnectAttempt&) = delete;
  ConnectAttempt& operator=(const ConnectAttempt&) = delete;
  // Counted by the task before the connection exists, then handed to it.
  ConnectAttempt(ConnectAttempt&& o) noexcept : counted_(o.counted_) { o.counted_ = false; }
  ConnectAttempt& operator=(ConnectAttempt&& o) noexcept {
    if (this != &o) {
      finish();
      counted_ = o.counted_;
      o.counted_ = false;
    }
    return *this;
  }

  // Counts the attempt if fewer than `limit` are in flight (a limit of 0 is taken as 1, so a
  // bad setting cannot stop every fetch). False when the limit is reached or this attempt
  // is already counted.
  bool start(uint8_t limit);
  // Gives the count back if this attempt holds one; true when it did.
  bool finish();
  bool counted() const { return counted_; }

 private:
  bool counted_ = false;
};

}  // namespace wexa
