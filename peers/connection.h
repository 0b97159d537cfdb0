// The connection family of the peer swarm: one object per socket, driven by the thread of
// the connection group that holds it. The base keeps what every peer connection shares:
// the socket, the remote address, the peer record, the handshake state, the activity tick
// and the handler that receives what the connection reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "content/data_file.h"
#include "peers/connect_attempts.h"
#include "peers/framing.h"
#include "peers/handshake.h"
#include "peers/peer_info.h"
#include "peers/peer_wire.h"
#include "platform/net.h"

namespace wexa {

class Connection;
class ConnectionGroup;

// Receives what a connection reads: the engine while an incoming connection has no task
// yet (it routes the first handshake), then the task that owns the connection.
//
// Lifetime: the group destroys a connection some time after it closed. A handler that keeps
// pointers to its connections drops them in closed() under the lock it uses them under;
// then no use of a pointer can overlap the destruction.
//
// The other way round, a handler that can go before its connections (a task) gives out
// shared references through keep_alive(): a connection holds one while it is attached, and
// every call into the handler is made through a copy (hold_handler()), so the handler
// outlives each call even when the connection closes meanwhile. Handlers that outlive every
// connection (the engine, test fakes) give none.
class PeerHandler {
 public:
  virtual ~PeerHandler() = default;
  // A reference that keeps this handler alive, or null when it outlives its connections.
  virtual std::shared_ptr<PeerHandler> keep_alive() { return nullptr; }
  // A handshake arrived; the connection's handshake state has already moved on.
  virtual void handshake(Connection& c, const Handshake& h) = 0;
  // One whole message after the handshakes; f.data starts at its length field.
  virtual void message(Connection& c, const Frame& f) = 0;
  // The connection closed: forget it. Called once, on the thread that closed it.
  virtual void closed(Connection& c) {}
  // An index-server answer that came through the connection's own socket (a UDP
  // connection's relay request); `type` is its 16-bit message type.
  virtual void index_message(Connection& c, uint16_t type, const uint8_t* p, size_t n) {}
  // A request deferred over the upload limit is offered again (once per group pass).
  // True when it was served (or is to be dropped), false to keep it waiting.
  virtual bool retry_request(Connection& c, const uint8_t request[17]) { return true; }
  // The task hash our handshake names; null while there is no task.
  virtual const TaskHash* task_hash() const { return nullptr; }
  // The peer id our handshake gives: that of the server the task belongs to.
  virtual PeerId own_peer_id() const { return {}; }
  // False while the task is stopping: messages are dropped unread.
  virtual bool takes_messages() const { return true; }
};

// A connection's handler for the length of one call into it; empty once the connection closed.
struct HeldHandler {
  PeerHandler* ptr = nullptr;
  std::shared_ptr<PeerHandler> keep;  // null for handlers that outlive their connections
  explicit operator bool() const { return ptr != nullptr; }
  PeerHandler* operator->() const { return ptr; }
  PeerHandler* get() const { return ptr; }
};

class Connection {
 public:
  // Handshake states.
  static constexpr int32_t kNothing = 0;   // nothing exchanged
  static constexpr int32_t kOneWay = 1;    // one handshake sent or received
  static constexpr int32_t kBoth = 2;      // both done: messages flow
  static constexpr int32_t kClosed = 4;
  // A connection without useful traffic (below) for this long is closed.
  static constexpr uint32_t kIdleMs = 120000;
  // Useful traffic: what asks for content or carries it. Other messages (keep-alives,
  // interest, haves) keep no connection, or a peer could hold a slot with one a minute.
  static bool useful_message(uint8_t id);

  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // --- driven by the group's thread ---
  // Reads what the socket has and hands it on; false when the connection is to close.
  virtual bool on_readable(uint32_t now) = 0;
  // The socket can take data again; false when the connection is to close.
  virtual bool on_writable() { return true; }
  // Once a second.
  virtual void on_timer(uint32_t now) = 0;
  // Starts the connection once it sits in a group: a non-blocking connect, bind and
  // listen, ... False on failure (the group closes it).
  virtual bool connect() = 0;
  // The waiter events this connection wants (kNet* bits).
  virtual uint32_t interest() const = 0;
  // Milliseconds from now for which the connection is not to be watched at all (a listener
  // out of descriptors); 0 to be watched as interest() says.
  virtual uint32_t paused_for(uint32_t now) const { return 0; }
  // An outgoing connect completed: sends our handshake.
  virtual void on_connected(uint32_t now);
  virtual void on_connect_failed() { close(); }
  virtual void on_accept() {}
  // True while bytes wait for the socket to become writable.
  virtual bool wants_write() const { return false; }
  // True until an outgoing connection has issued its connect.
  virtual bool needs_connect() const { return false; }

