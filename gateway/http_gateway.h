// The HTTP gateway's socket engine: fixed tables of at most 64 slots, each served by one
// worker thread. Slot 0 of a table is its stop event (the waiter's wake-up); the gateway's own
// table holds the listening socket in slot 1. A worker hands each received request to the
// request handler (http_request.h) and, paced by the HTTP send limit read at every tick,
// pushes up to 16 KiB of file data per pass to every connection with an active stream.
//
// When the gateway's table is full, connections go to overflow tables with their own
// workers, created on demand, at most kMaxOverflowTables of them; the gateway's worker removes
// tables that have become empty. With every table full, a new connection takes the place of
// the connection that has been silent longest (at least a second, not streaming), else it is
// refused, as is one whose table's worker cannot be started. A table takes a few connections
// per client address (set_per_address, default 4).
//
// A connection that is not streaming and has sent nothing for the silence limit (10 s) is
// closed: right after its accept, between requests and after its stream has ended. A stream,
// paced or waiting for data, is never cut.
//
// Locks: each table has one lock, held by add and remove, by its worker while it walks its
// slots (but never while it waits, nor while the request handler looks up a task), and by
// has_task. Callers may hold the engine's lock while they call has_task, stop or start; the
// gateway never holds a table lock while it asks the engine for a task.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/deployment.h"
#include "common/settings.h"
#include "content/gateway_task.h"
#include "platform/net.h"

namespace wexa {

// What every table of one gateway shares: the settings block it reads, the engine and the
// silence limit.
struct GatewayShared {
  static constexpr uint32_t kSilenceLimitMs = 10000;
  explicit GatewayShared(Settings& s) : settings(s) {}
  Settings& settings;
  std::atomic<GatewayTaskSource*> tasks{nullptr};
  std::atomic<uint32_t> silence_ms{kSilenceLimitMs};
  std::atomic<uint32_t> per_address{kHttpPerAddressDefault};  // connections per address per table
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

  // Starts the worker. 0, or 1 when no thread can be created.
  virtual int start();
  // Ends the worker (waits at most 1000 ms) and closes every connection; count becomes 1.
  virtual void stop();
  // Takes a connection into the next slot. False when the table is full, the client address
  // already has its share of slots here, or the socket cannot be watched; the caller closes
  // the socket.
  virtual bool add_connection(SocketHandle s, uint32_t client_addr_net);
  // True when a slot streams the task, or a request is between its task lookup and its
  // answer (it might be about to stream it).
  virtual bool has_task(const GatewayTask* task);

  // How long the longest silent client connection that is not streaming has been silent;
  // 0 when there is none, or while the worker answers a request (slots stay put then).
  uint32_t quietest_ms();
  // Closes that connection and takes the new one into its place, when it has been silent for
  // at least min_ms, the client address has less than its share of slots here and no request
  // is being answered.
  // False otherwise (the caller closes the socket).
  bool replace_quietest(SocketHandle s, uint32_t client_addr_net, uint32_t min_ms);

  // Slots in use, slot 0 included.
  size_t count() const;
  // Slots that hold client connections.
  size_t client_count();

 protected:
  // The worker's entry; the gateway's worker also accepts through add_connection(). False when
  // no thread can be created.
  bool start_worker();
  bool add_slot(SocketHandle s, uint32_t client_addr_net, uint32_t mask, bool limit_address);
  void stop_worker();
  bool slots_stream(const GatewayTask* task);

  std::shared_ptr<GatewayShared> shared_;
  std::shared_ptr<GroupRun> run_;
  std::thread thread_;
  // What the worker calls, under its table's lock, for an accepted connection and at every
  // turn; set by the gateway before its first start. Plain functions rather than virtual
  // calls: a worker still running while a destructor rewrites the object's vtable pointer must
  // not read it.
  std::function<bool(SocketHandle, uint32_t)> on_accept_;
  std::function<void()> on_turn_;
  friend void group_worker(std::shared_ptr<GroupRun>, std::shared_ptr<GatewayShared>, HttpConnectionGroup*);
};

class HttpGateway : public HttpConnectionGroup {
 public:
  // 81 tables hold 5,102 connections with as many worker threads: the load the gateway is
  // measured with, and a bound on threads and descriptors for any number of clients.
  static constexpr size_t kMaxOverflowTables = 80;

  explicit HttpGateway(Settings& settings);
  ~HttpGateway() override;

  void set_port(uint16_t port) { port_ = port; }
  uint16_t port() const { return port_; }
  void set_task_source(GatewayTaskSource* tasks) { shared_->tasks = tasks; }
  // For tests: a shorter silence limit, fewer overflow tables.
  void set_silence_limit(uint32_t ms) { shared_->silence_ms = ms; }
  void set_overflow_limit(size_t tables) { overflow_limit_ = tables; }
  // Connections one client address may hold in one table (1 to 63; others are bounded).
  void set_per_address(uint32_t n) { shared_->per_address = std::clamp<uint32_t>(n, 1, kHttpPerAddressMax); }

  // Opens the listening socket on the port (any address) and starts the worker: 0, or 2 when
  // the port cannot be bound. Port 0 takes an ephemeral port, kept for later starts.
  int start() override;
  // Stops its own worker (no more accepts), then every overflow table, which are deleted.
  void stop() override;
  bool add_connection(SocketHandle s, uint32_t client_addr_net) override;
  bool has_task(const GatewayTask* task) override;

  // Stop, then start on the same port. 0 or 2 as start.
  int restart();
  // For the engine, before it destroys a task that can no longer be found: restarts when a
  // slot may still refer to the task. True when it restarted.
  bool release_task(const GatewayTask* task);
  // Overflow tables now.
  size_t overflow_count();
  // Overflow tables removed since construction.
  size_t overflow_removed() const { return overflow_removed_; }
  // Silent connections closed to make room for new ones since construction.
  size_t evicted() const { return evicted_; }
  // Client connections in all tables.
  size_t connection_count();

 protected:
  // A new overflow table (tests give one whose start fails).
  virtual std::unique_ptr<HttpConnectionGroup> make_overflow_table();

 private:
  bool replace_quietest_anywhere(SocketHandle s, uint32_t client_addr_net);
  // Removes empty overflow tables, once a second (the gateway's worker, at every turn).
  void tend();

  std::mutex life_;  // one stop or start at a time
  uint16_t port_ = 0;
  std::mutex overflow_lock_;
  std::vector<std::unique_ptr<HttpConnectionGroup>> overflow_;
  std::atomic<size_t> overflow_limit_{kMaxOverflowTables};
  std::atomic<size_t> overflow_removed_{0};
  std::atomic<size_t> evicted_{0};
  uint32_t last_tend_ = 0;  // the gateway's worker only
};

// The process-wide gateway over the process's settings block.
HttpGateway& http_gateway();

// Stop and start (control command 1040 before it selects a stream file). 0 or 2.
int http_gateway_restart();

}  // namespace wexa
