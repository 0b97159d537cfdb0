// The local control listener's loop, run on the service entry's thread after start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "common/accept_pause.h"
#include "platform/net.h"
#include "platform/waiter.h"

namespace wexa {

class ControlDispatcher;

// Listens on 127.0.0.1 at the control port and serves control connections until the running
// flag drops (checked at least every 100 ms), then closes everything and returns true. Once
// the port answers, `on_open` runs (the banner) and a notify-type unit is told it is ready.
// If the listener cannot be bound it says why, clears the running flag and returns false.
bool control_loop(const std::function<void(uint16_t port)>& on_open = {});

// One control listener and its clients: at most 64 sockets, the listener in slot 0. Each
// read of up to 1024 bytes is one request; its reply goes out whole before the next event.
class ControlServer {
 public:
  static constexpr size_t kMaxSockets = SocketWaiter::kMaxSlots;

  explicit ControlServer(ControlDispatcher& d) : dispatcher_(d) {}
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds 127.0.0.1:port (0: an ephemeral port) with backlog 1. False when it cannot.
  bool open(uint16_t port);
  uint16_t port() const { return port_; }

  // Serves until `running` drops; closes every client and the listener before returning.
  void run(const std::atomic<bool>& running);

  // Clients connected now (for tests; read from the loop's own thread or after run()).
  size_t clients() const { return waiter_.count() > 0 ? waiter_.count() - 1 : 0; }
  // Accepts that failed for want of descriptors (any thread).
  uint64_t shortages() const { return pause_.shortages(); }

 private:
  void accept_one();
  void serve(size_t slot);
  void drop(size_t slot);
  void close_all();

  ControlDispatcher& dispatcher_;
  Socket listener_;
  uint16_t port_ = 0;
  SocketWaiter waiter_;
  AcceptPause pause_{"control port"};  // the loop's thread only
};

}  // namespace wexa
