// WexaIndex: its answers on loopback to a scripted client, and its tables' expiry and bounds
// driven directly with chosen tick counts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/netaddr.h"
#include "index/index_loop.h"
#include "index/index_server.h"
#include "platform/net.h"
#include "protocol/index_wire.h"
#include "tests/support/wire_bytes.h"
#include "tests/support/loopback.h"

extern char** environ;

namespace wexa {
namespace {

namespace iw = index_wire;
using test::hash_of;
using test::loopback;

PeerId make_id(const char* tail12) {
  PeerId id;
  std::memcpy(id.data(), "WEXA0000", 8);
  std::memcpy(id.data() + 8, tail12, 12);
  return id;
}

// A scripted server: one UDP socket on loopback that talks to the index.
class ScriptedClient {
 public:
  explicit ScriptedClient(uint16_t index_port) : index_port_(index_port), sock_(Socket::udp()) {
    bind_ipv4(sock_.get(), loopback(), 0);
    local_endpoint(sock_.get(), nullptr, &port_);
  }
  uint16_t port() const { return port_; }

  void send(const uint8_t* p, size_t n) { send_to(sock_.get(), p, n, loopback(), index_port_); }
  template <class C>
  void send(const C& c) {
    send(c.data(), c.size());
  }
  // The next datagram within 2 s; empty when none came.
  std::vector<uint8_t> receive(uint32_t ms = 30000) {
    std::vector<uint8_t> b(2048);
    if (!wait_readable(sock_.get(), ms)) return {};
    long n = recv_from(sock_.get(), b.data(), b.size(), nullptr, nullptr);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }

  iw::LoginAnswer login(const PeerId& id, uint8_t nat, uint16_t peer_port, uint32_t seq = 0) {
    iw::Login m;
    m.seq = seq;
    m.peer_id = id;
    m.local_addr = loopback();
    m.peer_port = peer_port;
    m.nat_type = nat;
    send(iw::encode_login(m));
    std::vector<uint8_t> b = receive();
    iw::LoginAnswer a;
    EXPECT_EQ(iw::decode_login_answer(b.data(), b.size(), &a), iw::Error::kOk);
    return a;
  }
  uint8_t keep_alive(const PeerId& id) {
    send(iw::encode_keep_alive(11, id));
    std::vector<uint8_t> b = receive();
    iw::KeepAliveAnswer a;
    EXPECT_EQ(iw::decode_keep_alive_answer(b.data(), b.size(), &a), iw::Error::kOk);
    EXPECT_EQ(a.seq, 11u);
    return a.status;
  }
  iw::TaskAnswer task(uint16_t type, const PeerId& id, const TaskHash& h,
                      std::vector<iw::PeerEntry>* peers = nullptr) {
    send(iw::encode_task_message({type, 77, id, h}));
    std::vector<uint8_t> b = receive();
    iw::TaskAnswer a;
    if (type == iw::kPeerRequest) {
      std::vector<iw::PeerEntry> local;
      EXPECT_EQ(iw::decode_peer_list(b.data(), b.size(), &a, peers ? peers : &local), iw::Error::kOk);
    } else {
      EXPECT_EQ(iw::decode_task_answer(b.data(), b.size(), &a), iw::Error::kOk);
    }
    EXPECT_EQ(a.seq, 77u);
    EXPECT_EQ(a.type, type);
    return a;
  }

 private:
  uint16_t index_port_;
  Socket sock_;
  uint16_t port_ = 0;
};

class IndexOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loop_.open(loopback(), 0));
    thread_ = std::thread([this] { loop_.run(0); });
  }
  void TearDown() override {
    loop_.stop();
    thread_.join();
  }
  IndexLoop loop_;
  std::thread thread_;
};

TEST_F(IndexOnLoopback, LogInAndKeepAlive) {
  ScriptedClient a(loop_.port());
  ScriptedClient stranger(loop_.port());
  const PeerId id = make_id("0123456789AB");

  EXPECT_EQ(a.keep_alive(id), iw::kKeepAliveUnknown);
  iw::LoginAnswer ans = a.login(id, 0, 8080, 5);
  EXPECT_EQ(ans.seq, 5u);
  EXPECT_EQ(ans.result, iw::kLoginOk);
  EXPECT_EQ(ans.addr, loopback());  // the sender's address and port: its external address
  EXPECT_EQ(ans.port, a.port());
  EXPECT_EQ(a.keep_alive(id), iw::kKeepAliveKnown);
  // Same id from another socket: only the socket a client logged in from counts.
  EXPECT_EQ(stranger.keep_alive(id), iw::kKeepAliveUnknown);

  // After a log-out the index no longer knows it.
  a.send(iw::encode_logout(1, id));
  EXPECT_EQ(a.keep_alive(id), iw::kKeepAliveUnknown);
}

