#include "server/index_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "common/deployment.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "common/process_state.h"
#include "nat/stun_client.h"
#include "platform/ticks.h"
#include "platform/waiter.h"
#include "protocol/index_wire.h"
#include "server/index_session.h"
#include "server/peer_id.h"
#include "peers/udp_session.h"

namespace wexa {

namespace iw = index_wire;

IndexClient::IndexClient(IndexEngine* engine, Hooks hooks) : engine_(engine), hooks_(std::move(hooks)) {
  if (!hooks_.nat_retest) hooks_.nat_retest = [] { return detect_nat_type(); };
  if (!hooks_.resolve) hooks_.resolve = [](const std::string& h, uint32_t* a) { return resolve_ipv4(h, a); };
  if (!hooks_.first_counter) hooks_.first_counter = [] { return std::random_device{}(); };
  counter_ = hooks_.first_counter();
}

IndexClient::~IndexClient() {
  // A client whose thread never ran (tests, the fuzzer) just closes its socket.
  if (thread_.joinable()) stop();
  if (reannounce_.joinable()) reannounce_.join();
  close_sessions();
}

bool IndexClient::open(uint32_t addr_net, uint16_t port, std::string host, uint32_t now) {
  sock_ = Socket::udp();
  if (!sock_.valid()) {
    log_error("index server: cannot create a UDP socket");
    return false;
  }
  set_recv_timeout(sock_.get(), kReceiveTimeoutMs);
  // Peers' UDP sessions share this socket.
  ensure_recv_buffer(sock_.get(), kUdpSocketBuffer);
  ensure_send_buffer(sock_.get(), kUdpSocketBuffer);
  host_ = std::move(host);
  configured_port_ = port;
  set_destination(addr_net, port);
  {
    Lock g(cs_);
    last_answer_ = last_keep_alive_ = last_resolve_ = now;
  }
  send_login(now);
  return true;
}

void IndexClient::start_thread() {
  if (thread_.joinable() || !sock_.valid()) return;
  if (!waiter_) {
    auto w = std::make_unique<SocketWaiter>();
    if (!w->ok() || w->add(sock_.get(), kNetRead) < 0) {
      log_error("index server: cannot watch the UDP socket; the client does not run");
      return;
    }
    waiter_ = std::move(w);
  }
  stop_ = false;
  exited_.reset();
  thread_ = std::thread([this] { receive_loop(); });
}

void IndexClient::stop() {
  if (!sock_.valid()) return;
  stop_ = true;
  std::array<uint8_t, iw::kLogoutSize> logout;
  {
    Lock g(cs_);
    logout = iw::encode_logout(static_cast<uint16_t>(counter_), process().settings.peer_id());
    counter_ += 1;
  }
  for (int i = 0; i < 3; ++i) {
    send_datagram(logout.data(), logout.size(), dest_addr_, dest_port_);
    if (i < 2) sleep_ms(30);
  }
  if (waiter_) waiter_->wake();
  if (thread_.joinable()) {
    exited_.wait(1000);
    thread_.join();
  }
  if (reannounce_.joinable()) reannounce_.join();
  close_sessions();
  logged_in_ = false;
  sock_.close();
}

uint16_t IndexClient::local_port() const {
  uint16_t port = 0;
  local_endpoint(sock_.get(), nullptr, &port);
  return port;
}

size_t IndexClient::queued() const {
  Lock g(cs_);
  return queue_.size();
}

size_t IndexClient::pending() const {
  Lock g(cs_);
  return pending_.size();
}

void IndexClient::set_destination(uint32_t addr, uint16_t port) {
  dest_addr_ = addr;
  dest_port_ = port;
  process().index_addr = addr;
  process().index_port = port;
}

void IndexClient::send_datagram(const uint8_t* p, size_t n, uint32_t addr, uint16_t port) {
  if (hooks_.send)
    hooks_.send(p, n, addr, port);
  else
    send_to(sock_.get(), p, n, addr, port);
}

void IndexClient::transmit(const std::vector<uint8_t>& msg) {
  send_datagram(msg.data(), msg.size(), dest_addr_, dest_port_);
}

// single: the message replaces every older one of its type in the pending list. A new
// log-in or keep-alive makes the older ones pointless, and without this an index that never
// answers would grow the list by one keep-alive every 40 s for as long as it stays away.
void IndexClient::add_pending(std::vector<uint8_t> msg, uint32_t now, bool single) {
  // Every message comes from our encoders or passed queue()'s check, so its header reads.
  iw::Header h;
  if (iw::read_header(msg.data(), msg.size(), &h) != iw::Error::kOk) return;
  if (single)
    std::erase_if(pending_, [&h](const Pending& p) { return p.type == h.type; });
  Pending p;
  p.seq = h.seq;
  p.type = h.type;
  p.sent_at = now;
  p.msg = std::move(msg);
  pending_.push_back(std::move(p));
}

void IndexClient::send_login(uint32_t now) {
  ProcessState& ps = process();
  PeerId id = ps.settings.peer_id();
  set_check_digits(&id);
  ps.settings.set_peer_id(id);
  Lock g(cs_);
  iw::Login m;
  m.seq = counter_;
  m.peer_id = id;
  m.local_addr = ps.local_addr;
  m.peer_port = ps.peer_port;
  m.nat_type = ps.nat_type;
  counter_ += iw::kLoginSize;
  auto b = iw::encode_login(m);
  std::vector<uint8_t> msg(b.begin(), b.end());
  transmit(msg);
  add_pending(std::move(msg), now, true);
}

void IndexClient::send_keep_alive(uint32_t now) {
  Lock g(cs_);
  auto b = iw::encode_keep_alive(counter_, process().settings.peer_id());
  counter_ += iw::kKeepAliveSize;
  std::vector<uint8_t> msg(b.begin(), b.end());
  transmit(msg);
  add_pending(std::move(msg), now, true);
  last_keep_alive_ = now;
}

bool IndexClient::queue(std::vector<uint8_t> msg) {
  iw::ClientHeader head;
  if (msg.size() > iw::kMaxDatagram || iw::decode_client_header(msg.data(), msg.size(), &head) != iw::Error::kOk)
    return false;
  Lock g(cs_);
  if (queue_.size() + pending_.size() >= kMaxMessages) {
    if (!refusing_)
      log_warn("index server: %zu messages waiting; further task messages are dropped",
               queue_.size() + pending_.size());
    refusing_ = true;
    return false;
  }
  refusing_ = false;
  iw::stamp_seq(msg, counter_);
  counter_ += static_cast<uint32_t>(msg.size());
  queue_.push_back(std::move(msg));
  // The receive thread sends it now rather than after its next datagram or time-out: a
  // fetch's first peer request would otherwise wait up to a second.
  if (waiter_) waiter_->wake();
  return true;
}

void IndexClient::receive_loop() {
  std::vector<uint8_t> buf(iw::kMaxDatagram);
  while (!stop_ && process().running) {
    const int r = waiter_->wait(kReceiveTimeoutMs);
    if (r == kWaitFailed) {
      for (int i = 0; i < 10 && !stop_; ++i) sleep_ms(100);  // a 1000 ms pause
      continue;
    }
    if (r >= 0) waiter_->events(static_cast<size_t>(r));
    // Every datagram waiting, a bounded number per pass so the timers still run.
    for (int k = 0; r >= 0 && k < kDatagramsPerPass; ++k) {
      uint32_t from = 0;
      uint16_t from_port = 0;
      long n = recv_from(sock_.get(), buf.data(), buf.size(), &from, &from_port);
      if (n < 0) {
        if (last_net_error() == NetError::kReset) continue;  // an ICMP error of an earlier send
        break;
      }
      on_datagram(buf.data(), static_cast<size_t>(n), from, from_port, tick_count());
    }
    on_timers(tick_count());
  }
  exited_.set();
}

void IndexClient::on_datagram(const uint8_t* p, size_t n, uint32_t from_addr, uint16_t from_port,
                              uint32_t now) {
  switch (iw::classify(p, n)) {
    case iw::DatagramKind::kIndexMessage:
      break;
    case iw::DatagramKind::kPeerSession:
      on_session_datagram(p, n, from_addr, from_port, now);
      return;
    case iw::DatagramKind::kOther:
      return;
  }
  // Only the index server we talk to may log us out, redirect us or hand us peers.
  if (from_addr != dest_addr_ || from_port != dest_port_) return;
  iw::Header h;
  if (iw::read_header(p, n, &h) != iw::Error::kOk) return;
  const size_t min = iw::min_length(h.type, false);
  if (min == 0 || n < min) return;
  // The source address alone is one spoofed datagram away: an introduction is the index's
  // own initiative (bounded below), everything else must answer a request still pending.
  if (h.type == iw::kIntroduce) {
    on_introduction(p, n, now);
    return;
  }
  if (!take_pending(h.type, h.seq, p, n, now)) return;
  switch (h.type) {
    case iw::kLogin:
      on_login_answer(p, n, now);
      break;
    case iw::kKeepAlive:
      if (p[8] == iw::kKeepAliveUnknown) {
        log_info("index server no longer knows this server: logging in again");
        send_login(now);
        start_reannounce();
        logged_in_ = false;
      }
      break;
    default:
      if (h.type >= iw::kOffer && h.type <= iw::kTaskReserved && engine_)
        engine_->index_answer(h.type, p, n);
      break;
  }
}

void IndexClient::on_login_answer(const uint8_t* p, size_t n, uint32_t now) {
  iw::LoginAnswer a;
  if (iw::decode_login_answer(p, n, &a) != iw::Error::kOk) return;
  ProcessState& ps = process();
  switch (a.result) {
    case iw::kLoginOk:
    case iw::kLoginOkNoStore: {
      if (logged_in_) return;  // a late duplicate: the external address stays
      if (a.result == iw::kLoginOk) ps.settings.index_addr = dest_addr_.load();
      ext_addr_ = a.addr;
      ext_port_ = a.port;
      ps.public_addr = a.addr;  // peer lists must not lead us to ourselves
      ps.public_port = a.port;
      // Peers of this network recognise each other by this prefix of the id.
      uint8_t ext[4];
      std::memcpy(ext, &a.addr, 4);
      Sha1Digest d = sha1(ext, 4);
      PeerId id = ps.settings.peer_id();
      std::memcpy(id.data(), d.data(), 4);
      ps.settings.set_peer_id(id);

      if (ps.nat_type < 6) {
        logged_in_ = true;
      } else if (hooks_.nat_retest() >= 6) {
        logged_in_ = true;
      } else {
        // Reachable after all: log in again with what we now know.
        ps.local_addr = local_ipv4();
        send_login(now);
        return;
      }
      log_info("logged in to the index server %s:%u as %s:%u", ipv4_text(dest_addr_).c_str(),
               dest_port_.load(), ipv4_text(a.addr).c_str(), a.port);
      break;
    }
    case iw::kLoginNewId: {
      ps.settings.set_peer_id(generate_peer_id());
      send_login(now);
      logged_in_ = false;
      break;
    }
    case iw::kLoginRedirect:
      // A redirect to nowhere would silence the client until the next re-resolution.
      if (a.addr == 0 || a.port == 0) {
        logged_in_ = false;
        break;
      }
      log_info("index server redirects to %s:%u", ipv4_text(a.addr).c_str(), a.port);
      set_destination(a.addr, a.port);
      send_login(now);
      logged_in_ = false;
      break;
    default:
      logged_in_ = false;
      break;
  }
}

bool IndexClient::take_pending(uint16_t type, uint32_t seq, const uint8_t* p, size_t n, uint32_t now) {
  Lock g(cs_);
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& m) {
    if (m.seq != seq || m.type != type) return false;
    // A task answer names the task its request named.
    if (type >= iw::kOffer && type <= iw::kTaskReserved)
      return m.msg.size() >= 48 && n >= 28 && std::memcmp(m.msg.data() + 28, p + 8, 20) == 0;
    return true;
  });
  if (it == pending_.end()) return false;
  pending_.erase(it);
  last_answer_ = now;
  return true;
}

