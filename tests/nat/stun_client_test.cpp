#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/netaddr.h"
#include "common/process_state.h"
#include "nat/stun_client.h"
#include "nat/stun_message.h"
#include "nat/stun_socket.h"
#include "tests/common/log_lines.h"
#include "platform/net.h"
#include "platform/ticks.h"
#include "platform/waiter.h"

namespace wexa {
namespace {

constexpr uint32_t kIp1 = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kIp2 = 0x7F000002;  // 127.0.0.2, also on the loopback interface

// ---- server texts, classification, report ----

TEST(StunServerText, HostAndPortRules) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t addr;
    uint16_t port;
  } cases[] = {
      {"127.0.0.9", true, 0x7F000009, 3478},
      {"127.0.0.9:5000", true, 0x7F000009, 5000},
      {"127.0.0.9:abc", true, 0x7F000009, 3478},  // not a number: default port
      {"127.0.0.9:3479x", true, 0x7F000009, 3478},
      {"127.0.0.9:1024", true, 0x7F000009, 1024},
      {"127.0.0.9:65534", true, 0x7F000009, 65534},
      {"127.0.0.9:1023", false, 0, 0},
      {"127.0.0.9:65535", false, 0, 0},
      {"127.0.0.9:", false, 0, 0},
      {"localhost:4000", true, 0x7F000001, 4000},
      {"1.2.3:4000", false, 0, 0},               // digit first: must be a dotted quad
      {"bad host", false, 0, 0},  // not a host name: fails before any lookup is sent
      {"127.0.0.9:4000:5000", true, 0x7F000009, 3478},  // split at the first colon
  };
  for (const auto& c : cases) {
    StunAddress a;
    EXPECT_EQ(stun_parse_server(c.text, &a), c.ok) << c.text;
    if (c.ok && c.ok == stun_parse_server(c.text, &a)) {
      EXPECT_EQ(a.addr, c.addr) << c.text;
      EXPECT_EQ(a.port, c.port) << c.text;
    }
  }
  // Only the first 511 characters are read: the "x" beyond them does not spoil the port.
  std::string text = "127.0.0.9:" + std::string(497, '0') + "4000";
  ASSERT_EQ(text.size(), 511u);
  StunAddress a;
  ASSERT_TRUE(stun_parse_server(text + "x", &a));
  EXPECT_EQ(a.port, 4000);
}

TEST(StunClassify, EveryBranch) {
  auto obs = [](bool t1, bool nat, bool t2, bool same, bool t3) {
    NatObservations o;
    o.test1 = t1;
    o.behind_nat = nat;
    o.test2 = t2;
    o.mapped_same = same;
    o.test3 = t3;
    return o;
  };
  struct Case {
    NatObservations o;
    int code;
  } cases[] = {
      {obs(false, true, true, true, true), kNatBlocked},
      {obs(true, false, true, false, false), kNatOpen},
      {obs(true, false, false, true, true), kNatSymmetricFirewall},
      {obs(true, true, true, false, false), kNatFullCone},
      {obs(true, true, false, true, true), kNatAddressRestricted},
      {obs(true, true, false, true, false), kNatPortRestricted},
      {obs(true, true, false, false, true), kNatSymmetric},
  };
  for (const auto& c : cases) EXPECT_EQ(stun_classify(c.o), c.code);

  NatObservations o = obs(true, true, false, true, false);
  EXPECT_EQ(stun_result(o), kNatPortRestricted | kNatResultNoHairpin);
  o.hairpin = true;
  o.preserves_port = true;
  EXPECT_EQ(stun_result(o), kNatPortRestricted | kNatResultPreservesPort);
}