TEST_F(IndexOnLoopback, OfferThenPeerRequestReturnsTheOfferer) {
  ScriptedClient open_seed(loop_.port()), natted_seed(loop_.port()), fetcher(loop_.port()),
      stranger(loop_.port());
  const PeerId s1 = make_id("SEED00000001"), s2 = make_id("SEED00000002"),
               f = make_id("FETCH0000001");
  const TaskHash h = hash_of('h');
  open_seed.login(s1, 0, 8080);
  natted_seed.login(s2, 3, 30007);
  fetcher.login(f, 7, 8081);

  EXPECT_EQ(open_seed.task(iw::kOffer, s1, h).status, iw::kTaskOk);
  EXPECT_EQ(natted_seed.task(iw::kOffer, s2, h).status, iw::kTaskOk);

  std::vector<iw::PeerEntry> peers;
  EXPECT_EQ(fetcher.task(iw::kPeerRequest, f, h, &peers).status, iw::kTaskOk);
  ASSERT_EQ(peers.size(), 2u);
  for (const iw::PeerEntry& e : peers) {
    EXPECT_EQ(e.addr, loopback());
    if (std::memcmp(e.id_tail.data(), s1.data() + 8, 12) == 0) {
      EXPECT_EQ(e.nat_type, 0);
      EXPECT_EQ(e.port, 8080);  // open: its TCP peer port
    } else {
      EXPECT_EQ(std::memcmp(e.id_tail.data(), s2.data() + 8, 12), 0);
      EXPECT_EQ(e.nat_type, 3);
      EXPECT_EQ(e.port, natted_seed.port());  // behind NAT: its UDP socket
    }
  }

  // The offerer's own request lists the others but never itself; a seeding task's state
  // change learns the one fetcher.
  EXPECT_EQ(open_seed.task(iw::kPeerRequest, s1, h, &peers).status, iw::kTaskOk);
  for (const iw::PeerEntry& e : peers) EXPECT_NE(std::memcmp(e.id_tail.data(), s1.data() + 8, 12), 0);
  EXPECT_EQ(open_seed.task(iw::kStateChange, s1, h).users_plus_one, 2);

  // Withdrawn, it is no longer listed.
  EXPECT_EQ(open_seed.task(iw::kWithdraw, s1, h).status, iw::kTaskOk);
  fetcher.task(iw::kPeerRequest, f, h, &peers);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].nat_type, 3);

  // A sender that never logged in gets no list.
  EXPECT_EQ(stranger.task(iw::kPeerRequest, f, h, &peers).status, iw::kTaskUnknownClient);
  EXPECT_TRUE(peers.empty());
  EXPECT_EQ(stranger.task(iw::kOffer, f, h).status, iw::kTaskUnknownClient);
}

TEST_F(IndexOnLoopback, RelayRequestIntroducesBothSides) {
  ScriptedClient req(loop_.port()), peer(loop_.port()), relay_socket(loop_.port());
  const PeerId r = make_id("REQUESTER001"), p = make_id("NAMEDPEER001");
  req.login(r, 4, 8081);   // symmetric NAT
  peer.login(p, 1, 8082);  // full cone
  const TaskHash h = hash_of('t');

  // The requester's UDP connection asks from its own socket, with the peer id it knows from
  // a peer list (another first 8 bytes, the same tail).
  PeerId listed = p;
  std::memcpy(listed.data(), "xxxx0000", 8);
  iw::RelayRequest m{1234, r, listed, h};
  auto raw = iw::encode_relay(m);
  relay_socket.send(raw);

  std::vector<uint8_t> echo = relay_socket.receive();
  EXPECT_EQ(std::string(echo.begin(), echo.end()), std::string(raw.begin(), raw.end()));

  std::vector<uint8_t> b = peer.receive();
  iw::Introduction to_peer;
  ASSERT_EQ(iw::decode_introduction(b.data(), b.size(), &to_peer), iw::Error::kOk);
  EXPECT_EQ(to_peer.hash, h);
  EXPECT_EQ(std::memcmp(to_peer.peer_id.data() + 8, r.data() + 8, 12), 0);
  EXPECT_EQ(to_peer.mode, introduction_mode(1, 4));
  EXPECT_EQ(to_peer.mode, iw::kModeUdp);
  EXPECT_EQ(to_peer.port, relay_socket.port());  // where the requester's session listens

  b = req.receive();
  iw::Introduction to_req;
  ASSERT_EQ(iw::decode_introduction(b.data(), b.size(), &to_req), iw::Error::kOk);
  EXPECT_EQ(to_req.hash, h);
  EXPECT_EQ(std::memcmp(to_req.peer_id.data() + 8, p.data() + 8, 12), 0);
  EXPECT_EQ(to_req.mode, introduction_mode(4, 1));
  EXPECT_EQ(to_req.port, peer.port());
  // The ids handed out read as the index will have told each server: address digest first.
  EXPECT_NE(std::memcmp(to_req.peer_id.data(), "WEXA", 4), 0);
}