bool IndexClient::take_introduction_token(uint32_t now) {
  // A bucket of kIntroductionBurst tokens, one more every kIntroductionMs.
  Lock g(cs_);
  if (intro_tokens_ < kIntroductionBurst) {
    const uint32_t earned = (now - intro_refill_) / kIntroductionMs;
    intro_tokens_ = std::min<uint32_t>(kIntroductionBurst, intro_tokens_ + earned);
    intro_refill_ += earned * kIntroductionMs;
  } else {
    intro_refill_ = now;
  }
  if (intro_tokens_ == 0) {
    if (!intro_refusing_)
      log_warn("index server: introductions arrive faster than %u a second; the excess is ignored",
               1000 / kIntroductionMs);
    intro_refusing_ = true;
    return false;
  }
  intro_refusing_ = false;
  --intro_tokens_;
  return true;
}

void IndexClient::on_introduction(const uint8_t* p, size_t n, uint32_t now) {
  iw::Introduction in;
  if (iw::decode_introduction(p, n, &in) != iw::Error::kOk || !engine_) return;
  // The index introduces only servers logged in to it, and only for tasks we have.
  if (!logged_in_ || !engine_->wants_peer(in.hash, in.peer_id)) return;
  if (!take_introduction_token(now)) return;
  if (in.mode == iw::kModeTcp) {
    engine_->connect_peer(in.hash, in.peer_id, in.addr, in.port, false);
    return;
  }
  if (in.mode == iw::kModeUdp) {
    engine_->connect_peer(in.hash, in.peer_id, in.addr, in.port, true);
    return;
  }
  const uint8_t own = process().nat_type;
  const bool punch = own == 2 || own == 7 || (own == 3 && (in.mode == iw::kModePunch || in.mode == iw::kModeWait));
  if (punch) {
    // One byte so that our NAT lets the peer's first datagram in.
    const uint8_t zero = '0';
    send_datagram(&zero, 1, in.addr, in.port);
    return;
  }
  if (in.mode == iw::kModePunch) engine_->connect_peer(in.hash, in.peer_id, in.addr, in.port, false);
}

