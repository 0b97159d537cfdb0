// TCP peer connections and the peer listener.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "common/accept_pause.h"
#include "peers/connection.h"

namespace wexa {

class TcpConnection : public Connection {
 public:
  // Socket buffer floors: outgoing connections read at least 80 KiB and send 160 KiB at a
  // time, accepted ones 80 KiB each way; the system's autotuning grows them with the
  // connection's bandwidth-delay product.
  static constexpr int kRecvBuffer = 81920;
  static constexpr int kSendBufferOutgoing = 163840;
  static constexpr int kSendBufferAccepted = 81920;

  // Outgoing, to the peer record's address and port, for a task. `attempt` is the connect
  // attempt the task counted for it (or an uncounted one).
  TcpConnection(std::unique_ptr<PeerInfo> peer, PeerHandler* task, ConnectAttempt attempt = {});
  // An accepted socket; `router` (the engine) receives its first handshake. Without both
  // handshakes done within handshake_ms it is closed.
  TcpConnection(Socket accepted, uint32_t addr, uint16_t port, PeerHandler* router,
                uint32_t handshake_ms = kHandshakeMs);
  static constexpr uint32_t kHandshakeMs = 10000;

  bool on_readable(uint32_t now) override;
  bool on_writable() override;
  void on_timer(uint32_t now) override;
  bool connect() override;
  uint32_t interest() const override;
  bool wants_write() const override;
  bool needs_connect() const override { return outgoing_ && !connect_issued_; }
  long send(const uint8_t* p, size_t n) override;
  bool sends_files() const override { return true; }
  long send_file(const uint8_t* p, size_t n, const FileSpan& span) override;

  // Bytes that wait for the socket (memory and file bytes alike). A peer that stops reading
  // is dropped once more than kPendingLimit would wait.
  static constexpr size_t kPendingLimit = 4u << 20;

 protected:
  // A tracker connection (an HTTP exchange over the same socket) replaces on_readable and
  // on_connected and keeps the rest.
  FrameReader in_;
  mutable std::mutex send_m_;
  bool outgoing_;
  bool connect_issued_ = false;
  uint32_t handshake_ms_ = 0;  // accepted connections: time allowed for the handshakes
  uint32_t created_;

 private:
  enum class SendResult { kDone, kQueued, kFailed };
  // What the socket could not take yet, in send order: bytes, then the file bytes that
  // follow them (a piece message's header and block).
  struct Pending {
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    FileSpan file;  // offset and length move on as it goes out
  };
  // Sends, or queues what would block behind what already waits. Under send_m_.
  SendResult push(const uint8_t* p, size_t n, const FileSpan* file);
  // Sends what waits, in order, until the socket would block. Under send_m_.
  SendResult flush_pending();
  // A send of file bytes: bytes sent, 0 when it would block, -1 on failure.
  long write_file(const FileSpan& f);
  // Puts bytes [*done, n) of p, then the file span, on the socket until all is out (kDone)
  // or it would block (kQueued); *done and *f move on with what went. Under send_m_.
  SendResult write_out(const uint8_t* p, size_t n, size_t* done, FileSpan* f);
  SendResult fail();

  std::deque<Pending> pending_;
  size_t pending_bytes_ = 0;
  bool send_failed_ = false;
};

// Accepts incoming peers on a port of every interface and hands each socket on.
class TcpListener : public Connection {
 public:
  using AcceptFn = std::function<void(Socket s, uint32_t addr_net, uint16_t port)>;
  // Players arrive in bursts (several range connections, a swarm after an announce): a queue of
  // 5 drops the rest of a burst's connects and each dropped one waits a second to retry.
  static constexpr int kBacklog = 128;

  TcpListener(uint16_t port, AcceptFn on_accept);

  // Binds 0.0.0.0:port and listens; false on failure (error()).
  bool connect() override;
  uint32_t interest() const override;
  // Out of descriptors, the listener rests (see AcceptPause).
  uint32_t paused_for(uint32_t now) const override { return pause_.remaining(now); }
  void on_accept() override;
  bool on_readable(uint32_t) override { return true; }
  void on_timer(uint32_t) override {}
  void on_connected(uint32_t) override {}
  long send(const uint8_t*, size_t) override { return -1; }

  NetError error() const { return error_; }
  // Accepts that failed for want of descriptors (any thread).
  uint64_t shortages() const { return pause_.shortages(); }
  // The port actually bound (the one asked for, or the system's pick for port 0).
  uint16_t port() const { return port_; }

 private:
  AcceptFn on_accept_;
  NetError error_ = NetError::kOk;
  AcceptPause pause_{"peer listener"};  // the group's thread only
};

}  // namespace wexa