  // --- from any thread ---
  // Sends bytes in order; returns n, or -1 when the connection failed (the caller closes).
  virtual long send(const uint8_t* p, size_t n) = 0;
  // Connections that can send bytes straight from a file (sends_files()) take a message as
  // its first n bytes from memory and the rest from the span, in order with every other
  // send; returns n + span length, or -1 as send(). Others refuse (-1): copy, then send().
  virtual bool sends_files() const { return false; }
  virtual long send_file(const uint8_t* p, size_t n, const FileSpan& span) { return -1; }
  // Puts a request (17 bytes) that waits for the upload limit aside; it is offered again
  // through the handler's retry_request(). A connection in a group defers it there; others
  // keep their own queue. True when it was taken (or dropped beyond the queue's bound).
  virtual bool defer_request(const uint8_t request[17]);
  // The peer cancelled a block: a deferred request for it is dropped unserved. True when one
  // was. A request already served is on its way and stays so.
  virtual bool cancel_deferred(const peer_wire::BlockRequest& block);
  // Sends our handshake: in state 0 we speak first (state 1), in state 1 we answer (2).
  // -1 when not allowed (wrong state, no peer record, no task, socket closed) or on failure.
  long send_handshake();
  // Tells the handler, once, then marks the connection closed; the group's purge destroys
  // it (and closes the socket) on the group's thread. The closing thread must not touch
  // the connection after close() returns unless the handler's lock keeps it alive.
  void close();
  // True from the moment close() begins.
  bool closed() const { return closing_.load(); }
  // True once close() has finished: the group may destroy the connection.
  bool finished() const { return state_.load() == kClosed; }

  // The engine gives an incoming connection its task and peer record.
  void attach(PeerHandler* task, std::unique_ptr<PeerInfo> peer);
  // Counted connect attempt: gives it back (true when it held one).
  bool finish_attempt() { return attempt_.finish(); }

  int32_t state() const { return state_.load(); }
  // Who handles the connection now: for comparisons only. Calls go through hold_handler().
  PeerHandler* handler() const { return handler_.load(); }
  // The handler and a reference that keeps it alive while the caller uses it.
  HeldHandler hold_handler() const;
  PeerInfo* peer() const { return peer_.get(); }
  uint32_t remote_addr() const { return addr_.load(); }  // network order
  uint16_t remote_port() const { return port_.load(); }  // host order
  // The handshake, or the last useful message.
  uint32_t last_activity() const { return last_activity_.load(); }
  SocketHandle socket() const { return sock_.get(); }
  ConnectionGroup* group() const { return group_; }
  void set_group(ConnectionGroup* g) { group_ = g; }

 protected:
  Connection(Socket s, uint32_t addr, uint16_t port, PeerHandler* handler,
             std::unique_ptr<PeerInfo> peer);
  // Towards the address and port of a peer record.
  Connection(Socket s, std::unique_ptr<PeerInfo> peer, PeerHandler* handler);

  // Takes the handshake (states 0 and 1), then hands every whole message to the handler.
  // False when the stream is malformed.
  bool drain(FrameReader& in, uint32_t now);
  // A send towards the socket: bytes written, 0 when it would block, -1 on failure.
  // `more`: bytes follow at once (a block after its header).
  long write_some(const uint8_t* p, size_t n, bool more = false);

  Socket sock_;
  // A UDP connection learns the peer's address from its open datagram.
  std::atomic<uint32_t> addr_;
  std::atomic<uint16_t> port_;
  std::atomic<PeerHandler*> handler_;
  // The attached handler's keep-alive reference; handler_m_ guards it (and orders its
  // changes with handler_'s, so a holder always gets the pair).
  std::shared_ptr<PeerHandler> keep_;
  mutable std::mutex handler_m_;
  std::unique_ptr<PeerInfo> peer_;
  ConnectionGroup* group_ = nullptr;
  std::atomic<int32_t> state_{kNothing};
  std::atomic<bool> closing_{false};  // close() has begun (it runs once)
  std::atomic<uint32_t> last_activity_;
  ConnectAttempt attempt_;
};

}  // namespace wexa
