// A UDP peer session that a peer opens towards the index-server client's socket (after an
// introduction told it where we are). It speaks the peer wire over the same reliability
// layer as a UDP peer connection, but owns no socket of its own: the client's receive thread
// hands it the datagrams from its peer and its timer, and it sends through the client's
// socket. It sits in no connection group; the client destroys it once it has closed.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <mutex>

#include "peers/connection.h"
#include "peers/udp_session.h"

namespace wexa {

class IndexSession : public Connection {
 public:
  static constexpr uint32_t kIdleMs = 120000;
  // A session whose peer has not acknowledged our answer to its open may be a spoofed
  // sender's: it is closed this long after it began, and until then only the peer's opens
  // are answered (one datagram each, of the same size), so nothing is resent or reflected.
  static constexpr uint32_t kUnconfirmedMs = 5000;
  using SendFn = std::function<void(const uint8_t*, size_t, uint32_t addr_net, uint16_t port)>;

  // shared: a second handle on the client's socket; engine: routes the peer's handshake.
  // now: the tick of the peer's first datagram, from which the session's time runs.
  IndexSession(Socket shared, uint32_t addr_net, uint16_t port, PeerHandler* engine, SendFn send,
               uint32_t now);

  // One datagram from the peer (its 32-bit length equals its size). Closes the session when
  // the peer resets it or the stream breaks.
  void on_datagram(const uint8_t* p, size_t n, uint32_t now);
  // The peer has acknowledged our answer to its open (the client's thread).
  bool confirmed() const { return confirmed_; }
  uint32_t started() const { return started_; }

  // Connection: the client drives it, so there is nothing to read, connect or watch.
  bool on_readable(uint32_t) override { return true; }
  void on_timer(uint32_t now) override;
  bool connect() override { return true; }
  uint32_t interest() const override { return 0; }
  long send(const uint8_t* p, size_t n) override;
  // Requests over the upload limit wait here (it sits in no group) and are offered again at
  // every timer pass of the client's thread, as many as the limit lets through.
  bool defer_request(const uint8_t request[17]) override;
  bool cancel_deferred(const peer_wire::BlockRequest& block) override;
  static constexpr size_t kMaxDeferred = 64;
  size_t deferred() const;

 private:
  void flush_locked();

  void retry_deferred();

  mutable std::mutex m_;
  std::deque<std::array<uint8_t, 17>> deferred_;
  UdpSession session_;
  FrameReader in_;
  SendFn send_;
  bool handshake_sent_ = false;
  uint32_t last_datagram_;
  uint32_t started_;
  bool confirmed_ = false;  // the client's thread only
};

}  // namespace wexa