TEST(StunReport, LinesPerCode) {
  struct Case {
    int result;
    const char* text;
  } cases[] = {
      {0x10, "Primary: Open\t\nReturn value is 0x10\n"},
      {0x19, "Primary: Full Cone Nat, preserves ports, no hairpin\t\nReturn value is 0x19\n"},
      {0x02, "Primary: Address Restricted Nat, random port, will hairpin\t\nReturn value is 0x2\n"},
      {0x0c, "Primary: Symmetric Nat, random port, no hairpin\t\nReturn value is 0xc\n"},
      {0x15, "Primary: Symmetric Firewall, will hairpin\t\nReturn value is 0x15\n"},
      {0x0e, "Primary: Blocked or could not reach STUN server\t\nReturn value is 0xe\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(stun_report_text(c.result), c.text);
  EXPECT_STREQ(nat_type_text(3), "Port Restricted Nat");
  EXPECT_STREQ(nat_type_text(7), "Some error detetecting NAT type");
  EXPECT_STREQ(nat_type_text(9), "Unkown NAT type");
}

TEST(StunReport, OperatorLine) {
  NatObservations seen;
  seen.test1 = true;
  seen.mapped = StunAddress{40123, 0xCB007107};  // 203.0.113.7
  EXPECT_EQ(nat_summary_line(kNatPortRestricted, seen), "NAT type: port-restricted, external 203.0.113.7:40123");
  EXPECT_EQ(nat_summary_line(kNatOpen, seen), "NAT type: open, external 203.0.113.7:40123");
  // Without an answer to the first test there is no external address to name.
  EXPECT_EQ(nat_summary_line(kNatBlocked, NatObservations{}), "NAT type: blocked (no STUN server answered)");
  EXPECT_EQ(nat_summary_line(kNatError, NatObservations{}), "NAT type: error (no test could run)");
}

TEST(StunRandom, PortsAndValuesStayInRange) {
  std::set<uint16_t> seen;
  for (int i = 0; i < 2000; ++i) {
    uint16_t p = stun_random_port();
    ASSERT_GE(p, 16384);
    ASSERT_LE(p, 32767);
    seen.insert(p);
    ASSERT_EQ(stun_random32() & 0x80008000u, 0u);  // two 15-bit halves
  }
  EXPECT_GT(seen.size(), 1000u);
}

// ---- the UDP socket functions ----

TEST(StunSocket, OpenSendReceiveAndTheirFailureLines) {
  Socket a(stun_open_port(0, kIp1, false));
  Socket b(stun_open_port(0, kIp1, false));
  ASSERT_TRUE(a.valid() && b.valid());
  uint16_t pa = 0, pb = 0;
  local_endpoint(a.get(), nullptr, &pa);
  local_endpoint(b.get(), nullptr, &pb);

  testing::internal::CaptureStdout();
  EXPECT_EQ(stun_open_port(pa, kIp1, false), kInvalidSocket);
  // An address that is not ours (a documentation address: only bound, never sent to).
  EXPECT_EQ(stun_open_port(0, 0xC0000201, false), kInvalidSocket);
  std::string quiet = log_texts(testing::internal::GetCapturedStdout());
  EXPECT_EQ(quiet, "Port " + std::to_string(pa) + " for receiving UDP is in use\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(stun_open_port(0, 0xC0000201, true), kInvalidSocket);
  EXPECT_EQ(log_texts(testing::internal::GetCapturedStdout()), "Cannot assign requested address\n");

  const uint8_t hello[3] = {1, 2, 3};
  ASSERT_TRUE(stun_send(a.get(), hello, sizeof hello, StunAddress{pb, kIp1}, false));
  uint8_t buf[kStunBufferSize];
  size_t len = 0;
  StunAddress from;
  ASSERT_TRUE(wait_readable(b.get(), 2000));
  ASSERT_TRUE(stun_receive(b.get(), buf, &len, &from, false));
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(from, (StunAddress{pa, kIp1}));

  // An empty datagram is reported as a warning line and reads as nothing.
  ASSERT_EQ(send_to(a.get(), hello, 0, ipv4_net(kIp1), pb), 0);
  ASSERT_TRUE(wait_readable(b.get(), 2000));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(stun_receive(b.get(), buf, &len, &from, false));
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log_texts(said), "socket closed? zero len\n");
  EXPECT_EQ(len, 0u);

  // A datagram longer than the buffer is cut to it.
  std::vector<uint8_t> big(3000, 7);
  ASSERT_TRUE(stun_send(a.get(), big.data(), big.size(), StunAddress{pb, kIp1}, false));
  ASSERT_TRUE(wait_readable(b.get(), 2000));
  ASSERT_TRUE(stun_receive(b.get(), buf, &len, &from, false));
  EXPECT_EQ(len, kStunBufferSize);
}

// ---- a loopback STUN responder ----

// Four sockets like a classic server: primary address and port, the other port, the other
// address, both. Answers binding requests from the socket the change flags ask for.
class Responder {
 public:
  struct Request {
    uint8_t test;
    int socket;  // 0 ip1:p1, 1 ip1:p2, 2 ip2:p1, 3 ip2:p2
    uint16_t from_port;
    size_t size;
    uint32_t flags;
  };
  // May change the answer; return false to send nothing.
  using Hook = std::function<bool(const Request&, StunMessage* answer, std::vector<std::vector<uint8_t>>* extra)>;

  explicit Responder(Hook hook = nullptr, bool silent = false) : hook_(std::move(hook)), silent_(silent) {
    for (int attempt = 0; attempt < 20 && !bound_; ++attempt) bound_ = bind_all();
    if (bound_) thread_ = std::thread([this] { run(); });
  }
  ~Responder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return bound_; }
  uint16_t port() const { return p1_; }
  std::string text() const { return "127.0.0.1:" + std::to_string(p1_); }
  StunAddress changed() const { return {p2_, kIp2}; }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> g(m_);
    return log_;
  }

 private:
  bool bind_all() {
    for (auto& s : socks_) s.close();
    uint32_t ip[4] = {kIp1, kIp1, kIp2, kIp2};
    for (int i = 0; i < 4; ++i) {
      socks_[i] = Socket::udp();
      uint16_t want = (i == 0 || i == 1) ? 0 : (i == 2 ? p1_ : p2_);
      if (bind_ipv4(socks_[i].get(), ipv4_net(ip[i]), want) != NetError::kOk) return false;
      uint16_t got = 0;
      local_endpoint(socks_[i].get(), nullptr, &got);
      if (i == 0) p1_ = got;
      if (i == 1) p2_ = got;
    }
    return true;
  }

  void run() {
    SocketWaiter waiter;
    for (auto& s : socks_) waiter.add(s.get(), kNetRead, &s);
    uint32_t started = tick_count();
    while (!stop_ && tick_count() - started < 30000) {
      int r = waiter.wait(20);
      if (r < 0) continue;
      for (size_t i = static_cast<size_t>(r); i < waiter.count(); ++i)
        if (waiter.events(i).has(kNetRead)) serve(static_cast<int>(static_cast<Socket*>(waiter.context(i)) - socks_));
    }
  }

  void serve(int i) {
    uint8_t buf[2048];
    uint32_t from_net = 0;
    uint16_t from_port = 0;
    long n = recv_from(socks_[i].get(), buf, sizeof buf, &from_net, &from_port);
    if (n <= 0) return;
    StunMessage req;
    if (!stun_parse(buf, static_cast<size_t>(n), &req)) return;
    Request r{req.id[0], i, from_port, static_cast<size_t>(n), req.change_request.value_or(0)};
    {
      std::lock_guard<std::mutex> g(m_);
      log_.push_back(r);
    }
    if (silent_) return;
    int out = i;
    if (r.flags & kStunChangeIp) out ^= 2;
    if (r.flags & kStunChangePort) out ^= 1;
    StunMessage ans;
    ans.type = 0x0101;
    ans.id = req.id;
    ans.mapped = StunAddress{from_port, ipv4_host(from_net)};
    ans.source = StunAddress{(out & 1) ? p2_ : p1_, (out & 2) ? kIp2 : kIp1};
    ans.changed = StunAddress{p2_, kIp2};
    std::vector<std::vector<uint8_t>> extra;
    if (hook_ && !hook_(r, &ans, &extra)) return;
    for (auto& e : extra) send_to(socks_[out].get(), e.data(), e.size(), from_net, from_port);
    auto d = stun_encode(ans);
    send_to(socks_[out].get(), d.data(), d.size(), from_net, from_port);
  }

  Hook hook_;
  bool silent_;
  Socket socks_[4];
  uint16_t p1_ = 0, p2_ = 0;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<Request> log_;
};