void IndexClient::start_reannounce() {
  if (!engine_) return;
  if (reannounce_.joinable()) reannounce_.join();  // the previous pass is long done
  reannounce_ = std::thread([e = engine_] { e->reannounce(); });
}

void IndexClient::on_session_datagram(const uint8_t* p, size_t n, uint32_t from_addr,
                                      uint16_t from_port, uint32_t now) {
  UdpHeader h;
  if (!parse_udp_header(p, n, &h)) return;
  const uint64_t key = uint64_t{from_addr} << 16 | from_port;
  auto it = sessions_.find(key);
  if (it == sessions_.end()) {
    // Only an open starts a session; anything else from a stranger is dropped.
    if (!(h.flags & udpflag::kOpen) || (h.flags & udpflag::kAck)) return;
    PeerHandler* handler = engine_ ? engine_->session_handler() : nullptr;
    if (!handler || !room_for_session()) return;
    Socket shared = duplicate_socket(sock_.get());
    if (!shared.valid()) return;
    auto session = std::make_unique<IndexSession>(
        std::move(shared), from_addr, from_port, handler,
        [this](const uint8_t* d, size_t len, uint32_t a, uint16_t port) { send_datagram(d, len, a, port); },
        now);
    it = sessions_.emplace(key, std::move(session)).first;
  }
  it->second->on_datagram(p, n, now);
}

