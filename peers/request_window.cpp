/*
 * Sizes a peer's request window from reply latency: it grows while replies show little queueing at
 * the peer, shrinks slowly when they show requests waiting, and halves on a timeout.
 */
#include "peers/request_window.h"

#include <algorithm>

namespace wexa {

RequestWindow::RequestWindow(uint32_t limit)
    : size_(std::min(kInitial, std::max<uint32_t>(1, limit))), limit_(std::max<uint32_t>(1, limit)), threshold_(limit_) {}

uint32_t RequestWindow::queued() const {
  if (smooth_latency_ == 0 || min_latency_ == UINT32_MAX) return 0;
  const uint32_t latency = smooth_latency_ / 8;
  if (latency <= min_latency_ + kSlackMs) return 0;
  // Queued requests are the window's share of latency above the minimum: size 20, minimum 100 ms,
  // smoothed 200 ms gives 20 * 100 / 200 = 10.
  return static_cast<uint32_t>(uint64_t{size_} * (latency - min_latency_) / latency);
}

void RequestWindow::on_reply(uint32_t latency_ms, bool in_use) {
  min_latency_ = std::min(min_latency_, latency_ms);
  // A smoothed latency (gain 1/8) so that one late reply does not move the window.
  smooth_latency_ = smooth_latency_ == 0 ? latency_ms * 8 : smooth_latency_ - smooth_latency_ / 8 + latency_ms;
  ++since_shrink_;
  const uint32_t waiting = queued();
  if (waiting > kShrinkAbove) {
    if (since_shrink_ >= size_ && size_ > 1) {
      --size_;
      threshold_ = size_;
      since_shrink_ = 0;
    }
    return;
  }
  if (!in_use || waiting >= kGrowBelow || size_ >= limit_) return;
  // Below the threshold each useful reply adds one; at or above it, the window grows by one per
  // size_ such replies.
  if (size_ < threshold_) {
    ++size_;
    return;
  }
  if (++growth_ >= size_) {
    growth_ = 0;
    ++size_;
  }
}

void RequestWindow::on_timeout() {
  size_ = std::max<uint32_t>(1, size_ / 2);
  threshold_ = size_;
  growth_ = 0;
}

void RequestWindow::on_choke() {
  size_ = std::min(kInitial, limit_);
  growth_ = 0;
}

}  // namespace wexa
