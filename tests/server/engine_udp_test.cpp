// A published file fetched byte-exact over UDP through the reliability layer: by a scripted
// player that drops and reorders datagrams in both directions, and by a second engine that
// an introduction sends to the first one's index socket.
#include <filesystem>

#include "peers/udp_session.h"
#include "server/index_client.h"
#include "tests/server/engine_fixture.h"

namespace wexa::test {
namespace {

class UdpPlayer {
 public:
  UdpPlayer() {
    s_ = Socket::udp();
    bind_ipv4(s_.get(), loopback(), 0);
    uint32_t a;
    local_endpoint(s_.get(), &a, &port_);
    set_recv_timeout(s_.get(), 5);
  }
  uint16_t port() const { return port_; }

  // One turn: takes what arrived (dropping the 7th and the 40th, and feeding every 5th after
  // the one behind it), runs the timer and puts our datagrams out (dropping the 9th we send).
  // Each loss costs the sender's 2 s resend.
  void turn() {
    uint8_t buf[kUdpReceiveSize];
    for (;;) {
      uint32_t from;
      uint16_t port;
      long n = recv_from(s_.get(), buf, sizeof buf, &from, &port);
      if (n <= 0) break;
      server_addr_ = from;
      server_port_ = port;
      ++received_;
      if (received_ == 7 || received_ == 40) continue;
      std::vector<uint8_t> d(buf, buf + n);
      if (received_ % 5 == 0 && held_.empty()) {
        held_ = std::move(d);
        continue;
      }
      feed(d);
      if (!held_.empty()) {
        feed(held_);
        held_.clear();
      }
    }
    // A datagram held back at the end of a burst goes in last.
    if (!held_.empty()) {
      feed(held_);
      held_.clear();
    }
    session_.on_timer(tick_count());
    auto& out = session_.outgoing();
    while (!out.empty()) {
      if (++sent_ != 9) send_to(s_.get(), out.front().data(), out.front().size(), server_addr_, server_port_);
      out.pop_front();
    }
  }
  void feed(const std::vector<uint8_t>& d) {
    auto ev = session_.on_datagram(d.data(), d.size(), tick_count());
    opened_ = opened_ || ev.opened;
  }
  bool opened() const { return opened_; }
  bool send(const uint8_t* p, size_t n) { return session_.send(p, n, tick_count()); }
  FrameReader& inbox() { return session_.inbox(); }

 private:
  Socket s_;
  uint16_t port_ = 0;
  uint32_t server_addr_ = 0;
  uint16_t server_port_ = 0;
  UdpSession session_;
  std::vector<uint8_t> held_;
  uint64_t received_ = 0, sent_ = 0;
  bool opened_ = false;
};

// Waits until done() holds, turning the peer's socket meanwhile (its reads pace the loop).
template <class F>
bool turn_until(UdpPlayer& p, F&& done) {
  return wait_for(done, kPatientMs, [&] { p.turn(); });
}

TEST(EngineUdp, PlayerFetchesOverTheReliabilityLayer) {
  EngineUnderTest eut("udp");
  ASSERT_EQ(eut.start(), 0);
  const auto content = pattern_bytes(200'003, 5);
  const std::string path = eut.home.root + "Media/clip.rmvb";
  write_bytes(path, content);
  Task* t = eut.engine->publish(path, open_settings());
  ASSERT_NE(t, nullptr);

  // Both sides behind full-cone NATs: the server opens the session itself.
  eut.ps.nat_type = 1;
  UdpPlayer player;
  auto peer = std::make_unique<PeerInfo>(loopback(), player.port());
  PeerId pid{};
  std::memcpy(pid.data(), "WEXA0001000099998888", 20);
  peer->set_peer_id(pid);
  peer->nat_type = 1;
  ASSERT_TRUE(eut.engine->connect(ConnectType::kUdp, std::move(peer), *t));
  ASSERT_TRUE(turn_until(player, [&] { return player.opened(); }));

  // The server speaks first; we answer with our handshake.
  Handshake hs;
  ASSERT_TRUE(turn_until(player, [&] { return player.inbox().take_handshake(&hs) == HandshakeStatus::kOk; }));
  EXPECT_EQ(hs.task_hash, t->hash());
  auto ours = encode_handshake(PeerKind::kNetwork, t->hash(), pid);
  ASSERT_TRUE(player.send(ours.data(), ours.size()));
  Frame f;
  ASSERT_TRUE(turn_until(player, [&] { return player.inbox().next(&f) == FrameStatus::kMessage; }));
  ASSERT_EQ(f.id, msg::kBitfield);

  std::vector<uint8_t> got(content.size());
  const TorrentMeta& meta = t->meta();
  for (uint32_t i = 0; i < meta.piece_count; ++i) {
    const uint32_t size = meta.piece_size(i);
    const auto r = peer_wire::encode_request({i, 0, size});
    ASSERT_TRUE(player.send(r.data(), r.size()));
    ASSERT_TRUE(turn_until(player, [&] { return player.inbox().next(&f) == FrameStatus::kMessage; }))
        << "piece " << i;
    ASSERT_EQ(f.id, msg::kPiece);
    ASSERT_EQ(load_be32(f.data + 5), i);
    ASSERT_EQ(f.size - 13, size);
    std::memcpy(got.data() + meta.piece_offset(i), f.data + 13, size);
  }
  EXPECT_EQ(got, content);
}

// The fetching engine is told (as an introduction of mode 1 tells it) to open a UDP session
// to the publishing engine's index-client socket; the whole file, torrent first, comes over
// that session: our UdpConnection on one side, an IndexSession on the other.
TEST(EngineUdp, SecondEngineFetchesOverASessionOnTheIndexSocket) {
  EngineUnderTest src("udpsrc"), dst("udpdst");
  ASSERT_EQ(src.start(), 0);
  ASSERT_EQ(dst.start(), 0);
  const auto content = pattern_bytes(600'001, 11);
  write_bytes(src.home.root + "Media/clip.rmvb", content);
  Task* seed = src.engine->publish(src.home.root + "Media/clip.rmvb", open_settings());
  ASSERT_NE(seed, nullptr);

  // The publisher's index client, logging in towards a silent index: it serves sessions.
  process().running = true;
  Socket index = Socket::udp();
  bind_ipv4(index.get(), loopback(), 0);
  uint16_t index_port = 0;
  local_endpoint(index.get(), nullptr, &index_port);
  IndexClient client(src.engine.get());
  ASSERT_TRUE(client.open(loopback(), index_port, "", tick_count()));
  client.start_thread();

  const std::string target = dst.home.root + "Down/clip.rmvb";
  Task* t = dst.engine->resume_by_hash(target, seed->hash(), open_settings());
  ASSERT_NE(t, nullptr);
  PeerId src_id{};
  std::memcpy(src_id.data(), "WEXA0003000055554444", 20);
  dst.engine->connect_peer(seed->hash(), src_id, loopback(), client.local_port(), true);

  wait_for([&] { return t->meta().is_complete() && std::filesystem::exists(target); });
  ASSERT_TRUE(t->meta().is_complete());
  ASSERT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(read_bytes(target), content);
  EXPECT_EQ(t->bytes_received(), content.size());
  EXPECT_GE(seed->bytes_sent(), content.size());
  client.stop();
}

}  // namespace
}  // namespace wexa::test