bool IndexClient::room_for_session() {
  size_t unconfirmed = 0;
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second->confirmed()) continue;
    ++unconfirmed;
    if (oldest == sessions_.end() ||
        static_cast<int32_t>(it->second->started() - oldest->second->started()) < 0)
      oldest = it;
  }
  if (sessions_.size() < kMaxSessions && unconfirmed < kMaxUnconfirmedSessions) return true;
  if (oldest == sessions_.end()) return false;
  // No task has an unconfirmed session (its handshake is not taken yet), so this close is
  // the only one and has finished when it returns; the check keeps that rule honest.
  oldest->second->close();
  if (!oldest->second->finished()) return false;
  sessions_.erase(oldest);
  return true;
}

void IndexClient::session_timers(uint32_t now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (!it->second->closed()) it->second->on_timer(now);
    // Finished, not just closing: a close from another thread (its task letting go) may still
    // be inside the session until then.
    if (it->second->finished())
      it = sessions_.erase(it);
    else
      ++it;
  }
}

void IndexClient::close_sessions() {
  for (auto& [key, s] : sessions_) s->close();
  sessions_.clear();
}

void IndexClient::on_timers(uint32_t now) {
  session_timers(now);
  uint32_t last_answer, last_keep_alive, last_resolve;
  {
    Lock g(cs_);
    last_answer = last_answer_;
    last_keep_alive = last_keep_alive_;
    last_resolve = last_resolve_;
  }
  if (now - last_answer >= kKeepAliveMs && now - last_keep_alive >= kKeepAliveMs)
    send_keep_alive(now);

  if (now - last_answer >= kResolveMs && now - last_resolve >= kResolveMs) {
    // Back to the configured host after a long silence, which also undoes a redirect to an
    // index server that has gone.
    uint32_t addr = 0;
    if (!host_.empty() && hooks_.resolve(host_, &addr) && addr != 0) {
      if (addr != dest_addr_ || configured_port_ != dest_port_)
        log_warn("index server silent: back to %s (%s:%u)", host_.c_str(), ipv4_text(addr).c_str(),
                 configured_port_);
      set_destination(addr, configured_port_);
    }
    Lock g(cs_);
    last_resolve_ = now;
  }

  // Resends, then new messages, at most kSendsPerPass datagrams in all: a burst of tasks
  // (a start-up replaying many jobs) reaches the index within a few passes, not one message
  // a second, without flooding it.
  Lock g(cs_);
  size_t budget = kSendsPerPass;
  for (Pending& m : pending_) {
    if (budget == 0) break;
    if (now - m.sent_at <= kResendMs) continue;
    transmit(m.msg);
    m.sent_at = now;
    last_keep_alive_ = now;
    --budget;
  }
  while (logged_in_ && !queue_.empty() && budget > 0) {
    std::vector<uint8_t> msg = std::move(queue_.front());
    queue_.pop_front();
    iw::stamp_peer_id(msg, process().settings.peer_id());
    transmit(msg);
    add_pending(std::move(msg), now, false);
    --budget;
  }
}

