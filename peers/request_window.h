// How many block requests a fetching task keeps outstanding towards one peer: enough to fill
// the connection's bandwidth-delay product, no more than the peer will queue.
//
// Rules:
// - It starts at kInitial and never leaves [1, limit]; the limit is what the peer queues
//   (our servers defer up to 64 requests per connection, other peers take about 250).
// - The latency of a reply (request sent to reply arrived) measures the queue in front of
//   it: the lowest latency seen is the bare round trip, and what a smoothed latency adds to
//   it, as a share of the window, is the estimate of requests waiting in a queue.
// - While the window is in use and fewer than kGrowBelow requests wait, it grows: by one per
//   reply (doubling every round trip) up to the threshold, by one per window's worth of
//   replies above it.
// - More than kShrinkAbove waiting: one less, at most once per window's worth of replies.
// - A time-out halves it (and the threshold); a choke drops it to kInitial, since a choking
//   peer has thrown the queued requests away.
#pragma once

#include <cstdint>

namespace wexa {

class RequestWindow {
 public:
  static constexpr uint32_t kInitial = 4;
  static constexpr uint32_t kGrowBelow = 2;
  static constexpr uint32_t kShrinkAbove = 6;
  // Latencies closer than this to the bare round trip count as no queue (tick resolution
  // and scheduling noise on a fast link).
  static constexpr uint32_t kSlackMs = 3;

  explicit RequestWindow(uint32_t limit = 64);

  uint32_t size() const { return size_; }
  uint32_t limit() const { return limit_; }
  // A reply came latency_ms after its request; `in_use`: the window was full when the
  // request went out (a window that is not used tells nothing about a bigger one).
  void on_reply(uint32_t latency_ms, bool in_use);
  void on_timeout();
  void on_choke();
  // The estimate of requests waiting in a queue (tests and diagnostics).
  uint32_t queued() const;
  // The smoothed reply latency; 0 before the first reply.
  uint32_t latency_ms() const { return smooth_latency_ / 8; }

 private:
  uint32_t size_;
  uint32_t limit_;
  uint32_t threshold_;
  uint32_t min_latency_ = UINT32_MAX;
  uint32_t smooth_latency_ = 0;  // in 1/8 ms
  uint32_t growth_ = 0;          // replies counted towards the next step above the threshold
  uint32_t since_shrink_ = 0;    // replies since the last shrink
};

}  // namespace wexa
