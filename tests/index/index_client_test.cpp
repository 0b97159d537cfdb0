// The server's index-server client: against WexaIndex on loopback with its own thread, and
// against a scripted index whose answers are handed in directly with chosen tick counts.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/netaddr.h"
#include "common/process_state.h"
#include "index/index_loop.h"
#include "platform/net.h"
#include "platform/ticks.h"
#include "protocol/index_wire.h"
#include "peers/connection.h"
#include "peers/udp_session.h"
#include "server/index_client.h"
#include "server/index_session.h"
#include "tests/support/wire_bytes.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

namespace wexa {
namespace {

namespace iw = index_wire;
using test::hash_of;
using test::loopback;
using test::wait_for;

PeerId test_id() {
  PeerId id;
  std::memcpy(id.data(), "WEXA00000000ABCDEF01", 20);
  return id;
}

struct RecordingEngine : IndexEngine {
  struct Connect {
    TaskHash task;
    uint32_t addr;
    uint16_t port;
    bool udp;
  };
  std::mutex m;
  std::vector<std::vector<uint8_t>> answers;
  std::vector<Connect> connects;
  std::atomic<int> reannounces{0};
  bool wants = true;

  void index_answer(uint16_t, const uint8_t* msg, size_t n) override {
    std::lock_guard<std::mutex> g(m);
    answers.emplace_back(msg, msg + n);
  }
  bool wants_peer(const TaskHash&, const PeerId&) override { return wants; }
  void connect_peer(const TaskHash& t, const PeerId&, uint32_t addr, uint16_t port, bool udp) override {
    std::lock_guard<std::mutex> g(m);
    connects.push_back({t, addr, port, udp});
  }
  void reannounce() override { ++reannounces; }
  size_t answer_count() {
    std::lock_guard<std::mutex> g(m);
    return answers.size();
  }
};

// A UDP socket on loopback standing in for the index server (or a peer).
class Endpoint {
 public:
  Endpoint() : sock_(Socket::udp()) {
    bind_ipv4(sock_.get(), loopback(), 0);
    local_endpoint(sock_.get(), nullptr, &port_);
  }
  uint16_t port() const { return port_; }
  std::vector<uint8_t> receive(uint32_t ms = 30000, uint16_t* from_port = nullptr) {
    std::vector<uint8_t> b(2048);
    if (!wait_readable(sock_.get(), ms)) return {};
    long n = recv_from(sock_.get(), b.data(), b.size(), nullptr, from_port);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
  // Everything waiting now, oldest first.
  std::vector<std::vector<uint8_t>> drain() {
    std::vector<std::vector<uint8_t>> all;
    for (auto b = receive(100); !b.empty(); b = receive(100)) all.push_back(b);
    return all;
  }
  void send_to_port(const uint8_t* p, size_t n, uint16_t port) {
    send_to(sock_.get(), p, n, loopback(), port);
  }

 private:
  Socket sock_;
  uint16_t port_ = 0;
};

uint16_t type_of(const std::vector<uint8_t>& b) { return b.size() >= 4 ? load_be16(b.data() + 2) : 0; }
uint32_t seq_of(const std::vector<uint8_t>& b) { return b.size() >= 8 ? load_be32(b.data() + 4) : 0; }

void reset_process(uint8_t nat) {
  ProcessState& ps = process();
  ps.running = true;
  ps.nat_type = nat;
  ps.peer_port = 8080;
  ps.local_addr = loopback();
  ps.settings.set_peer_id(test_id());
  ps.settings.index_addr = 0;
}

// The scripted index: the client's datagrams arrive at `index`; its answers are handed to
// the client directly, stamped as coming from the index's address and port.
class ClientAgainstScript : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process(0);
    hooks_.resolve = [this](const std::string&, uint32_t* a) {
      *a = loopback();
      ++resolves_;
      return true;
    };
    hooks_.nat_retest = [this] { return nat_retest_result_; };
    hooks_.first_counter = [] { return 0u; };  // sequences the tests can name
    client_ = std::make_unique<IndexClient>(&engine_, hooks_);
    ASSERT_TRUE(client_->open(loopback(), index_.port(), "index.test", t0_));
    login_ = index_.receive();
    ASSERT_EQ(type_of(login_), iw::kLogin);
  }