int count(const std::vector<Responder::Request>& log, uint8_t test) {
  int n = 0;
  for (const auto& r : log) n += r.test == test;
  return n;
}

TEST(StunNatTest, FullFlowAgainstAnAnsweringServer) {
  Responder server;
  ASSERT_TRUE(server.ok());
  NatObservations o;
  int r = stun_nat_test(server.text(), 0, &o);

  // On loopback the mapped address is our own: open, port kept, and the hairpin request to
  // the mapped address comes straight back to us.
  EXPECT_EQ(r, kNatOpen | kNatResultPreservesPort);
  EXPECT_TRUE(o.test1 && o.test2 && o.test3 && o.test1b && o.hairpin && o.mapped_same);
  EXPECT_FALSE(o.behind_nat);
  EXPECT_EQ(o.mapped, (StunAddress{o.local_port, kIp1}));
  // Test I(2) goes to the changed address, on the server's own port.
  EXPECT_EQ(o.changed, (StunAddress{server.port(), kIp2}));

  auto log = server.requests();
  ASSERT_FALSE(log.empty());
  for (const auto& q : log) {
    EXPECT_EQ(q.size, 28u);
    switch (q.test) {
      case 1:
        EXPECT_EQ(q.socket, 0);
        EXPECT_EQ(q.from_port, o.local_port);  // socket A
        EXPECT_EQ(q.flags, 0u);
        break;
      case 2:
      case 3:
        EXPECT_EQ(q.socket, 0);
        EXPECT_EQ(q.from_port, o.local_port + 1);  // socket B
        EXPECT_EQ(q.flags, q.test == 2 ? kStunChangeIp : kStunChangePort);
        break;
      case 10:
        EXPECT_EQ(q.socket, 2);
        EXPECT_EQ(q.from_port, o.local_port);
        break;
      default:
        ADD_FAILURE() << "unexpected test " << int{q.test};
    }
  }
  // Answered tests are not asked again.
  EXPECT_EQ(count(log, 1), 1);
  EXPECT_EQ(count(log, 10), 1);
}

