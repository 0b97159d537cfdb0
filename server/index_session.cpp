#include "server/index_session.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "peers/framing.h"
#include "platform/ticks.h"

namespace wexa {

IndexSession::IndexSession(Socket shared, uint32_t addr_net, uint16_t port, PeerHandler* engine,
                           SendFn send, uint32_t now)
    : Connection(std::move(shared), addr_net, port, engine, nullptr),
      // Our stream starts at an unguessable offset: acknowledging it proves the peer reads
      // what we send to its address.
      session_(std::random_device{}()),
      in_(kMaxTorrentFrame + UdpSession::kReorderWindow + kUdpReceiveSize),
      send_(std::move(send)),
      last_datagram_(now),
      started_(now) {}

void IndexSession::flush_locked() {
  auto& out = session_.outgoing();
  while (!out.empty()) {
    // The layer resends what never arrives; a datagram the socket refuses is simply lost.
    send_(out.front().data(), out.front().size(), addr_, port_);
    out.pop_front();
  }
}

void IndexSession::on_datagram(const uint8_t* p, size_t n, uint32_t now) {
  bool gone = false;
  {
    std::lock_guard<std::mutex> g(m_);
    if (closed()) return;
    if (!confirmed_) {
      // Until the peer proves it receives at its address, answer its opens and nothing else:
      // a forged data datagram would otherwise draw acknowledgements, our handshake and
      // their resends to whatever address it names.
      UdpHeader h;
      if (!parse_udp_header(p, n, &h)) return;
      const bool open = (h.flags & udpflag::kOpen) && !(h.flags & udpflag::kAck);
      if (h.flags & udpflag::kReset) {
        // a reset ends it, as always
      } else if (!open) {
        if (!session_.acknowledges_answer(h.ack)) return;
        confirmed_ = true;
      }
    }
    last_datagram_ = now;
    UdpSession::Events ev = session_.on_datagram(p, n, now);
    if (ev.closed) gone = true;
    if (ev.delivered) {
      std::span<const uint8_t> b = session_.inbox().peek();
      if (!in_.append(b.data(), b.size())) gone = true;
      session_.inbox().consume(b.size());
      session_.inbox().release_if_empty();
    }
    flush_locked();
  }
  // The peer speaks first here: its handshake goes to the engine, which finds the task;
  // the task answers through send(). Handlers run without the lock.
  if (gone || !drain(in_, now)) close();
}

void IndexSession::on_timer(uint32_t now) {
  uint32_t last;
  {
    std::lock_guard<std::mutex> g(m_);
    last = last_datagram_;
  }
  if (now - last > kIdleMs || (!confirmed_ && now - started_ > kUnconfirmedMs)) {
    close();
    return;
  }
  {
    std::lock_guard<std::mutex> g(m_);
    session_.on_timer(now);
    flush_locked();
    in_.release_if_empty();
  }
  retry_deferred();
}

bool IndexSession::defer_request(const uint8_t request[17]) {
  std::lock_guard<std::mutex> g(m_);
  if (deferred_.size() >= kMaxDeferred) return true;  // dropped: the peer asks again
  std::array<uint8_t, 17> r;
  std::copy(request, request + 17, r.begin());
  deferred_.push_back(r);
  return true;
}

bool IndexSession::cancel_deferred(const peer_wire::BlockRequest& block) {
  std::lock_guard<std::mutex> g(m_);
  auto it = std::find_if(deferred_.begin(), deferred_.end(), [&](const std::array<uint8_t, 17>& d) {
    peer_wire::BlockRequest r;
    return peer_wire::decode_request(d.data(), d.size(), &r) && r == block;
  });
  if (it == deferred_.end()) return false;
  deferred_.erase(it);
  return true;
}

size_t IndexSession::deferred() const {
  std::lock_guard<std::mutex> g(m_);
  return deferred_.size();
}

void IndexSession::retry_deferred() {
  for (;;) {
    std::array<uint8_t, 17> r;
    {
      std::lock_guard<std::mutex> g(m_);
      if (deferred_.empty()) return;
      r = deferred_.front();
    }
    // The handler serves through send(), which takes the lock: it is not held here.
    const HeldHandler h = hold_handler();
    if (h && !closed() && !h->retry_request(*this, r.data())) return;  // still over
    std::lock_guard<std::mutex> g(m_);
    // A cancel may have dropped it meanwhile: only the request retried goes.
    if (!deferred_.empty() && deferred_.front() == r) deferred_.pop_front();
  }
}

long IndexSession::send(const uint8_t* p, size_t n) {
  std::lock_guard<std::mutex> g(m_);
  if (closed()) return -1;
  std::vector<uint8_t> hs;
  if (!handshake_sent_ && n == kHandshakeSize && p[0] == kHandshakeLead) {
    // Our handshake on these sessions names its own protocol string, with zero reserved
    // bytes; the task hash and peer id stay as the task wrote them.
    hs.assign(p, p + n);
    static const char kName[] = "dizavu protocol";
    std::memset(hs.data() + 1, 0, 27);
    std::memcpy(hs.data() + 1, kName, sizeof kName - 1);
    p = hs.data();
  }
  handshake_sent_ = true;
  if (!session_.send(p, n, tick_count())) return -1;
  flush_locked();
  return static_cast<long>(n);
}

}  // namespace wexa