  template <class C>
  void answer(const C& b, uint32_t now, uint16_t from_port = 0) {
    client_->on_datagram(b.data(), b.size(), loopback(), from_port ? from_port : index_.port(), now);
  }
  void accept_login(uint32_t now, uint32_t seq) {
    answer(iw::encode_login_answer({seq, loopback(), 4321, iw::kLoginOk}), now);
  }

  RecordingEngine engine_;
  IndexClient::Hooks hooks_;
  Endpoint index_;
  std::unique_ptr<IndexClient> client_;
  std::vector<uint8_t> login_;
  const uint32_t t0_ = 0xFFFFF000u;  // timers run across the tick count's wrap
  int resolves_ = 0;
  uint8_t nat_retest_result_ = 6;
};

TEST_F(ClientAgainstScript, LogInAnswerSetsExternalAddressAndPeerIdPrefix) {
  iw::Login sent;
  ASSERT_EQ(iw::decode_login(login_.data(), login_.size(), &sent), iw::Error::kOk);
  EXPECT_EQ(sent.seq, 0u);
  EXPECT_EQ(sent.peer_port, 8080);
  EXPECT_EQ(sent.local_addr, loopback());
  EXPECT_EQ(client_->pending(), 1u);

  accept_login(t0_ + 10, 0);
  EXPECT_TRUE(client_->logged_in());
  EXPECT_EQ(client_->external_port(), 4321);
  EXPECT_EQ(client_->pending(), 0u);
  EXPECT_EQ(process().settings.index_addr.load(), loopback());
  uint8_t a[4];
  uint32_t lo = loopback();
  std::memcpy(a, &lo, 4);
  Sha1Digest d = sha1(a, 4);
  EXPECT_EQ(std::memcmp(process().settings.peer_id().data(), d.data(), 4), 0);

  // A second result 0 while logged in changes nothing.
  answer(iw::encode_login_answer({0, 0x01020304, 999, iw::kLoginOk}), t0_ + 20);
  EXPECT_EQ(client_->external_port(), 4321);
  EXPECT_EQ(client_->external_addr(), loopback());
}

TEST_F(ClientAgainstScript, IgnoresIndexMessagesFromAnyOtherAddressOrPort) {
  Endpoint impostor;
  answer(iw::encode_login_answer({0, loopback(), 1, iw::kLoginRedirect}), t0_, impostor.port());
  answer(iw::encode_login_answer({0, loopback(), 1, iw::kLoginOk}), t0_, impostor.port());
  EXPECT_FALSE(client_->logged_in());
  EXPECT_EQ(client_->destination_port(), index_.port());
  EXPECT_EQ(client_->pending(), 1u);  // the log-in still waits for its real answer
  // A real datagram from the impostor's socket, through the receive thread, changes nothing
  // either.
  client_->start_thread();
  auto redirect = iw::encode_login_answer({0, loopback(), impostor.port(), iw::kLoginRedirect});
  impostor.send_to_port(redirect.data(), redirect.size(), client_->local_port());
  sleep_ms(200);
  EXPECT_EQ(client_->destination_port(), index_.port());
  client_->stop();
}

TEST_F(ClientAgainstScript, RedirectMovesAllTrafficAndReResolutionComesBack) {
  Endpoint moved;
  answer(iw::encode_login_answer({0, loopback(), moved.port(), iw::kLoginRedirect}), t0_ + 5);
  EXPECT_FALSE(client_->logged_in());
  EXPECT_EQ(client_->destination_port(), moved.port());
  EXPECT_EQ(process().index_port.load(), moved.port());
  std::vector<uint8_t> relogin = moved.receive();
  ASSERT_EQ(type_of(relogin), iw::kLogin);
  EXPECT_EQ(seq_of(relogin), iw::kLoginSize);  // the counter grew by the first log-in

  // Unanswered, the log-in is resent to the new address after 4 s, never to the old one.
  client_->on_timers(t0_ + 5 + 4000);
  EXPECT_TRUE(moved.receive(100).empty());
  client_->on_timers(t0_ + 5 + 4001);
  EXPECT_EQ(type_of(moved.receive()), iw::kLogin);
  EXPECT_TRUE(index_.receive(100).empty());

  // The old address is no longer believed.
  accept_login(t0_ + 6000, iw::kLoginSize);
  EXPECT_FALSE(client_->logged_in());

  // 180 s without answers: the host name is resolved again and traffic goes back to it.
  client_->on_timers(t0_ + 5 + 180000);
  EXPECT_EQ(resolves_, 1);
  EXPECT_EQ(client_->destination_port(), index_.port());
  client_->on_timers(t0_ + 5 + 185000);
  bool login_back = false;
  for (auto& b : index_.drain()) login_back |= type_of(b) == iw::kLogin;
  EXPECT_TRUE(login_back);
}

TEST_F(ClientAgainstScript, KeepAliveAnswerTwoBringsNewLogInAndReannounce) {
  accept_login(t0_ + 10, 0);
  ASSERT_TRUE(client_->logged_in());
  // 40 s after the last answer a keep-alive goes out.
  client_->on_timers(t0_ + 10 + 39999);
  EXPECT_TRUE(index_.receive(100).empty());
  client_->on_timers(t0_ + 10 + 40000);
  std::vector<uint8_t> ka = index_.receive();
  ASSERT_EQ(type_of(ka), iw::kKeepAlive);
  EXPECT_EQ(ka.size(), iw::kKeepAliveSize);

  answer(iw::encode_keep_alive_answer({seq_of(ka), iw::kKeepAliveUnknown}), t0_ + 40100);
  EXPECT_FALSE(client_->logged_in());
  EXPECT_EQ(type_of(index_.receive()), iw::kLogin);
  wait_for([&] { return engine_.reannounces > 0; });
  EXPECT_EQ(engine_.reannounces.load(), 1);

  // A keep-alive answer of 0 changes nothing.
  answer(iw::encode_keep_alive_answer({seq_of(ka), iw::kKeepAliveKnown}), t0_ + 40200);
  EXPECT_TRUE(index_.receive(100).empty());
}

TEST_F(ClientAgainstScript, QueuedMessagesWaitForLogInAndRepeatUntilAnswered) {
  std::vector<uint8_t> offer = iw::encode_task_message({iw::kOffer, 0, PeerId{}, hash_of('a')});
  std::vector<uint8_t> seek = iw::encode_task_message({iw::kPeerRequest, 0, PeerId{}, hash_of('b')});
  ASSERT_TRUE(client_->queue(offer));
  ASSERT_TRUE(client_->queue(seek));
  client_->on_timers(t0_ + 100);
  EXPECT_TRUE(index_.receive(100).empty());  // logged out: nothing leaves the queue

  accept_login(t0_ + 200, 0);
  client_->on_timers(t0_ + 300);  // one pass sends the whole queue
  std::vector<uint8_t> first = index_.receive();
  std::vector<uint8_t> second = index_.receive();
  ASSERT_EQ(type_of(first), iw::kOffer);
  ASSERT_EQ(type_of(second), iw::kPeerRequest);
  // Numbered at queue time after the log-in's 36 bytes; the current peer id written in.
  EXPECT_EQ(seq_of(first), 36u);
  EXPECT_EQ(seq_of(second), 36u + 48u);
  EXPECT_EQ(std::memcmp(first.data() + 8, process().settings.peer_id().data(), 20), 0);

  // The offer's answer goes to the engine and ends its resends; the request is resent.
  answer(iw::encode_task_answer({iw::kOffer, 36, hash_of('a'), 0, 0}), t0_ + 500);
  EXPECT_EQ(engine_.answer_count(), 1u);
  client_->on_timers(t0_ + 4401);
  std::vector<uint8_t> again = index_.receive();
  EXPECT_EQ(type_of(again), iw::kPeerRequest);
  EXPECT_EQ(again, second);

  // Too short for its type: dropped before any field is read.
  std::vector<uint8_t> stub(28, 0);
  store_be16(stub.data(), 28);
  store_be16(stub.data() + 2, iw::kStateChange);
  answer(stub, t0_ + 4600);
  EXPECT_EQ(engine_.answer_count(), 1u);
}

// The index's address is one spoofed datagram away: an answer counts only when it settles a
// request still pending, by type, sequence and (for task answers) task.
TEST_F(ClientAgainstScript, AnswersThatMatchNoPendingRequestAreIgnored) {
  const PeerId id_before = process().settings.peer_id();
  Endpoint rogue;
  // Log-in pending under sequence 0: a redirect or new-id answer with another sequence, or a
  // keep-alive answer to it, changes nothing.
  answer(iw::encode_login_answer({7, loopback(), rogue.port(), iw::kLoginRedirect}), t0_ + 5);
  answer(iw::encode_login_answer({36, 0, 0, iw::kLoginNewId}), t0_ + 6);
  answer(iw::encode_keep_alive_answer({0, iw::kKeepAliveUnknown}), t0_ + 7);
  EXPECT_EQ(client_->destination_port(), index_.port());
  EXPECT_EQ(process().settings.peer_id(), id_before);
  EXPECT_TRUE(index_.receive(100).empty());
  EXPECT_EQ(client_->pending(), 1u);

  accept_login(t0_ + 10, 0);
  ASSERT_TRUE(client_->logged_in());
  // Once answered, a second answer to the same log-in is no answer at all.
  answer(iw::encode_login_answer({0, loopback(), rogue.port(), iw::kLoginRedirect}), t0_ + 20);
  EXPECT_EQ(client_->destination_port(), index_.port());
  EXPECT_TRUE(client_->logged_in());

  // Task answers: the wrong sequence, the wrong type or the wrong task reach no task.
  ASSERT_TRUE(client_->queue(iw::encode_task_message({iw::kPeerRequest, 0, PeerId{}, hash_of('b')})));
  client_->on_timers(t0_ + 30);
  const uint32_t seq = seq_of(index_.receive());
  answer(iw::encode_peer_list(seq + 48, hash_of('b'), iw::kTaskOk, {}), t0_ + 40);
  answer(iw::encode_task_answer({iw::kOffer, seq, hash_of('b'), 0, 0}), t0_ + 41);
  answer(iw::encode_peer_list(seq, hash_of('c'), iw::kTaskOk, {}), t0_ + 42);
  EXPECT_EQ(engine_.answer_count(), 0u);
  answer(iw::encode_peer_list(seq, hash_of('b'), iw::kTaskOk, {}), t0_ + 43);
  EXPECT_EQ(engine_.answer_count(), 1u);
  answer(iw::encode_peer_list(seq, hash_of('b'), iw::kTaskOk, {}), t0_ + 44);
  EXPECT_EQ(engine_.answer_count(), 1u);
}

TEST(ClientCounter, StartsUnpredictably) {
  reset_process(0);
  RecordingEngine engine;
  Endpoint index;
  uint32_t first[2];
  for (uint32_t& f : first) {
    IndexClient client(&engine);
    ASSERT_TRUE(client.open(loopback(), index.port(), "", 0));
    f = seq_of(index.receive());
  }
  EXPECT_NE(first[0], first[1]);  // equal once in 2^32 runs
}

TEST_F(ClientAgainstScript, IntroductionsNeedALogInAndAreActedOnAtABoundedRate) {
  Endpoint target;
  auto intro = iw::encode_introduction({1, hash_of('t'), test_id(), loopback(), target.port(), iw::kModeTcp});
  answer(intro, t0_ + 1);
  EXPECT_TRUE(engine_.connects.empty());  // not logged in: the index knows us not
  accept_login(t0_ + 2, 0);
  // Twenty at once (a forged flood naming one target): a burst is acted on, then one every
  // kIntroductionMs.
  for (int i = 0; i < 20; ++i) answer(intro, t0_ + 10);
  EXPECT_EQ(engine_.connects.size(), IndexClient::kIntroductionBurst);
  answer(intro, t0_ + 10 + IndexClient::kIntroductionMs - 1);
  EXPECT_EQ(engine_.connects.size(), IndexClient::kIntroductionBurst);
  answer(intro, t0_ + 10 + IndexClient::kIntroductionMs);
  answer(intro, t0_ + 10 + IndexClient::kIntroductionMs);
  EXPECT_EQ(engine_.connects.size(), IndexClient::kIntroductionBurst + 1);
  // After a quiet spell the full burst is back.
  engine_.connects.clear();
  for (int i = 0; i < 20; ++i) answer(intro, t0_ + 60000);
  EXPECT_EQ(engine_.connects.size(), IndexClient::kIntroductionBurst);
}

TEST_F(ClientAgainstScript, OutgoingQueueIsBounded) {
  std::vector<uint8_t> m = iw::encode_task_message({iw::kOffer, 0, PeerId{}, hash_of('a')});
  size_t accepted = 0;
  for (size_t i = 0; i < IndexClient::kMaxMessages + 10; ++i) accepted += client_->queue(m);
  // The pending log-in counts against the bound too.
  EXPECT_EQ(accepted, IndexClient::kMaxMessages - 1);
  EXPECT_FALSE(client_->queue(std::vector<uint8_t>(10)));
}

TEST_F(ClientAgainstScript, BlockedNatTypeIsTestedAgainAfterLogIn) {
  process().nat_type = 6;
  nat_retest_result_ = 6;  // still blocked: logged in all the same
  accept_login(t0_ + 10, 0);
  EXPECT_TRUE(client_->logged_in());
}

TEST_F(ClientAgainstScript, NatTypeThatImprovesBringsAnotherLogIn) {
  process().nat_type = 6;
  nat_retest_result_ = 3;
  accept_login(t0_ + 10, 0);
  EXPECT_FALSE(client_->logged_in());
  EXPECT_EQ(type_of(index_.receive()), iw::kLogin);
}

TEST_F(ClientAgainstScript, LogInResultTwoTakesANewPeerId) {
  const PeerId before = process().settings.peer_id();
  answer(iw::encode_login_answer({0, 0, 0, iw::kLoginNewId}), t0_ + 10);
  EXPECT_FALSE(client_->logged_in());
  std::vector<uint8_t> relogin = index_.receive();
  ASSERT_EQ(type_of(relogin), iw::kLogin);
  EXPECT_NE(std::memcmp(relogin.data() + 8, before.data(), 20), 0);
}

TEST_F(ClientAgainstScript, IntroductionModesByOwnNatType) {
  Endpoint peer;
  struct Case {
    uint8_t own_nat, mode;
    const char* want;  // "tcp", "udp", "punch" or "none"
  } cases[] = {
      {0, iw::kModeTcp, "tcp"},   {4, iw::kModeUdp, "udp"},   {2, iw::kModePunch, "punch"},
      {7, iw::kModeWait, "punch"}, {3, iw::kModePunch, "punch"}, {3, iw::kModeWait, "punch"},
      {3, 4, "none"},             {1, iw::kModePunch, "tcp"},  {4, iw::kModeWait, "none"},
  };
  accept_login(t0_ + 5, 0);
  uint32_t now = t0_ + 10;
  for (const Case& c : cases) {
    process().nat_type = c.own_nat;
    engine_.connects.clear();
    iw::Introduction in{1, hash_of('t'), test_id(), loopback(), peer.port(), c.mode};
    now += 1000;  // apart, so that the rate bound stays out of the way
    answer(iw::encode_introduction(in), now);
    std::vector<uint8_t> punch = peer.receive(50);
    std::string got = "none";
    if (!engine_.connects.empty()) got = engine_.connects[0].udp ? "udp" : "tcp";
    if (!punch.empty()) {
      EXPECT_EQ(punch, std::vector<uint8_t>{'0'});
      got = engine_.connects.empty() ? "punch" : "both";
    }
    EXPECT_EQ(got, c.want) << "own NAT " << int(c.own_nat) << ", mode " << int(c.mode);
    if (!engine_.connects.empty()) {
      EXPECT_EQ(engine_.connects[0].port, peer.port());
    }
  }
  // A task that already has the peer (or no such task) ignores the introduction.
  engine_.wants = false;
  engine_.connects.clear();
  answer(iw::encode_introduction({1, hash_of('t'), test_id(), loopback(), peer.port(), 0}), now + 1000);
  EXPECT_TRUE(engine_.connects.empty());
}

// Stands in for the engine and a task: takes the session's first handshake, answers it,
// and records the messages that follow.
struct SessionTask : PeerHandler {
  TaskHash hash{};
  bool got_handshake = false;
  std::vector<std::vector<uint8_t>> frames;
  void handshake(Connection& c, const Handshake& h) override {
    got_handshake = true;
    hash = h.task_hash;
    auto peer = std::make_unique<PeerInfo>(c.remote_addr(), c.remote_port());
    peer->set_peer_id(h.peer_id);
    c.attach(this, std::move(peer));
    c.send_handshake();
  }
  void message(Connection&, const Frame& f) override { frames.emplace_back(f.data, f.data + f.size); }
  const TaskHash* task_hash() const override { return got_handshake ? &hash : nullptr; }
  // The client's server is the process's.
  PeerId own_peer_id() const override { return process().settings.peer_id(); }
};

template <class Task>
struct SessionEngine : RecordingEngine {
  Task task;
  PeerHandler* session_handler() override { return &task; }
};

// A client (own NAT type 3) logged out from its index endpoint, a peer's real socket, and the
// peer's side of a session, fed by hand.
template <class Task = SessionTask>
struct SessionWorld {
  static constexpr uint32_t t0 = 5000;
  struct Reset {
    Reset() { reset_process(3); }
  } reset;  // first: the client reads the process state
  SessionEngine<Task> engine;
  Endpoint index, peer;
  IndexClient client{&engine};
  UdpSession remote;

