// The HTTP gateway's socket engine: fixed tables of at most 64 slots, each served by one
// worker thread. Slot 0 of a table is its stop event (the waiter's wake-up); the gateway's own
// table holds the listening socket in slot 1. A worker hands each received request to the
// request handler (http_request.h) and, paced by the HTTP send limit read at every tick,
// pushes up to 16 KiB of file data per pass to every connection with an active stream.
//
// When the gateway's table is full, connections go to overflow tables with their own
// workers, created on demand and kept until the next stop. A table takes one connection per
// client address.
//
// Locks: each table has one lock, held by add and remove, by its worker while it walks its
// slots (but never while it waits, nor while the request handler looks up a task), and by
// has_task. Callers may hold the engine's lock while they call has_task, stop or start; the
// gateway never holds a table lock while it asks the engine for a task.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "gateway/gateway_task.h"
#include "platform/net.h"

namespace wexa {

// What every table of one gateway shares: the settings block it reads and the engine.
struct GatewayShared {
  explicit GatewayShared(Settings& s) : settings(s) {}
  Settings& settings;
  std::atomic<GatewayTaskSource*> tasks{nullptr};
};

struct GroupRun;  // one worker's life: its waiter, slots and thread flags

class HttpConnectionGroup {
 public:
  static constexpr size_t kMaxSlots = 64;
  static constexpr uint32_t kSendStep = 16384;
  static constexpr int kSendBufferSize = 32768;

  explicit HttpConnectionGroup(std::shared_ptr<GatewayShared> shared);
  virtual ~HttpConnectionGroup();
  HttpConnectionGroup(const HttpConnectionGroup&) = delete;
  HttpConnectionGroup& operator=(const HttpConnectionGroup&) = delete;

  // Starts the worker. 0.
  virtual int start();
  // Ends the worker (waits at most 1000 ms) and closes every connection; count becomes 1.
  virtual void stop();
  // Takes a connection into the next slot. False when the table is full, the client address
  // already has a slot here, or the socket cannot be watched; the caller closes the socket.
  virtual bool add_connection(SocketHandle s, uint32_t client_addr_net);
  // True when a slot streams the task, or a request is between its task lookup and its
  // answer (it might be about to stream it).
  virtual bool has_task(const GatewayTask* task);

  // Slots in use, slot 0 included.
  size_t count() const;
  // Slots that hold client connections.
  size_t client_count();

 protected:
  // The worker's entry; the gateway's worker also accepts through add_connection().
  void start_worker();
  bool add_slot(SocketHandle s, uint32_t client_addr_net, uint32_t mask, bool limit_address);
  void stop_worker();
  bool slots_stream(const GatewayTask* task, size_t first_slot);

  std::shared_ptr<GatewayShared> shared_;
  std::shared_ptr<GroupRun> run_;
  std::thread thread_;
};

class HttpGateway : public HttpConnectionGroup {
 public:
  explicit HttpGateway(Settings& settings);
  ~HttpGateway() override;

  void set_port(uint16_t port) { port_ = port; }
  uint16_t port() const { return port_; }
  void set_task_source(GatewayTaskSource* tasks) { shared_->tasks = tasks; }

  // Opens the listening socket on the port (any address) and starts the worker: 0, or 2 when
  // the port cannot be bound. Port 0 takes an ephemeral port, kept for later starts.
  int start() override;
  // Stops its own worker (no more accepts), then every overflow table, which are deleted.
  void stop() override;
  bool add_connection(SocketHandle s, uint32_t client_addr_net) override;
  bool has_task(const GatewayTask* task) override;

  // Stop, then start on the same port. 0 or 2 as start.
  int restart();
  // Overflow tables now.
  size_t overflow_count();
  // Client connections in all tables.
  size_t connection_count();

 private:
  std::mutex life_;  // one stop or start at a time
  uint16_t port_ = 0;
  std::mutex overflow_lock_;
  std::vector<std::unique_ptr<HttpConnectionGroup>> overflow_;
};

// The process-wide gateway over the process's settings block.
HttpGateway& http_gateway();

// For the engine, before it destroys a task that can no longer be found: restarts the
// gateway when a slot may still refer to the task. True when it restarted.
bool http_gateway_release_task(const GatewayTask* task);
// Stop and start (control command 1040 before it selects a stream file). 0 or 2.
int http_gateway_restart();

}  // namespace wexa