TEST(StunNatTest, UnansweredChangeRequestsMeanSymmetricFirewallOnAPublicAddress) {
  Responder server([](const Responder::Request& q, StunMessage*, auto*) { return q.flags == 0; });
  ASSERT_TRUE(server.ok());
  NatObservations o;
  int r = stun_nat_test(server.text(), 0, &o);
  EXPECT_EQ(r & 7, kNatSymmetricFirewall);
  EXPECT_TRUE(o.test1 && o.test1b && !o.test2 && !o.test3);
  // Unanswered tests are repeated each round until the rounds run out.
  auto log = server.requests();
  EXPECT_GE(count(log, 2), 5);
  EXPECT_LE(count(log, 2), 7);
}

TEST(StunNatTest, OnlyTheTransactionIdOfARejectedAnswerCounts) {
  // Test I answered with an attribute the parser rejects: it counts as answered, but its
  // mapped and changed addresses do not, so neither I(2) nor the hairpin test is sent.
  Responder server([](const Responder::Request& q, StunMessage* a, auto*) {
    if (q.test == 1) a->server_name = "bad";  // not a whole number of words
    return true;
  });
  ASSERT_TRUE(server.ok());
  NatObservations o;
  int r = stun_nat_test(server.text(), 0, &o);
  EXPECT_TRUE(o.test1);
  EXPECT_EQ(o.mapped, StunAddress{});
  EXPECT_FALSE(o.test1b);
  EXPECT_EQ(r & 7, kNatOpen);
  EXPECT_EQ(count(server.requests(), 10), 0);
}