  SessionWorld() {
    EXPECT_TRUE(client.open(loopback(), index.port(), "", t0));
    index.drain();
  }
  // What the peer's side has queued reaches the client as from the peer's socket.
  void pump_to_client(uint32_t now) {
    for (auto& d : remote.outgoing()) client.on_datagram(d.data(), d.size(), loopback(), peer.port(), now);
    remote.outgoing().clear();
  }
};

// The handshake a peer of this network opens a session with, for task 's'.
std::array<uint8_t, kHandshakeSize> peer_handshake() {
  PeerId their_id;
  std::memcpy(their_id.data(), "WEXA0000ABCD12345678", 20);
  return encode_handshake(PeerKind::kNetwork, hash_of('s'), their_id);
}

TEST(ClientPeerSessions, PeerOpensASessionTowardsTheIndexSocket) {
  SessionWorld w;
  const uint32_t t0 = w.t0;
  auto pump_from_client = [&](uint32_t now) {
    UdpSession::Events all;
    for (auto& d : w.peer.drain()) {
      UdpSession::Events ev = w.remote.on_datagram(d.data(), d.size(), now);
      all.send_handshake |= ev.send_handshake;
      all.delivered |= ev.delivered;
    }
    return all;
  };

  // Stray session datagrams that are not an open start nothing.
  auto stray = encode_udp_datagram(5, 0, udpflag::kData, reinterpret_cast<const uint8_t*>("xy"), 2);
  w.client.on_datagram(stray.data(), stray.size(), loopback(), w.peer.port(), t0);
  EXPECT_EQ(w.client.sessions(), 0u);

  w.remote.open(t0);
  w.pump_to_client(t0);
  EXPECT_EQ(w.client.sessions(), 1u);
  ASSERT_TRUE(pump_from_client(t0).send_handshake);

  // The peer speaks first; our answer names its own protocol string.
  auto hs = peer_handshake();
  ASSERT_TRUE(w.remote.send(hs.data(), hs.size(), t0 + 10));
  w.pump_to_client(t0 + 10);
  EXPECT_TRUE(w.engine.task.got_handshake);
  EXPECT_EQ(w.engine.task.hash, hash_of('s'));
  ASSERT_TRUE(pump_from_client(t0 + 20).delivered);
  std::span<const uint8_t> answer = w.remote.inbox().peek();
  ASSERT_GE(answer.size(), kHandshakeSize);
  EXPECT_EQ(answer[0], 19);
  EXPECT_EQ(std::memcmp(answer.data() + 1, "dizavu protocol\0\0\0\0", 19), 0);
  EXPECT_EQ(std::memcmp(answer.data() + 28, hash_of('s').data(), 20), 0);
  EXPECT_EQ(std::memcmp(answer.data() + 48, process().settings.peer_id().data(), 20), 0);

  // Messages then reach the task.
  const uint8_t have[] = {0, 0, 0, 5, 4, 0, 0, 0, 7};
  ASSERT_TRUE(w.remote.send(have, sizeof have, t0 + 30));
  w.pump_to_client(t0 + 30);
  ASSERT_EQ(w.engine.task.frames.size(), 1u);
  EXPECT_EQ(w.engine.task.frames[0], std::vector<uint8_t>(have, have + sizeof have));

  // Silent for 120 s, the session goes.
  w.client.on_timers(t0 + 30 + 120000);
  EXPECT_EQ(w.client.sessions(), 1u);
  w.client.on_timers(t0 + 30 + 120001);
  EXPECT_EQ(w.client.sessions(), 0u);
}

// A close from another thread (a task letting go of its links) is still inside the session
// until it finishes: the timer pass keeps the session until then.
TEST(ClientPeerSessions, SessionClosedFromAnotherThreadStaysUntilItsCloseHasFinished) {
  struct SlowToForget : SessionTask {
    Connection* link = nullptr;
    Event entered{true, false}, go_on{true, false};
    void handshake(Connection& c, const Handshake& h) override {
      SessionTask::handshake(c, h);
      link = &c;
    }
    void closed(Connection&) override {
      entered.set();
      go_on.wait(20000);
    }
  };
  SessionWorld<SlowToForget> w;
  const uint32_t t0 = w.t0;
  w.remote.open(t0);
  w.pump_to_client(t0);
  for (auto& d : w.peer.drain()) w.remote.on_datagram(d.data(), d.size(), t0);
  auto hs = peer_handshake();
  ASSERT_TRUE(w.remote.send(hs.data(), hs.size(), t0 + 10));
  w.pump_to_client(t0 + 10);
  SlowToForget& task = w.engine.task;
  ASSERT_NE(task.link, nullptr);

  std::thread closer([&] { task.link->close(); });
  ASSERT_TRUE(task.entered.wait(20000));
  w.client.on_timers(t0 + 40);
  EXPECT_EQ(w.client.sessions(), 1u);  // the closing thread is still inside it
  task.go_on.set();
  closer.join();
  w.client.on_timers(t0 + 50);
  EXPECT_EQ(w.client.sessions(), 0u);
}

// Spoofed opens cost one datagram of their own size each and nothing else: a forged data
// datagram (with the acknowledgement a predictable stream start would take) draws no answer,
// the session goes after a few seconds, and a table full of them still takes a real peer.
TEST(ClientPeerSessions, UnconfirmedSessionsAreCheapAndShort) {
  SessionWorld w;
  const uint32_t t0 = w.t0;
  Endpoint victim;
  size_t in = 0, out = 0;
  auto spoof = [&](const std::vector<uint8_t>& d, uint16_t port, uint32_t now) {
    in += d.size();
    w.client.on_datagram(d.data(), d.size(), loopback(), port, now);
  };
  auto open = encode_udp_datagram(0, 0, udpflag::kOpen);
  spoof(open, victim.port(), t0);
  spoof(open, victim.port(), t0 + 10);  // a repeated open is answered again, no more
  auto hs = peer_handshake();
  spoof(encode_udp_datagram(1, 1, udpflag::kData, hs.data(), hs.size()), victim.port(), t0 + 20);
  spoof(encode_udp_datagram(1, 1, udpflag::kAck), victim.port(), t0 + 30);
  for (uint32_t t = t0 + 1000; t <= t0 + 4000; t += 1000) w.client.on_timers(t);
  for (auto& d : victim.drain()) out += d.size();
  EXPECT_LE(out, in) << "bytes sent to a spoofed address";
  EXPECT_FALSE(w.engine.task.got_handshake);
  EXPECT_EQ(w.client.sessions(), 1u);
  w.client.on_timers(t0 + IndexSession::kUnconfirmedMs + 1);
  EXPECT_EQ(w.client.sessions(), 0u);

  // A table filled by spoofed opens from many ports still lets a real peer in.
  const uint32_t t1 = t0 + 10000;
  for (uint16_t p = 0; p < IndexClient::kMaxSessions; ++p) {
    const auto port = static_cast<uint16_t>(40000 + p);
    if (port != w.peer.port()) spoof(open, port, t1);  // the real peer's port stays its own
  }
  EXPECT_LE(w.client.sessions(), IndexClient::kMaxUnconfirmedSessions);
  w.remote.open(t1 + 10);
  w.pump_to_client(t1 + 10);
  bool answered = false;
  for (auto& d : w.peer.drain()) answered |= w.remote.on_datagram(d.data(), d.size(), t1 + 20).send_handshake;
  ASSERT_TRUE(answered);
  ASSERT_TRUE(w.remote.send(hs.data(), hs.size(), t1 + 30));
  w.pump_to_client(t1 + 30);
  EXPECT_TRUE(w.engine.task.got_handshake);
  // Confirmed, it outlives the spoofed ones.
  w.client.on_timers(t1 + IndexSession::kUnconfirmedMs + 100);
  EXPECT_EQ(w.client.sessions(), 1u);
}

// The real index with the client's own thread and clock.
TEST(ClientAgainstWexaIndex, LogsInOffersAndIsListed) {
  reset_process(0);
  IndexLoop index;
  ASSERT_TRUE(index.open(loopback(), 0));
  std::thread loop([&] { index.run(0); });

  RecordingEngine engine;
  IndexClient client(&engine);
  ASSERT_TRUE(client.open(loopback(), index.port(), "", tick_count()));
  client.start_thread();
  ASSERT_TRUE(wait_for([&] { return client.logged_in(); }));
  EXPECT_EQ(client.external_addr(), loopback());
  EXPECT_EQ(client.external_port(), client.local_port());

  // An offer is answered with status 0 and reaches the engine.
  ASSERT_TRUE(client.queue(iw::encode_task_message({iw::kOffer, 0, PeerId{}, hash_of('o')})));
  wait_for([&] { return engine.answer_count() > 0; });
  ASSERT_EQ(engine.answer_count(), 1u);
  {
    std::lock_guard<std::mutex> g(engine.m);
    iw::TaskAnswer a;
    ASSERT_EQ(iw::decode_task_answer(engine.answers[0].data(), engine.answers[0].size(), &a),
              iw::Error::kOk);
    EXPECT_EQ(a.status, iw::kTaskOk);
    EXPECT_EQ(a.hash, hash_of('o'));
  }

  // Another server asking for that task's peers finds this one at its peer port.
  Endpoint other;
  PeerId other_id;
  std::memcpy(other_id.data(), "WEXA00000000FEDCBA98", 20);
  auto login = iw::encode_login({0, other_id, loopback(), 9090, 0});
  other.send_to_port(login.data(), login.size(), index.port());
  ASSERT_FALSE(other.receive().empty());
  auto ask = iw::encode_task_message({iw::kPeerRequest, 48, other_id, hash_of('o')});
  other.send_to_port(ask.data(), ask.size(), index.port());
  std::vector<uint8_t> b = other.receive();
  iw::TaskAnswer head;
  std::vector<iw::PeerEntry> peers;
  ASSERT_EQ(iw::decode_peer_list(b.data(), b.size(), &head, &peers), iw::Error::kOk);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].port, 8080);
  EXPECT_EQ(std::memcmp(peers[0].id_tail.data(), process().settings.peer_id().data() + 8, 12), 0);

  // The log-out at stop takes it off the index.
  client.stop();
  // The index reads its one socket in order: once this later request is answered, the
  // log-out before it has been handled.
  other.send_to_port(ask.data(), ask.size(), index.port());
  ASSERT_FALSE(other.receive().empty());
  index.stop();
  loop.join();
  EXPECT_EQ(index.server().client_count(), 1u);
}

}  // namespace
}  // namespace wexa
