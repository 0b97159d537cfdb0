#include "peers/connection.h"

#include "peers/connection_group.h"
#include "platform/ticks.h"

namespace wexa {

Connection::Connection(Socket s, uint32_t addr, uint16_t port, PeerHandler* handler,
                       std::unique_ptr<PeerInfo> peer)
    : sock_(std::move(s)),
      addr_(addr),
      port_(port),
      handler_(handler),
      keep_(handler != nullptr ? handler->keep_alive() : nullptr),
      peer_(std::move(peer)),
      last_activity_(tick_count()) {}

Connection::Connection(Socket s, std::unique_ptr<PeerInfo> peer, PeerHandler* handler)
    : sock_(std::move(s)),
      addr_(peer ? peer->addr_net : 0),  // members are set in order: before peer_ takes it
      port_(peer ? peer->port : 0),
      handler_(handler),
      keep_(handler != nullptr ? handler->keep_alive() : nullptr),
      peer_(std::move(peer)),
      last_activity_(tick_count()) {}

void Connection::on_connected(uint32_t now) {
  last_activity_ = now;
  if (send_handshake() < 0) close();
}

HeldHandler Connection::hold_handler() const {
  std::lock_guard<std::mutex> g(handler_m_);
  return HeldHandler{handler_.load(), keep_};
}

long Connection::send_handshake() {
  const HeldHandler h = hold_handler();
  const TaskHash* task = h ? h->task_hash() : nullptr;
  if (!peer_ || !task || !sock_.valid()) return -1;
  int32_t s = state_.load();
  if (s != kNothing && s != kOneWay) return -1;
  PeerId own = h->own_peer_id();
  // Speaking first we give our own id; answering another BitTorrent peer, its id with 'W'.
  PeerId id = handshake_peer_id(s == kOneWay, peer_->kind, own, peer_->peer_id);
  auto bytes = encode_handshake(peer_->kind, *task, id);
  if (!state_.compare_exchange_strong(s, s == kNothing ? kOneWay : kBoth)) return -1;
  return send(bytes.data(), bytes.size());
}

void Connection::close() {
  if (closing_.exchange(true)) return;
  HeldHandler h;
  {
    std::lock_guard<std::mutex> g(handler_m_);
    h.ptr = handler_.exchange(nullptr);
    h.keep = std::move(keep_);
  }
  // Our reference keeps the handler alive through closed(); it goes at the end of this call.
  if (h) h->closed(*this);
  ConnectionGroup* g = group_;
  // From this store on the group may destroy the connection, so a close from another
  // thread must be done with it by then.
  state_.store(kClosed);
  if (g) g->wake();  // the group's next pass purges it
}

void Connection::attach(PeerHandler* task, std::unique_ptr<PeerInfo> peer) {
  peer_ = std::move(peer);
  std::shared_ptr<PeerHandler> keep = task != nullptr ? task->keep_alive() : nullptr;
  std::lock_guard<std::mutex> g(handler_m_);
  if (closed()) return;  // a closed connection takes no handler any more
  keep_.swap(keep);
  handler_ = task;
  // The previous handler's reference (the engine's: none) goes after the lock.
}

bool Connection::useful_message(uint8_t id) {
  return id == msg::kRequest || id == msg::kPiece || id == msg::kTorrentRequest || id == msg::kTorrent;
}

bool Connection::defer_request(const uint8_t request[17]) {
  if (group_ == nullptr) return false;
  group_->defer(this, request);
  return true;
}

bool Connection::cancel_deferred(const peer_wire::BlockRequest& block) {
  return group_ != nullptr && group_->cancel(this, block);
}

bool Connection::drain(FrameReader& in, uint32_t now) {
  for (;;) {
    int32_t s = state_.load();
    if (s == kClosed) return true;
    if (s == kBoth) break;
    Handshake h;
    HandshakeStatus hs = in.take_handshake(&h);
    if (hs == HandshakeStatus::kBadLead) return false;
    if (hs == HandshakeStatus::kNeedMore) return true;
    // An accepted TCP connection has no peer record yet: the engine makes one.
    if (peer_) peer_->set_peer_id(h.peer_id);
    if (!state_.compare_exchange_strong(s, s == kNothing ? kOneWay : kBoth)) return true;
    last_activity_ = now;
    // State 0: the engine routes it to a task; state 1: the task's answer completes it.
    if (const HeldHandler ph = hold_handler()) ph->handshake(*this, h);
    // The handler may have answered (state 2), or wait for more (still 1).
    if (state_.load() == kOneWay && s == kNothing) return true;
  }
  Frame f;
  FrameStatus st;
  while ((st = in.next(&f)) == FrameStatus::kMessage) {
    if (closed()) return true;
    if (useful_message(f.id)) last_activity_ = now;
    const HeldHandler h = hold_handler();
    if (h && h->takes_messages()) h->message(*this, f);
  }
  return st == FrameStatus::kNeedMore;
}

long Connection::write_some(const uint8_t* p, size_t n, bool more) {
  long w = send_bytes(sock_.get(), p, n, more);
  if (w > 0) return w;
  if (w < 0 && last_net_error() == NetError::kWouldBlock) return 0;
  return -1;
}

}  // namespace wexa
