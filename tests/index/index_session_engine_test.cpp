// A peer opens a UDP session towards the index-server client's socket (as an introduction
// tells it to) and fetches a piece of a published file through the real engine.
#include "peers/udp_session.h"
#include "server/index_client.h"
#include "tests/server/engine_fixture.h"

namespace wexa::test {
namespace {

// The peer: its own socket and the reliability layer, run by hand.
class SessionPeer {
 public:
  SessionPeer() : s_(Socket::udp()) {
    bind_ipv4(s_.get(), loopback(), 0);
    set_recv_timeout(s_.get(), 5);
  }
  void open(uint16_t to) {
    to_ = to;
    session_.open(tick_count());
    flush();
  }
  void turn() {
    uint8_t buf[kUdpReceiveSize];
    for (;;) {
      long n = recv_from(s_.get(), buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      auto ev = session_.on_datagram(buf, static_cast<size_t>(n), tick_count());
      send_handshake_ = send_handshake_ || ev.send_handshake;
    }
    session_.on_timer(tick_count());
    flush();
  }
  bool answered() const { return send_handshake_; }
  bool send(const uint8_t* p, size_t n) {
    bool ok = session_.send(p, n, tick_count());
    flush();
    return ok;
  }
  FrameReader& inbox() { return session_.inbox(); }

 private:
  void flush() {
    auto& out = session_.outgoing();
    while (!out.empty()) {
      send_to(s_.get(), out.front().data(), out.front().size(), loopback(), to_);
      out.pop_front();
    }
  }
  Socket s_;
  uint16_t to_ = 0;
  UdpSession session_;
  bool send_handshake_ = false;
};

// Waits until done() holds, turning the peer's socket meanwhile (its reads pace the loop).
template <class F>
bool turn_until(SessionPeer& p, F&& done) {
  return wait_for(done, kPatientMs, [&] { p.turn(); });
}

// A published file, the engine's index client towards a silent index (sessions need no
// answer from it), and a peer whose session has exchanged handshakes and the bitfield.
struct SessionWorld {
  explicit SessionWorld(const char* name, uint8_t upload = 0, size_t bytes = 70'001)
      : eut(name), content(pattern_bytes(bytes, 9)) {
    if (eut.start() != 0) return;
    const std::string path = eut.home.root + "Media/clip.rmvb";
    write_bytes(path, content);
    t = eut.engine->publish(path, open_settings(upload));
    process().running = true;
    index = Socket::udp();
    bind_ipv4(index.get(), loopback(), 0);
    uint16_t index_port = 0;
    local_endpoint(index.get(), nullptr, &index_port);
    client = std::make_unique<IndexClient>(eut.engine.get());
    if (t != nullptr && client->open(loopback(), index_port, "", tick_count())) client->start_thread();
  }
  ~SessionWorld() {
    if (client) client->stop();
  }
  // Open, handshakes, bitfield.
  void join() {
    ASSERT_NE(t, nullptr);
    peer.open(client->local_port());
    ASSERT_TRUE(turn_until(peer, [&] { return peer.answered(); }));
    PeerId pid{};
    std::memcpy(pid.data(), "WEXA0002000077776666", 20);
    auto hs = encode_handshake(PeerKind::kNetwork, t->hash(), pid);
    ASSERT_TRUE(peer.send(hs.data(), hs.size()));
    Handshake answer;
    ASSERT_TRUE(turn_until(peer, [&] { return peer.inbox().take_handshake(&answer) == HandshakeStatus::kOk; }));
    EXPECT_EQ(answer.task_hash, t->hash());
    EXPECT_EQ(std::memcmp(answer.protocol.data(), "dizavu protocol\0\0\0\0", 19), 0);
    Frame f;
    ASSERT_TRUE(turn_until(peer, [&] { return peer.inbox().next(&f) == FrameStatus::kMessage; }));
    EXPECT_EQ(f.id, msg::kBitfield);
  }
  bool request(uint32_t piece, uint32_t begin, uint32_t length) {
    const auto r = peer_wire::encode_request({piece, begin, length});
    return peer.send(r.data(), r.size());
  }

  EngineUnderTest eut;
  std::vector<uint8_t> content;
  Task* t = nullptr;
  Socket index;
  std::unique_ptr<IndexClient> client;
  SessionPeer peer;
};

TEST(IndexSessionEngine, PeerFetchesAPieceOverASessionOnTheIndexSocket) {
  SessionWorld w("idxsession");
  w.join();
  const uint32_t size = w.t->meta().piece_size(0);
  ASSERT_TRUE(w.request(0, 0, size));
  Frame f;
  ASSERT_TRUE(turn_until(w.peer, [&] { return w.peer.inbox().next(&f) == FrameStatus::kMessage; }));
  ASSERT_EQ(f.id, msg::kPiece);
  ASSERT_EQ(f.size - 13, size);
  EXPECT_EQ(std::memcmp(f.data + 13, w.content.data(), size), 0);
  EXPECT_EQ(w.t->connection_count(), 1u);

  w.client->stop();
  EXPECT_EQ(w.t->connection_count(), 0u);  // stopping the client closed the session
}

// These sessions sit in no connection group, where deferred requests used to wait: the
// upload limit let them through at full speed.
TEST(IndexSessionEngine, UploadLimitHoldsThePaceOnSessions) {
  SessionWorld w("idxsession-limit", 2, 2'000'000);  // 8 KiB/s
  w.join();
  const uint32_t start = tick_count();
  uint64_t received = 0;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(w.request(0, 0, 16384));
  Frame f;
  while (tick_count() - start < 5000) {
    w.peer.turn();
    while (w.peer.inbox().next(&f) == FrameStatus::kMessage) {
      if (f.id != msg::kPiece) continue;
      received += f.size - 13;
      ASSERT_TRUE(w.request(0, 0, 16384));
    }
  }
  const double rate = static_cast<double>(received) / 5.0;
  std::printf("served %.0f bytes/s over a session under a limit of 8192\n", rate);
  EXPECT_GT(received, 16384u);
  EXPECT_LT(rate, 3 * 8192.0);
}

}  // namespace
}  // namespace wexa::test