// ---- the process's client ----

namespace {

std::mutex g_m;
IndexEngine* g_engine = nullptr;
std::unique_ptr<IndexClient> g_client;

}  // namespace

void index_client_set_engine(IndexEngine* engine) {
  std::lock_guard<std::mutex> g(g_m);
  g_engine = engine;
}

int index_client_start() {
  std::lock_guard<std::mutex> g(g_m);
  if (g_client) return 0;
  ProcessState& ps = process();
  auto client = std::make_unique<IndexClient>(g_engine);
  if (!client->open(ps.index_addr, ps.index_port, deployment().index_server.host, tick_count()))
    return -1;
  client->start_thread();
  g_client = std::move(client);
  return 0;
}

void index_client_stop() {
  std::unique_ptr<IndexClient> c;
  {
    std::lock_guard<std::mutex> g(g_m);
    c = std::move(g_client);
  }
  if (c) c->stop();
}

bool index_client_queue(std::vector<uint8_t> msg) {
  std::lock_guard<std::mutex> g(g_m);
  return g_client && g_client->queue(std::move(msg));
}

bool index_client_logged_in() {
  std::lock_guard<std::mutex> g(g_m);
  return g_client && g_client->logged_in();
}

uint16_t index_client_udp_port() {
  std::lock_guard<std::mutex> g(g_m);
  return g_client ? g_client->local_port() : 0;
}

}  // namespace wexa
