// WexaIndex's UDP loop: one socket, one thread, answers sent as each datagram is handled.
#pragma once

#include <atomic>
#include <cstdint>

#include "index/index_server.h"
#include "platform/net.h"

namespace wexa {

class IndexLoop {
 public:
  explicit IndexLoop(IndexLimits limits = {}) : server_(limits) {}

  // Binds addr:port (port 0 = ephemeral). False, with a line on standard output, on failure.
  bool open(uint32_t addr_net, uint16_t port);
  uint16_t port() const { return port_; }

  // Receives and answers until stop() (or *running, when given, drops); checks the flag at
  // least every 200 ms. Prints a line of counters every report_ms (0 = never).
  void run(uint32_t report_ms = 60000);
  void stop() { stop_ = true; }

  // Read only while run() is not running (or from the loop's own thread).
  const IndexServer& server() const { return server_; }

 private:
  IndexServer server_;
  Socket sock_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
};

}  // namespace wexa