TEST_F(IndexOnLoopback, SurvivesDatagramsOfAnyShape) {
  ScriptedClient junk(loop_.port());
  std::vector<uint8_t> big(1600, 0xFF);
  junk.send(big.data(), big.size());
  junk.send(big.data(), 0);
  junk.send(big.data(), 1);
  const uint8_t wrong_len[] = {0, 0x30, 0x03, 0x04, 0, 0, 0, 0};  // claims 48, has 8
  junk.send(wrong_len, sizeof wrong_len);
  const uint8_t short_login[] = {0, 8, 0x03, 0x01, 0, 0, 0, 0};   // a log-in of 8 bytes
  junk.send(short_login, sizeof short_login);
  EXPECT_TRUE(junk.receive(300).empty());
  EXPECT_EQ(junk.keep_alive(make_id("000000000000")), iw::kKeepAliveUnknown);
}

TEST(IntroductionMode, ChosenFromBothNatTypes) {
  struct Case {
    uint8_t contactor, target, mode;
  } cases[] = {
      {0, 0, iw::kModeTcp},   {5, 0, iw::kModeTcp},   {0, 3, iw::kModeWait},
      {4, 1, iw::kModeUdp},   {2, 3, iw::kModePunch}, {3, 4, iw::kModePunch},
      {7, 2, iw::kModePunch}, {1, 3, iw::kModeUdp},   {4, 4, iw::kModeUdp},
  };
  for (const Case& c : cases)
    EXPECT_EQ(introduction_mode(c.contactor, c.target), c.mode)
        << int(c.contactor) << " -> " << int(c.target);
}

// Direct drive: answers collected, ticks chosen.
struct Recorder : IndexSender {
  struct Sent {
    uint32_t addr;
    uint16_t port;
    std::vector<uint8_t> bytes;
  };
  std::vector<Sent> sent;
  void send(uint32_t addr, uint16_t port, const uint8_t* p, size_t n) override {
    sent.push_back({addr, port, {p, p + n}});
  }
};

template <class C>
void feed(IndexServer& s, const C& msg, uint16_t port, uint32_t now, Recorder& out) {
  s.handle(msg.data(), msg.size(), loopback(), port, now, out);
}

PeerId numbered_id(uint32_t i) {
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012u", i);
  return make_id(tail);
}

TEST(IndexTables, SilentClientsExpire) {
  IndexLimits lim;
  lim.expire_ms = 10000;
  IndexServer s(lim);
  Recorder out;
  const uint32_t t0 = 0xFFFFF000u;  // the tick count wraps on the way
  iw::Login a{0, numbered_id(1), loopback(), 8080, 0};
  iw::Login b{0, numbered_id(2), loopback(), 8080, 0};
  feed(s, iw::encode_login(a), 1001, t0, out);
  feed(s, iw::encode_login(b), 1002, t0, out);
  feed(s, iw::encode_task_message({iw::kOffer, 1, a.peer_id, hash_of('x')}), 1001, t0, out);
  EXPECT_EQ(s.task_count(), 1u);

  feed(s, iw::encode_keep_alive(2, b.peer_id), 1002, t0 + 8000, out);  // b stays fresh
  s.expire(t0 + 9000);
  EXPECT_EQ(s.client_count(), 2u);
  s.expire(t0 + 10500);
  EXPECT_EQ(s.client_count(), 1u);
  EXPECT_EQ(s.task_count(), 0u);  // what a offered went with it
  EXPECT_EQ(s.counters().expired, 1u);

  out.sent.clear();
  feed(s, iw::encode_keep_alive(3, a.peer_id), 1001, t0 + 11000, out);
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.sent[0].bytes[8], iw::kKeepAliveUnknown);
}

