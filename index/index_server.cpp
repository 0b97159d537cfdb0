#include "index/index_server.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "protocol/index_wire.h"

namespace wexa {

namespace iw = index_wire;

namespace {

size_t fnv(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return static_cast<size_t>(h);
}

// The id a client reads after its log-in answer: the first 4 bytes become the first 4
// bytes of SHA-1 over its external address.
PeerId external_id(PeerId id, uint32_t addr_net) {
  uint8_t a[4];
  std::memcpy(a, &addr_net, 4);
  Sha1Digest d = sha1(a, 4);
  std::memcpy(id.data(), d.data(), 4);
  return id;
}

template <size_t N>
void send_array(IndexSender& out, uint32_t addr, uint16_t port, const std::array<uint8_t, N>& b) {
  out.send(addr, port, b.data(), b.size());
}

void erase_value(std::vector<uint64_t>& v, uint64_t k) {
  auto it = std::find(v.begin(), v.end(), k);
  if (it != v.end()) {
    *it = v.back();
    v.pop_back();
  }
}

}  // namespace

uint8_t introduction_mode(uint8_t contactor, uint8_t target) {
  if (target == 0) return iw::kModeTcp;    // the target listens in the open
  if (contactor == 0) return iw::kModeWait;  // the target reaches the contactor by TCP
  if (target == 1) return iw::kModeUdp;    // a full cone lets any first datagram in
  // Both behind restrictive NATs. An address- or port-restricted (or unknown) contactor
  // opens its own NAT with a punch while the requester's session opens towards it; the
  // others open a session themselves.
  if (contactor == 2 || contactor == 3 || contactor == 7) return iw::kModePunch;
  return iw::kModeUdp;
}

size_t IndexServer::TailHash::operator()(const Tail& t) const { return fnv(t.data(), t.size()); }
size_t IndexServer::HashHash::operator()(const TaskHash& h) const {
  // A task hash is a SHA-1 digest already; its first bytes spread well.
  uint64_t v;
  std::memcpy(&v, h.data(), 8);
  return static_cast<size_t>(v);
}

IndexServer::IndexServer(IndexLimits limits) : limits_(limits) {
  limits_.max_peers_per_answer = std::min(limits_.max_peers_per_answer, iw::kMaxPeersPerAnswer);
}

void IndexServer::handle(const uint8_t* p, size_t n, uint32_t addr, uint16_t port, uint32_t now,
                         IndexSender& out) {
  ++counters_.datagrams;
  iw::Header h;
  if (n > iw::kMaxDatagram || iw::read_header(p, n, &h) != iw::Error::kOk) {
    ++counters_.ignored;
    return;
  }
  const size_t min = iw::min_length(h.type, true);
  if (min == 0 || n < min) {
    ++counters_.ignored;
    return;
  }
  const uint64_t before = counters_.answered;
  switch (h.type) {
    case iw::kLogin:
      on_login(p, n, addr, port, now, out);
      break;
    case iw::kLogout:
      // No answer: the client sends it three times and goes.
      if (clients_.count(key(addr, port))) drop_client(key(addr, port));
      break;
    case iw::kKeepAlive: {
      auto it = clients_.find(key(addr, port));
      uint8_t status = iw::kKeepAliveUnknown;
      if (it != clients_.end()) {
        it->second.last_seen = now;
        status = iw::kKeepAliveKnown;
      }
      send_array(out, addr, port, iw::encode_keep_alive_answer({h.seq, status}));
      ++counters_.answered;
      break;
    }
    case iw::kOffer:
    case iw::kWithdraw:
    case iw::kPeerRequest:
    case iw::kStateChange:
      on_task_message(p, n, addr, port, now, out);
      break;
    case iw::kRelay:
      on_relay(p, n, addr, port, out);
      break;
    default:
      break;
  }
  if (counters_.answered == before && h.type != iw::kLogout) ++counters_.ignored;
}

void IndexServer::on_login(const uint8_t* p, size_t n, uint32_t addr, uint16_t port, uint32_t now,
                           IndexSender& out) {
  iw::Login m;
  if (iw::decode_login(p, n, &m) != iw::Error::kOk) return;
  const uint64_t k = key(addr, port);
  Tail tail;
  std::memcpy(tail.data(), m.peer_id.data() + 8, 12);

  // The same server from a new address or port (a restart, a new NAT mapping): the old
  // record goes, and with it what it offered; the server announces again.
  auto t = by_tail_.find(tail);
  if (t != by_tail_.end() && t->second != k) drop_client(t->second);

  auto it = clients_.find(k);
  if (it == clients_.end()) {
    if (clients_.size() >= limits_.max_clients) {
      send_array(out, addr, port, iw::encode_login_answer({m.seq, addr, port, iw::kLoginFull}));
      ++counters_.answered;
      return;
    }
    it = clients_.emplace(k, Client{}).first;
  } else if (it->second.tail != tail) {
    // Another id from the same address and port: a different server took the port.
    by_tail_.erase(it->second.tail);
    for (const TaskHash& h : std::vector<TaskHash>(it->second.tasks))
      leave_task(k, it->second, h, true, true);
  }
  Client& c = it->second;
  c.addr = addr;
  c.port = port;
  c.tail = tail;
  c.id = external_id(m.peer_id, addr);
  c.local_addr = m.local_addr;
  c.peer_port = m.peer_port;
  c.nat = m.nat_type;
  c.last_seen = now;
  by_tail_[tail] = k;
  ++counters_.logins;
  send_array(out, addr, port, iw::encode_login_answer({m.seq, addr, port, iw::kLoginOk}));
  ++counters_.answered;
}

bool IndexServer::join_task(uint64_t k, Client& c, const TaskHash& h) {
  if (std::find(c.tasks.begin(), c.tasks.end(), h) != c.tasks.end()) return true;
  if (c.tasks.size() >= limits_.max_tasks_per_client) return false;
  c.tasks.push_back(h);
  return true;
}

void IndexServer::leave_task(uint64_t k, Client& c, const TaskHash& h, bool offer, bool seek) {
  auto t = tasks_.find(h);
  if (t != tasks_.end()) {
    if (offer) erase_value(t->second.offerers, k);
    if (seek) erase_value(t->second.seekers, k);
    const bool still = std::find(t->second.offerers.begin(), t->second.offerers.end(), k) !=
                           t->second.offerers.end() ||
                       std::find(t->second.seekers.begin(), t->second.seekers.end(), k) !=
                           t->second.seekers.end();
    if (t->second.offerers.empty() && t->second.seekers.empty()) tasks_.erase(t);
    if (still) return;
  }
  auto it = std::find(c.tasks.begin(), c.tasks.end(), h);
  if (it != c.tasks.end()) {
    *it = c.tasks.back();
    c.tasks.pop_back();
  }
}

void IndexServer::on_task_message(const uint8_t* p, size_t n, uint32_t addr, uint16_t port,
                                  uint32_t now, IndexSender& out) {
  iw::TaskMessage m;
  if (iw::decode_task_message(p, n, &m) != iw::Error::kOk) return;
  const uint64_t k = key(addr, port);
  auto it = clients_.find(k);
  iw::TaskAnswer a;
  a.type = m.type;
  a.seq = m.seq;
  a.hash = m.hash;
  ++counters_.answered;
  if (it == clients_.end()) {
    a.status = iw::kTaskUnknownClient;
    if (m.type == iw::kPeerRequest) {
      std::vector<uint8_t> b = iw::encode_peer_list(m.seq, m.hash, a.status, {});
      out.send(addr, port, b.data(), b.size());
    } else {
      send_array(out, addr, port, iw::encode_task_answer(a));
    }
    return;
  }
  Client& c = it->second;
  c.last_seen = now;

  switch (m.type) {
    case iw::kOffer: {
      if (!join_task(k, c, m.hash)) {
        a.status = iw::kTaskRefused;
        break;
      }
      TaskEntry& t = tasks_[m.hash];
      if (std::find(t.offerers.begin(), t.offerers.end(), k) == t.offerers.end())
        t.offerers.push_back(k);
      erase_value(t.seekers, k);  // it has the whole content now
      a.status = iw::kTaskOk;
      break;
    }
    case iw::kWithdraw:
      leave_task(k, c, m.hash, true, true);
      a.status = iw::kTaskOk;
      break;
    case iw::kPeerRequest: {
      if (join_task(k, c, m.hash)) {
        TaskEntry& t = tasks_[m.hash];
        if (std::find(t.seekers.begin(), t.seekers.end(), k) == t.seekers.end() &&
            std::find(t.offerers.begin(), t.offerers.end(), k) == t.offerers.end())
          t.seekers.push_back(k);
      }
      peer_list(k, m.hash, m.seq, addr, port, out);
      return;
    }
    case iw::kStateChange: {
      // The user count: the servers that asked for this task's peers and are still here.
      auto t = tasks_.find(m.hash);
      size_t users = t == tasks_.end() ? 0 : t->second.seekers.size();
      a.status = iw::kTaskOk;
      a.users_plus_one = static_cast<uint8_t>(std::min<size_t>(users, 254) + 1);
      break;
    }
    default:
      return;
  }
  send_array(out, addr, port, iw::encode_task_answer(a));
}

void IndexServer::peer_list(uint64_t self, const TaskHash& h, uint32_t seq, uint32_t addr,
                            uint16_t port, IndexSender& out) {
  std::array<iw::PeerEntry, iw::kMaxPeersPerAnswer> entries;
  size_t count = 0;
  auto t = tasks_.find(h);
  if (t != tasks_.end()) {
    TaskEntry& te = t->second;
    auto add_from = [&](const std::vector<uint64_t>& v, uint32_t start) {
      for (size_t i = 0; i < v.size() && count < limits_.max_peers_per_answer; ++i) {
        uint64_t k = v[(start + i) % v.size()];
        if (k == self) continue;
        auto c = clients_.find(k);
        if (c == clients_.end()) continue;
        iw::PeerEntry& e = entries[count++];
        e.id_tail = c->second.tail;
        e.addr = c->second.addr;
        // Open servers take TCP at their peer port; the others are reached by a UDP session
        // on the socket they talk to us from.
        e.port = c->second.nat == 0 ? c->second.peer_port : c->second.port;
        e.nat_type = c->second.nat;
      }
    };
    // Those that have the whole content first, then those still fetching; a rotating start
    // spreads the load of a popular task over all its offerers.
    add_from(te.offerers, te.rotate);
    add_from(te.seekers, te.rotate);
    te.rotate += static_cast<uint32_t>(limits_.max_peers_per_answer);
  }
  std::vector<uint8_t> b = iw::encode_peer_list(seq, h, iw::kTaskOk, {entries.data(), count});
  out.send(addr, port, b.data(), b.size());
}

void IndexServer::on_relay(const uint8_t* p, size_t n, uint32_t addr, uint16_t port,
                           IndexSender& out) {
  iw::RelayRequest m;
  if (iw::decode_relay(p, n, &m) != iw::Error::kOk) return;
  // The echo ends the requester's resends (it comes from the connection's own socket).
  out.send(addr, port, p, iw::kRelaySize);
  ++counters_.answered;

  Tail own, remote;
  std::memcpy(own.data(), m.own_id.data() + 8, 12);
  std::memcpy(remote.data(), m.remote_id.data() + 8, 12);
  auto a = by_tail_.find(own);
  auto b = by_tail_.find(remote);
  if (a == by_tail_.end() || b == by_tail_.end() || a->second == b->second) return;
  const Client& req = clients_.at(a->second);
  const Client& peer = clients_.at(b->second);

  // To the named peer: reach the requester, at the socket its request came from (UDP) or
  // at its peer listener (TCP).
  iw::Introduction to_peer;
  to_peer.seq = seq_++;
  to_peer.hash = m.hash;
  to_peer.peer_id = req.id;
  to_peer.mode = introduction_mode(peer.nat, req.nat);
  to_peer.addr = to_peer.mode == iw::kModeTcp ? req.addr : addr;
  to_peer.port = to_peer.mode == iw::kModeTcp ? req.peer_port : port;
  send_array(out, peer.addr, peer.port, iw::encode_introduction(to_peer));

  // To the requester's index socket: the peer's side of the same introduction.
  iw::Introduction to_req;
  to_req.seq = seq_++;
  to_req.hash = m.hash;
  to_req.peer_id = peer.id;
  to_req.mode = introduction_mode(req.nat, peer.nat);
  to_req.addr = peer.addr;
  to_req.port = to_req.mode == iw::kModeTcp ? peer.peer_port : peer.port;
  send_array(out, req.addr, req.port, iw::encode_introduction(to_req));
}

void IndexServer::drop_client(uint64_t k) {
  auto it = clients_.find(k);
  if (it == clients_.end()) return;
  Client& c = it->second;
  for (const TaskHash& h : c.tasks) {
    auto t = tasks_.find(h);
    if (t == tasks_.end()) continue;
    erase_value(t->second.offerers, k);
    erase_value(t->second.seekers, k);
    if (t->second.offerers.empty() && t->second.seekers.empty()) tasks_.erase(t);
  }
  auto bt = by_tail_.find(c.tail);
  if (bt != by_tail_.end() && bt->second == k) by_tail_.erase(bt);
  clients_.erase(it);
}

void IndexServer::expire(uint32_t now) {
  if (swept_ && now - last_sweep_ < 1000) return;
  swept_ = true;
  last_sweep_ = now;
  std::vector<uint64_t> gone;
  for (const auto& [k, c] : clients_)
    if (now - c.last_seen > limits_.expire_ms) gone.push_back(k);
  for (uint64_t k : gone) drop_client(k);
  counters_.expired += gone.size();
}

}  // namespace wexa
