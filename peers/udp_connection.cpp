#include "peers/udp_connection.h"

#include <algorithm>

#include "peers/connection_group.h"
#include "platform/ticks.h"
#include "platform/waiter.h"
#include "protocol/index_wire.h"

namespace wexa {

UdpConnection::UdpConnection(std::unique_ptr<PeerInfo> peer, PeerHandler* task, const ProcessState& server)
    : Connection(Socket::udp(), std::move(peer), task),
      server_(server),
      in_(kMaxTorrentFrame + UdpSession::kReorderWindow + kUdpReceiveSize) {
  if (sock_.valid()) {
    set_nonblocking(sock_.get());
    ensure_recv_buffer(sock_.get(), kUdpSocketBuffer);
    ensure_send_buffer(sock_.get(), kUdpSocketBuffer);
  }
}

uint32_t UdpConnection::interest() const { return kNetRead | kNetWrite; }

bool UdpConnection::connect() {
  connect_issued_ = true;
  if (!sock_.valid() || !peer_) return false;
  const HeldHandler h = hold_handler();
  const TaskHash* task = h ? h->task_hash() : nullptr;
  uint32_t now = tick_count();
  if (peer_->udp_introduced) {
    // The introduction was the relay: the peer waits for our open, whatever our NAT types.
    std::lock_guard<std::mutex> g(m_);
    session_.open(now);
    flush_locked();
    return true;
  }
  UdpConnectPlan plan = udp_connect_plan(server_.nat_type.load(), peer_->nat_type);
  if (plan.count == 0) return false;
  std::lock_guard<std::mutex> g(m_);
  for (int i = 0; i < plan.count; ++i) {
    switch (plan.steps[i]) {
      case UdpStep::kPunch: {
        const uint8_t zero = '0';
        send_to(sock_.get(), &zero, 1, addr_, port_);
        break;
      }
      case UdpStep::kRelay: {
        if (!task) return false;
        auto m = encode_relay_request(0, server_.settings.peer_id(), peer_->peer_id, *task);
        queue_index_message(std::vector<uint8_t>(m.begin(), m.end()), now);
        break;
      }
      case UdpStep::kOpen:
        session_.open(now);
        flush_locked();
        break;
    }
  }
  return true;
}

void UdpConnection::queue_index_message(std::vector<uint8_t> m, uint32_t now) {
  // Its sequence is the running total of bytes queued so far, big-endian at bytes 4-7.
  uint32_t seq = index_total_;
  index_total_ += static_cast<uint32_t>(m.size());
  index_wire::stamp_seq(m, seq);
  send_to(sock_.get(), m.data(), m.size(), server_.index_addr.load(),
          server_.index_port.load());
  index_queue_.push_back({std::move(m), seq, now});
}

size_t UdpConnection::queued_index_messages() const {
  std::lock_guard<std::mutex> g(m_);
  return index_queue_.size();
}

void UdpConnection::flush_locked() {
  auto& out = session_.outgoing();
  while (!out.empty()) {
    long n = send_to(sock_.get(), out.front().data(), out.front().size(), addr_, port_);
    if (n < 0 && last_net_error() == NetError::kWouldBlock) return;  // kept for on_writable
    // Sent, or refused for good: the layer resends data that never arrives.
    out.pop_front();
  }
}

bool UdpConnection::wants_write() const {
  std::lock_guard<std::mutex> g(m_);
  return !session_.closed() && !session_.outgoing().empty();
}

bool UdpConnection::on_writable() {
  std::lock_guard<std::mutex> g(m_);
  flush_locked();
  return true;
}

long UdpConnection::send(const uint8_t* p, size_t n) {
  std::lock_guard<std::mutex> g(m_);
  if (closed() || !sock_.valid() || !session_.send(p, n, tick_count())) return -1;
  flush_locked();
  if (!session_.outgoing().empty() && group_) group_->wake();
  return static_cast<long>(n);
}

void UdpConnection::take_datagram(const uint8_t* p, size_t n, uint32_t from_addr,
                                  uint16_t from_port, uint32_t now, bool* hs, bool* gone,
                                  std::vector<std::vector<uint8_t>>* answers) {
  if (index_wire::Header h; index_wire::read_header(p, n, &h) == index_wire::Error::kOk) {
    // An index-server answer: it settles the queued message with its sequence. Only the index
    // server may send one; from anyone else it would cancel our requests or feed the task lies.
    if (from_addr != server_.index_addr.load() || from_port != server_.index_port.load()) return;
    // And only for a request still queued: the address alone is one spoofed datagram away.
    auto it = std::find_if(index_queue_.begin(), index_queue_.end(), [&](const IndexMessage& m) {
      index_wire::Header queued;
      return m.seq == h.seq && index_wire::read_header(m.bytes.data(), m.bytes.size(), &queued) == index_wire::Error::kOk &&
             queued.type == h.type;
    });
    if (it == index_queue_.end()) return;
    index_queue_.erase(it);
    answers->emplace_back(p, p + n);
    return;
  }
  UdpSession::Events ev = session_.on_datagram(p, n, now);
  if (ev.opened) {
    addr_ = from_addr;  // the sender is the peer now
    port_ = from_port;
  }
  if (ev.send_handshake) *hs = true;
  if (ev.closed) *gone = true;
  if (ev.delivered) {
    std::span<const uint8_t> b = session_.inbox().peek();
    if (!in_.append(b.data(), b.size())) *gone = true;
    session_.inbox().consume(b.size());
    session_.inbox().release_if_empty();
  }
}

bool UdpConnection::on_readable(uint32_t now) {
  bool send_hs = false, gone = false;
  std::vector<std::vector<uint8_t>> answers;
  {
    std::lock_guard<std::mutex> g(m_);
    uint8_t buf[kUdpReceiveSize];
    // in_ takes one more datagram's delivery (its payload and what it frees of the reorder
    // window) only while no more than a frame waits in it; the rest stays in the socket until
    // the messages are drained (the waiter reports the socket again while data remains).
    while (in_.buffered() <= kMaxTorrentFrame) {
      uint32_t from = 0;
      uint16_t from_port = 0;
      long n = recv_from(sock_.get(), buf, sizeof buf, &from, &from_port);
      if (n < 0) {
        if (last_net_error() == NetError::kWouldBlock) break;
        return false;
      }
      take_datagram(buf, static_cast<size_t>(n), from, from_port, now, &send_hs, &gone, &answers);
      if (gone) break;
    }
    flush_locked();
  }
  // Handlers run without the lock: they send on this and other connections.
  if (const HeldHandler h = hold_handler()) {
    for (const auto& a : answers) {
      index_wire::Header head;
      if (index_wire::read_header(a.data(), a.size(), &head) == index_wire::Error::kOk)
        h->index_message(*this, head.type, a.data(), a.size());
    }
  }
  if (gone) return false;
  if (send_hs && send_handshake() < 0) return false;
  return drain(in_, now);
}

void UdpConnection::on_timer(uint32_t now) {
  if (now - last_activity_.load() > kIdleMs) {
    close();
    return;
  }
  std::lock_guard<std::mutex> g(m_);
  // At most one index-server message per tick is sent again.
  for (IndexMessage& m : index_queue_) {
    if (now - m.sent_at > kIndexResendMs) {
      send_to(sock_.get(), m.bytes.data(), m.bytes.size(), server_.index_addr.load(),
              server_.index_port.load());
      m.sent_at = now;
      break;
    }
  }
  session_.on_timer(now);
  flush_locked();
  in_.release_if_empty();
}

}  // namespace wexa
