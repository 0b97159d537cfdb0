// A connection group: one thread that serves up to 64 connections through the socket
// waiter. Before every wait it purges closed connections, offers deferred requests again
// and, once a second, runs every connection's timer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "peers/connection.h"
#include "peers/peer_wire.h"
#include "platform/waiter.h"

namespace wexa {

class ConnectionGroup {
 public:
  static constexpr size_t kMaxConnections = 64;
  // The engine places a connection only in a group holding fewer than this.
  static constexpr size_t kFillLimit = 50;
  // The longest wait while deferred requests are queued.
  static constexpr uint32_t kWaitMs = 10;
  static constexpr uint32_t kTimerMs = 1000;
  // Deferred requests kept per connection; more are dropped (the peer asks again).
  static constexpr size_t kMaxDeferredPerConnection = 64;

  // `slot_freed` runs on the group's thread whenever a counted connect attempt ends (the
  // engine then offers the slot to its tasks).
  explicit ConnectionGroup(std::function<void()> slot_freed = {});
  ~ConnectionGroup();
  ConnectionGroup(const ConnectionGroup&) = delete;
  ConnectionGroup& operator=(const ConnectionGroup&) = delete;

  // Takes the connection and makes sure the thread runs; the thread connects it when it
  // is an outgoing one. False (the connection is destroyed) when the group is full or
  // stopping, or when its thread was not running and could not be started (the system is
  // out of threads: the connection is refused, the process goes on).
  bool add(std::unique_ptr<Connection> c);
  // Connections held, including those not yet picked up by the thread.
  size_t size() const;
  bool running() const;
  // Ends the thread (waiting at most about a second) and keeps the connections.
  void stop();
  // Makes a running wait return at once.
  void wake() { waiter_.wake(); }

  // A request (17 bytes) that waits for the upload limit; offered again to the
  // connection's handler, one per handler and pass, in arrival order.
  void defer(Connection* c, const uint8_t request[17]);
  // The connection's peer cancelled this block (message 8): its first deferred request for
  // it is dropped, so that it is never served. True when one was dropped.
  bool cancel(Connection* c, const peer_wire::BlockRequest& block);
  size_t deferred() const;

 private:
  struct Deferred {
    Connection* c;
    std::array<uint8_t, 17> request;
  };

  void run();
  void take_new();
  void purge();
  void retry_deferred();
  void dispatch(size_t slot, uint32_t now);
  void end_attempt(Connection* c);

  std::function<void()> slot_freed_;
  SocketWaiter waiter_;
  mutable std::mutex m_;
  // Connections handed in, picked up by the thread (only the thread touches the waiter's
  // slots and `slots_`).
  std::vector<std::unique_ptr<Connection>> incoming_;
  std::vector<std::unique_ptr<Connection>> slots_;
  // Connections the waiter could not take: closed, and kept until their close has finished
  // (another thread may be closing them too), then destroyed by the purge like the others.
  std::vector<std::unique_ptr<Connection>> unwatched_;
  std::atomic<size_t> held_{0};
  std::map<PeerHandler*, std::deque<Deferred>> deferred_;
  bool running_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  uint32_t last_timer_ = 0;
};

}  // namespace wexa
