#include "peers/tcp_connection.h"

#include "peers/connection_group.h"
#include "platform/waiter.h"

namespace wexa {

TcpConnection::TcpConnection(std::unique_ptr<PeerInfo> peer, PeerHandler* task,
                             ConnectAttempt attempt)
    : Connection(Socket::tcp(), std::move(peer), task),
      outgoing_(true) {
  attempt_ = std::move(attempt);
  if (sock_.valid()) {
    set_nonblocking(sock_.get());
    set_recv_buffer(sock_.get(), kRecvBuffer);
    set_send_buffer(sock_.get(), kSendBufferOutgoing);
  }
}

TcpConnection::TcpConnection(Socket accepted, uint32_t addr, uint16_t port, PeerHandler* router)
    : Connection(std::move(accepted), addr, port, router, nullptr), outgoing_(false) {
  if (sock_.valid()) {
    set_nonblocking(sock_.get());
    set_recv_buffer(sock_.get(), kRecvBuffer);
    set_send_buffer(sock_.get(), kSendBufferAccepted);
  }
}

uint32_t TcpConnection::interest() const { return kNetRead | kNetConnect | kNetClose | kNetWrite; }

bool TcpConnection::connect() {
  connect_issued_ = true;
  if (!sock_.valid() || !peer_) return false;
  NetError e = connect_ipv4(sock_.get(), peer_->addr_net, peer_->port);
  return e == NetError::kOk || e == NetError::kWouldBlock;
}

bool TcpConnection::on_readable(uint32_t now) {
  bool peer_gone = false;
  for (;;) {
    bool full = false;
    while (!peer_gone) {
      std::span<uint8_t> room = in_.space();
      if (room.empty()) {
        full = true;  // take messages out, then read on
        break;
      }
      long n = recv_bytes(sock_.get(), room.data(), room.size());
      if (n > 0) {
        in_.commit(static_cast<size_t>(n));
      } else if (n == 0) {
        peer_gone = true;
      } else if (last_net_error() == NetError::kWouldBlock) {
        break;
      } else {
        return false;
      }
    }
    if (!drain(in_, now)) return false;
    if (closed()) return true;
    // A full buffer that drain() could not empty holds a message it refused.
    if (!full || in_.space().empty()) break;
  }
  return !peer_gone;
}

bool TcpConnection::on_writable() {
  std::lock_guard<std::mutex> g(send_m_);
  return out_.flush([this](const uint8_t* p, size_t n) { return write_some(p, n); }) !=
         SendQueue::Result::kFailed;
}

bool TcpConnection::wants_write() const {
  std::lock_guard<std::mutex> g(send_m_);
  return !out_.empty();
}

long TcpConnection::send(const uint8_t* p, size_t n) {
  SendQueue::Result r;
  {
    std::lock_guard<std::mutex> g(send_m_);
    if (closed() || !sock_.valid()) return -1;
    r = out_.send(p, n, [this](const uint8_t* q, size_t k) { return write_some(q, k); });
  }
  if (r == SendQueue::Result::kFailed) return -1;
  // The group watches for writability from its next pass on.
  if (r == SendQueue::Result::kQueued && group_) group_->wake();
  return static_cast<long>(n);
}

void TcpConnection::on_timer(uint32_t now) {
  if (now - last_activity_.load() > kIdleMs) {
    close();
    return;
  }
  in_.release_if_empty();
}

TcpListener::TcpListener(uint16_t port, AcceptFn on_accept)
    : Connection(Socket::tcp(), 0, port, nullptr, nullptr), on_accept_(std::move(on_accept)) {}

uint32_t TcpListener::interest() const { return kNetAccept; }

bool TcpListener::connect() {
  if (!sock_.valid()) {
    error_ = NetError::kOther;
    return false;
  }
  set_reuse_addr(sock_.get());
  set_nonblocking(sock_.get());
  error_ = bind_ipv4(sock_.get(), 0, port_);
  if (error_ == NetError::kOk) error_ = listen_socket(sock_.get(), kBacklog);
  if (error_ != NetError::kOk) return false;
  uint32_t addr = 0;
  uint16_t bound = 0;
  if (local_endpoint(sock_.get(), &addr, &bound)) port_ = bound;
  return true;
}

void TcpListener::on_accept() {
  for (;;) {
    uint32_t addr = 0;
    uint16_t port = 0;
    SocketHandle h = accept_socket(sock_.get(), &addr, &port);
    if (h == kInvalidSocket) return;
    Socket s(h);
    if (on_accept_) on_accept_(std::move(s), addr, port);
  }
}

}  // namespace wexa
