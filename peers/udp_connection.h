// The peer wire over UDP: one connection per peer address, carried by the reliability
// layer of UdpSession. Its socket is bound by its first send; besides the peer's datagrams
// it carries the relay requests to the index server that ask a peer to contact us.
#pragma once

#include <mutex>
#include <vector>

#include "common/process_state.h"
#include "peers/connection.h"
#include "peers/udp_session.h"

namespace wexa {

class UdpConnection : public Connection {
 public:
  static constexpr uint32_t kIndexResendMs = 4000;

  // server: whose NAT type decides the connect plan, whose peer id the relay request names and
  // whose index server carries it.
  UdpConnection(std::unique_ptr<PeerInfo> peer, PeerHandler* task, const ProcessState& server);

  // Reaches the peer as both NAT types allow: relay request, open datagram, punch byte.
  bool connect() override;
  bool needs_connect() const override { return !connect_issued_; }
  bool on_readable(uint32_t now) override;
  bool on_writable() override;
  void on_timer(uint32_t now) override;
  uint32_t interest() const override;
  bool wants_write() const override;
  long send(const uint8_t* p, size_t n) override;

  size_t queued_index_messages() const;

 private:
  struct IndexMessage {
    std::vector<uint8_t> bytes;
    uint32_t seq;
    uint32_t sent_at;
  };

  // Puts the session's datagrams on the wire; keeps what would block. Lock held.
  void flush_locked();
  void queue_index_message(std::vector<uint8_t> m, uint32_t now);
  // A datagram from the socket; fills the index answers to hand on. Lock held.
  void take_datagram(const uint8_t* p, size_t n, uint32_t from_addr, uint16_t from_port,
                     uint32_t now, bool* hs, bool* gone,
                     std::vector<std::vector<uint8_t>>* answers);

  const ProcessState& server_;
  mutable std::mutex m_;
  UdpSession session_;
  std::vector<IndexMessage> index_queue_;
  uint32_t index_total_ = 0;  // bytes queued so far: the next message's sequence
  FrameReader in_;            // whole messages, taken from the session under the lock
  bool connect_issued_ = false;
};

}  // namespace wexa