TEST(IndexTables, BoundsOnClientsTasksAndPeers) {
  IndexLimits lim;
  lim.max_clients = 60;
  lim.max_tasks_per_client = 2;
  IndexServer s(lim);
  Recorder out;
  for (uint32_t i = 0; i < 61; ++i)
    feed(s, iw::encode_login({0, numbered_id(i), loopback(), 8080, 0}), uint16_t(2000 + i), 0, out);
  EXPECT_EQ(s.client_count(), 60u);
  iw::LoginAnswer last;
  ASSERT_EQ(iw::decode_login_answer(out.sent.back().bytes.data(), out.sent.back().bytes.size(), &last),
            iw::Error::kOk);
  EXPECT_EQ(last.result, iw::kLoginFull);

  // Two tasks per client; the third is refused.
  const PeerId id0 = numbered_id(0);
  for (char c : {'a', 'b', 'c'}) {
    out.sent.clear();
    feed(s, iw::encode_task_message({iw::kOffer, 1, id0, hash_of(c)}), 2000, 0, out);
    EXPECT_EQ(out.sent.at(0).bytes[28], c == 'c' ? iw::kTaskRefused : iw::kTaskOk) << c;
  }

  // Every other client offers task 'a': a peer list holds at most 50 of the 59 others, and
  // successive answers rotate through all of them.
  for (uint32_t i = 1; i < 60; ++i)
    feed(s, iw::encode_task_message({iw::kOffer, 1, numbered_id(i), hash_of('a')}),
         uint16_t(2000 + i), 0, out);
  std::set<std::string> seen;
  for (int round = 0; round < 2; ++round) {
    out.sent.clear();
    feed(s, iw::encode_task_message({iw::kPeerRequest, 1, id0, hash_of('z')}), 2000, 0, out);
    feed(s, iw::encode_task_message({iw::kPeerRequest, 1, id0, hash_of('a')}), 2000, 0, out);
    ASSERT_EQ(out.sent.size(), 2u);
    iw::TaskAnswer head;
    std::vector<iw::PeerEntry> peers;
    // 'z' is one task too many for client 0 to seek; it still gets an (empty) list.
    ASSERT_EQ(iw::decode_peer_list(out.sent[0].bytes.data(), out.sent[0].bytes.size(), &head, &peers),
              iw::Error::kOk);
    EXPECT_EQ(head.status, iw::kTaskOk);
    EXPECT_TRUE(peers.empty());
    ASSERT_EQ(iw::decode_peer_list(out.sent[1].bytes.data(), out.sent[1].bytes.size(), &head, &peers),
              iw::Error::kOk);
    EXPECT_EQ(peers.size(), 50u);
    for (const iw::PeerEntry& e : peers) seen.emplace(e.id_tail.begin(), e.id_tail.end());
  }
  EXPECT_EQ(seen.size(), 59u);
}

TEST(IndexTables, ALoginFromANewSocketReplacesTheOldRecord) {
  IndexServer s;
  Recorder out;
  const PeerId id = numbered_id(7);
  feed(s, iw::encode_login({0, id, loopback(), 8080, 0}), 3000, 0, out);
  feed(s, iw::encode_task_message({iw::kOffer, 1, id, hash_of('a')}), 3000, 0, out);
  feed(s, iw::encode_login({0, id, loopback(), 8080, 0}), 3001, 0, out);  // restarted
  EXPECT_EQ(s.client_count(), 1u);
  EXPECT_EQ(s.task_count(), 0u);  // it announces again after its log-in
  out.sent.clear();
  feed(s, iw::encode_keep_alive(1, id), 3000, 0, out);
  EXPECT_EQ(out.sent.at(0).bytes[8], iw::kKeepAliveUnknown);
}

#ifdef WEXA_INDEX_BIN
// The program itself: an ephemeral port named on its first line, answers, and a clean stop.
TEST(WexaIndexProgram, AnswersOnItsPortAndStopsOnSigterm) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  const char* argv[] = {WEXA_INDEX_BIN, "0", "--bind", "127.0.0.1", "--report-ms", "0", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, WEXA_INDEX_BIN, &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);

  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  unsigned port = 0;
  const char* at = std::strstr(line.c_str(), "127.0.0.1:");
  ASSERT_NE(at, nullptr) << line;
  port = static_cast<unsigned>(std::atoi(at + 10));
  ASSERT_NE(port, 0u) << line;

  ScriptedClient a(static_cast<uint16_t>(port));
  EXPECT_EQ(a.login(make_id("PROGRAM00001"), 0, 8080).result, iw::kLoginOk);
  EXPECT_EQ(a.keep_alive(make_id("PROGRAM00001")), iw::kKeepAliveKnown);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(fds[0]);
}
#endif

}  // namespace
}  // namespace wexa