TEST(StunNatTest, FirstAnswerOfEachTestWins) {
  // Before its real test I answer the server sends a stray test I(2) answer with another
  // mapping: the later test I answer is still taken as the first one, and the early I(2)
  // answer fixes the mapping comparison.
  Responder server([](const Responder::Request& q, StunMessage* a, std::vector<std::vector<uint8_t>>* extra) {
    if (q.test == 1) {
      StunMessage stray = *a;
      stray.id[0] = 10;
      stray.mapped->port ^= 1;
      extra->push_back(stun_encode(stray));
    }
    return true;
  });
  ASSERT_TRUE(server.ok());
  NatObservations o;
  stun_nat_test(server.text(), 0, &o);
  EXPECT_TRUE(o.test1);
  EXPECT_EQ(o.mapped, (StunAddress{o.local_port, kIp1}));
  EXPECT_TRUE(o.test1b);
  EXPECT_FALSE(o.mapped_same);
  EXPECT_EQ(count(server.requests(), 10), 0);  // already answered, never asked
}

TEST(StunNatTest, TakenLocalPortFailsWithMinusOne) {
  Socket taken = Socket::udp();
  ASSERT_EQ(bind_ipv4(taken.get(), 0, 0), NetError::kOk);
  uint16_t port = 0;
  local_endpoint(taken.get(), nullptr, &port);
  // Socket B would be port + 1; socket A's port is taken already.
  EXPECT_EQ(stun_nat_test("127.0.0.1:3478", port), -1);
}

TEST(StunNatTest, AStreamOfJunkCannotHoldTheTestForever) {
  // A sender that never lets the round wait run out: the test still ends, as blocked.
  std::atomic<bool> stop{false};
  std::atomic<uint16_t> target{0};
  Responder server([&](const Responder::Request& q, StunMessage*, auto*) {
    target = q.from_port;
    return false;
  });
  ASSERT_TRUE(server.ok());
  std::thread junk([&] {
    Socket s = Socket::udp();
    uint8_t noise[8] = {};
    for (int i = 0; i < 400 && !stop; ++i) {  // at most 8 s
      if (uint16_t p = target) send_to(s.get(), noise, sizeof noise, ipv4_net(kIp1), p);
      sleep_ms(20);
    }
  });
  NatObservations o;
  int r = stun_nat_test(server.text(), 0, &o);
  stop = true;
  junk.join();
  EXPECT_EQ(r & 7, kNatBlocked);
}

// ---- the detection ----

TEST(StunDetection, NoServerAnsweringTriesBothHostsAndReportsBlocked) {
  Responder primary(nullptr, true), secondary(nullptr, true);
  ASSERT_TRUE(primary.ok() && secondary.ok());
  process().nat_type = 0;
  uint8_t code = detect_nat_type({"127.0.0.1", primary.port()}, {"localhost", secondary.port()});
  EXPECT_EQ(code, kNatBlocked);
  EXPECT_EQ(process().nat_type, kNatBlocked);
  EXPECT_GT(count(primary.requests(), 1), 0);
  EXPECT_GT(count(secondary.requests(), 1), 0);
}

TEST(StunDetection, SecondaryOnlyWhenThePrimaryIsBlocked) {
  Responder silent(nullptr, true), answering;
  ASSERT_TRUE(silent.ok() && answering.ok());
  EXPECT_EQ(detect_nat_type({"127.0.0.1", answering.port()}, {"127.0.0.1", silent.port()}), kNatOpen);
  EXPECT_TRUE(silent.requests().empty());

  EXPECT_EQ(detect_nat_type({"127.0.0.1", silent.port()}, {"127.0.0.1", answering.port()}), kNatOpen);
  EXPECT_EQ(process().nat_type, kNatOpen);

  // An unresolvable primary (a name the resolver refuses without asking anyone) counts as
  // blocked; the secondary's code stands.
  EXPECT_EQ(detect_nat_type({"bad host", 3478}, {"127.0.0.1", answering.port()}), kNatOpen);
}

}  // namespace
}  // namespace wexa
