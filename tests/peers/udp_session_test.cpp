/*
 * Tests the layer that carries a reliable, ordered byte stream over datagrams (UdpSession), along
 * with the NAT step table and the relay request encoder. Net joins two End objects through a
 * simulated channel that can drop, duplicate and shuffle datagrams. pump moves outgoing queues
 * across until both are quiet, and tick advances the shared clock by 1000 ms and fires each
 * on_timer. End::take drains the inbox: first the handshake, then whole framed messages. The
 * Responder fixture instead feeds hand-built datagrams to a session that has just answered an
 * open, so single cases can be checked exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "common/bytes.h"
#include "peers/udp_session.h"

namespace wexa {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds one framed message: a big-endian length that counts the id byte plus the payload, then
// the id, then a payload pattern that salt varies. For example, payload 4 gives 9 bytes with a
// length field of 5.
Bytes message(uint8_t id, size_t payload, uint8_t salt) {
  Bytes m(5 + payload);
  store_be32(m.data(), static_cast<uint32_t>(1 + payload));
  m[4] = id;
  for (size_t i = 0; i < payload; ++i) m[5 + i] = static_cast<uint8_t>(i * 13 + salt);
  return m;
}

// One end of a simulated session: the layer plus what it has delivered.
struct End {
  // first_seq sets where this end's outgoing sequence numbers start, which lets the wrap-around
  // test begin near 2^32.
  explicit End(uint32_t first_seq) : s(first_seq) {}
  UdpSession s;
  bool got_handshake = false;
  Handshake hs;
  std::vector<Bytes> got;
  bool broken = false;

  // The handshake must come out before any message. kBadLead marks the end broken, and any other
  // non-OK status means more bytes are needed, so take returns and tries again on the next
  // arrival. Once got_handshake is set, later calls go straight to the messages.
  void take() {
    FrameReader& in = s.inbox();
    if (!got_handshake) {
      HandshakeStatus st = in.take_handshake(&hs);
      if (st == HandshakeStatus::kBadLead) broken = true;
      if (st != HandshakeStatus::kOk) return;
      got_handshake = true;
    }
    Frame f;
    FrameStatus st;
    while ((st = in.next(&f)) == FrameStatus::kMessage) got.emplace_back(f.data, f.data + f.size);
    // Draining stops at the first non-message status; anything but kNeedMore means a frame was
    // malformed.
    if (st != FrameStatus::kNeedMore) broken = true;
  }
};

// Two ends joined by a lossy network: datagrams can be dropped, duplicated and reordered.
struct Net {
  Net(uint32_t seq_a, uint32_t seq_b, double drop, double dup, bool reorder, unsigned seed)
      : a(seq_a), b(seq_b), drop_(drop), dup_(dup), reorder_(reorder), rng_(seed) {}

  End a, b;
  // Simulated milliseconds, shared by both ends and moved only by tick.
  uint32_t now = 1000;
  // Fake handshakes filled with one byte value; start sets the lead byte to 19 so take_handshake
  // accepts them. Every byte after the lead is 0xB2, which is why exchange expects a's view of the
  // peer id to be 20 bytes of 0xB2.
  Bytes hs_a = Bytes(kHandshakeSize, 0xA1), hs_b = Bytes(kHandshakeSize, 0xB2);

  void start() {
    hs_a[0] = hs_b[0] = 19;
    // Only a opens, so b becomes the responder; that is why arrive insists that only a is ever
    // asked to send the handshake.
    a.s.open(now);
  }

  // Moves datagrams until none is in flight (bounded), answering handshakes as a
  // connection does.
  void pump() {
    // Bounded so that two sessions answering each other forever fail the test instead of hanging
    // it.
    for (int round = 0; round < 1000; ++round) {
      // Both sides are collected before anything is delivered, so each round carries only what the
      // previous round produced.
      std::vector<Bytes> to_b = collect(a.s), to_a = collect(b.s);
      if (to_b.empty() && to_a.empty()) return;
      for (Bytes& d : to_b) arrive(b, d, false);
      for (Bytes& d : to_a) arrive(a, d, true);
    }
    FAIL() << "datagrams never settled";
  }

  // Runs rounds of one simulated second until both ends have `want` messages.
  bool run(size_t want, int max_seconds) {
    for (int i = 0; i < max_seconds; ++i) {
      pump();
      if (a.got.size() >= want && b.got.size() >= want) return true;
      tick();
    }
    return false;
  }

  void tick() {
    now += 1000;
    a.s.on_timer(now);
    b.s.on_timer(now);
  }

 private:
  std::vector<Bytes> collect(UdpSession& s) {
    std::vector<Bytes> out;
    for (Bytes& d : s.outgoing()) {
      // Drop and duplicate use independent draws; a duplicate is pushed as a copy before the
      // original is moved in.
      if (std::uniform_real_distribution<>(0, 1)(rng_) < drop_) continue;
      if (std::uniform_real_distribution<>(0, 1)(rng_) < dup_) out.push_back(d);
      out.push_back(std::move(d));
    }
    // The moved-from entries remain in the queue and must be cleared.
    s.outgoing().clear();
    // Reordering happens only within one round's batch.
    if (reorder_) std::shuffle(out.begin(), out.end(), rng_);
    return out;
  }

  // The opener sends its handshake when on_datagram asks for it. The responder sends its own the
  // first time take sees the peer's handshake, the way a connection answers.
  void arrive(End& e, const Bytes& d, bool is_a) {
    UdpSession::Events ev = e.s.on_datagram(d.data(), d.size(), now);
    if (ev.send_handshake) {
      ASSERT_TRUE(is_a);
      e.s.send(hs_a.data(), hs_a.size(), now);
    }
    bool had = e.got_handshake;
    e.take();
    if (!is_a && !had && e.got_handshake) e.s.send(hs_b.data(), hs_b.size(), now);  // answer
  }

  double drop_, dup_;
  bool reorder_;
  std::mt19937 rng_;
};

// 40 piece messages of varying size plus one have. Sizes are 8 + (i*977) % 4000, so i=1 gives a
// 985-byte payload and i=5 gives 8 + 885 = 893.
std::vector<Bytes> some_messages(uint8_t salt) {
  std::vector<Bytes> m;
  for (size_t i = 0; i < 40; ++i) m.push_back(message(msg::kPiece, 8 + (i * 977) % 4000, salt + i));
  m.push_back(message(msg::kHave, 4, salt));
  return m;
}

void exchange(Net& net, int max_seconds) {
  net.start();
  // Each second runs one pump and then one tick, so a lost open or handshake is resent by the
  // timer.
  for (int i = 0; i < max_seconds && !(net.a.got_handshake && net.b.got_handshake); ++i) {
    net.pump();
    net.tick();
  }
  ASSERT_TRUE(net.a.got_handshake && net.b.got_handshake);
  EXPECT_EQ(Bytes(net.a.hs.peer_id.begin(), net.a.hs.peer_id.end()), Bytes(20, 0xB2));
  std::vector<Bytes> from_a = some_messages(1), from_b = some_messages(2);
  for (size_t i = 0; i < from_a.size(); ++i) {
    ASSERT_TRUE(net.a.s.send(from_a[i].data(), from_a[i].size(), net.now));
    ASSERT_TRUE(net.b.s.send(from_b[i].data(), from_b[i].size(), net.now));
    // Pumping after messages 0, 8, 16, 24, 32 and 40 interleaves sending with delivery, so
    // acknowledgements arrive while data is still being queued.
    if (i % 8 == 0) net.pump();
  }
  ASSERT_TRUE(net.run(from_a.size(), max_seconds));
  EXPECT_EQ(net.b.got, from_a);
  EXPECT_EQ(net.a.got, from_b);
  EXPECT_FALSE(net.a.broken || net.b.broken);
  // Every datagram is acknowledged in the end, lost acknowledgements included.
  for (int i = 0; i < max_seconds; ++i) {
    net.pump();
    if (net.a.s.unacked_datagrams() + net.b.s.unacked_datagrams() == 0) break;
    net.tick();
  }
  EXPECT_EQ(net.a.s.unacked_datagrams(), 0u);
  EXPECT_EQ(net.b.s.unacked_datagrams(), 0u);
}

TEST(UdpSession, CleanExchange) {
  Net net(0, 0, 0, 0, false, 1);
  exchange(net, 5);
}

TEST(UdpSession, DroppedDuplicatedAndReorderedDatagrams) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    Net net(0, 0, 0.15, 0.1, true, seed);
    // With 15% loss and 10% duplication, the 3000 simulated seconds leave room for many time-outs.
    exchange(net, 3000);
  }
}

TEST(UdpSession, SequenceNumbersWrapAround) {
  // Both streams pass 2^32 a few datagrams in.
  Net net(0xFFFFF000u, 0xFFFFFF00u, 0.1, 0.1, true, 9);
  exchange(net, 3000);
}

// A responder session driven by hand-made datagrams.
struct Responder : ::testing::Test {
  UdpSession s;
  uint32_t now = 5000;
  // Makes the session a responder by feeding it an open at offset 0. Outgoing is cleared after the
  // answer is checked, so each test sees only its own output.
  void SetUp() override {
    Bytes open = encode_udp_datagram(0, 0, udpflag::kOpen);
    UdpSession::Events ev = s.on_datagram(open.data(), open.size(), now);
    ASSERT_TRUE(ev.opened);
    ASSERT_EQ(s.outgoing().size(), 1u);
    UdpHeader h;
    ASSERT_TRUE(parse_udp_header(s.outgoing()[0].data(), s.outgoing()[0].size(), &h));
    EXPECT_EQ(h.flags, udpflag::kOpen | udpflag::kAck);
    s.outgoing().clear();
  }
  UdpSession::Events data(uint32_t seq, const Bytes& payload) {
    Bytes d = encode_udp_datagram(seq, 0, udpflag::kData, payload.data(), payload.size());
    return s.on_datagram(d.data(), d.size(), now);
  }
  // Reads the newest outgoing datagram, which must be a pure acknowledgement, and returns its
  // cumulative acknowledgement, that is, the next offset expected.
  uint32_t last_ack() {
    UdpHeader h;
    EXPECT_TRUE(parse_udp_header(s.outgoing().back().data(), s.outgoing().back().size(), &h));
    EXPECT_EQ(h.flags, udpflag::kAck);
    return h.ack;
  }
};

TEST_F(Responder, DataAheadOfAGapIsHeldUntilTheGapFills) {
  Bytes hs(kHandshakeSize, 0);
  hs[0] = 19;
  Bytes m = message(msg::kPiece, 2500, 3);
  Bytes stream = hs;
  stream.insert(stream.end(), m.begin(), m.end());
  // The stream starts at offset 1 (the open took offset 0); cut it into three datagrams.
  Bytes p1(stream.begin(), stream.begin() + 1000), p2(stream.begin() + 1000, stream.begin() + 2000),
      p3(stream.begin() + 2000, stream.end());
  // p3 starts at offset 2001 and p2 at 1001, both ahead of the expected offset 1, so both are held
  // and the acknowledgement stays at 1. The repeated p2 adds no second held copy.
  EXPECT_FALSE(data(2001, p3).delivered);
  EXPECT_FALSE(data(1001, p2).delivered);
  EXPECT_FALSE(data(1001, p2).delivered) << "duplicate";
  EXPECT_EQ(last_ack(), 1u);
  EXPECT_EQ(s.held_payloads(), 2u);
  Handshake h;
  EXPECT_EQ(s.inbox().take_handshake(&h), HandshakeStatus::kNeedMore);
  // p1 fills the gap at offset 1, and all three payloads are delivered at once. The
  // acknowledgement jumps to 1 + stream.size(), the offset after the last byte.
  EXPECT_TRUE(data(1, p1).delivered);
  EXPECT_EQ(last_ack(), 1 + stream.size());
  EXPECT_EQ(s.held_payloads(), 0u);
  ASSERT_EQ(s.inbox().take_handshake(&h), HandshakeStatus::kOk);
  Frame f;
  ASSERT_EQ(s.inbox().next(&f), FrameStatus::kMessage);
  EXPECT_EQ(Bytes(f.data, f.data + f.size), m);
  // Old data again is only acknowledged.
  EXPECT_FALSE(data(1, p1).delivered);
  EXPECT_EQ(last_ack(), 1 + stream.size());
}

TEST_F(Responder, OutOfOrderPayloadsAreBounded) {
  Bytes p(10, 7);
  // Payloads at offsets 100, 110, 120 and so on never join offset 1, so the held set fills up to
  // its cap and stops there.
  for (uint32_t i = 0; i < 1000; ++i) data(100 + i * 10, p);
  EXPECT_EQ(s.held_payloads(), UdpSession::kMaxHeldPayloads);
  // A separate session, so the cap reached above cannot hide whether the window check keeps
  // anything.
  UdpSession fresh;
  Bytes open = encode_udp_datagram(0, 0, udpflag::kOpen);
  fresh.on_datagram(open.data(), open.size(), now);
  // Beyond the window, and "behind" by wrap-around distance: neither is kept.
  for (uint32_t seq : {1u + UdpSession::kReorderWindow, 0x80000001u, 0xFFFFFF00u}) {
    Bytes d = encode_udp_datagram(seq, 0, udpflag::kData, p.data(), p.size());
    fresh.on_datagram(d.data(), d.size(), now);
  }
  EXPECT_EQ(fresh.held_payloads(), 0u);
}

// The handshake was already delivered at offset 1. A second open gets the identical answer, raises
// no opened event and leaves the inbox as it was.
TEST_F(Responder, RepeatedOpenIsAnsweredAgainWithoutRestarting) {
  Bytes hs(kHandshakeSize, 0);
  hs[0] = 19;
  data(1, hs);
  Bytes open = encode_udp_datagram(0, 0, udpflag::kOpen);
  s.outgoing().clear();
  UdpSession::Events ev = s.on_datagram(open.data(), open.size(), now);
  EXPECT_FALSE(ev.opened);
  ASSERT_EQ(s.outgoing().size(), 1u);
  UdpHeader h;
  ASSERT_TRUE(parse_udp_header(s.outgoing()[0].data(), s.outgoing()[0].size(), &h));
  EXPECT_EQ(h.flags, udpflag::kOpen | udpflag::kAck);
  EXPECT_EQ(h.seq, 0u) << "the same answer as the first time";
  Handshake got;
  EXPECT_EQ(s.inbox().take_handshake(&got), HandshakeStatus::kOk) << "the stream is kept";
}

// A reset closes the session and is answered with Reset|Ack echoing seq 77; send is refused after
// that. A Reset|Ack is never answered, so two ends cannot bounce resets back and forth.
TEST_F(Responder, ResetClosesAndIsAnswered) {
  Bytes r = encode_udp_datagram(77, 0, udpflag::kReset);
  EXPECT_TRUE(s.on_datagram(r.data(), r.size(), now).closed);
  ASSERT_EQ(s.outgoing().size(), 1u);
  UdpHeader h;
  ASSERT_TRUE(parse_udp_header(s.outgoing()[0].data(), s.outgoing()[0].size(), &h));
  EXPECT_EQ(h.flags, udpflag::kReset | udpflag::kAck);
  EXPECT_EQ(h.seq, 77u);
  EXPECT_TRUE(s.closed());
  EXPECT_FALSE(s.send(r.data(), r.size(), now));

  UdpSession other;
  Bytes ra = encode_udp_datagram(1, 0, udpflag::kReset | udpflag::kAck);
  EXPECT_TRUE(other.on_datagram(ra.data(), ra.size(), now).closed);
  EXPECT_TRUE(other.outgoing().empty()) << "a reset answer is not answered";
}

TEST(UdpSession, MalformedDatagramsAreIgnored) {
  UdpSession s;
  Bytes open = encode_udp_datagram(0, 0, udpflag::kOpen);
  Bytes payload(20, 1);
  Bytes wrong_len = encode_udp_datagram(0, 0, udpflag::kOpen);
  store_be32(wrong_len.data(), 14);
  Bytes data_first = encode_udp_datagram(1, 0, udpflag::kData, payload.data(), payload.size());
  Bytes answer_unasked = encode_udp_datagram(0, 0, udpflag::kOpen | udpflag::kAck);
  // Empty, 12 zero bytes, a single byte, an open whose first four bytes were rewritten to 14, data
  // before any open, and an open answer nobody asked for. None of them may raise an event or queue
  // output.
  for (const Bytes& d : {Bytes{}, Bytes(12, 0), Bytes{'0'}, wrong_len, data_first, answer_unasked}) {
    UdpSession::Events ev = s.on_datagram(d.data(), d.size(), 0);
    EXPECT_FALSE(ev.opened || ev.delivered || ev.closed || ev.send_handshake);
  }
  EXPECT_TRUE(s.outgoing().empty());
  EXPECT_FALSE(s.is_open());
  // The ignored input left the session unopened, so a valid open still works afterwards.
  EXPECT_TRUE(s.on_datagram(open.data(), open.size(), 0).opened);
}

TEST(UdpSession, ResendsTheOldestAfterTwoSecondsWithoutProgress) {
  UdpSession s;
  // The wait is measured strictly above 2000 ms from the last send. Nothing happens at 12000, the
  // open is resent at 12001, and the next resend comes at 14002, not 14000.
  s.open(10000);
  ASSERT_EQ(s.outgoing().size(), 1u);
  Bytes open = s.outgoing()[0];
  s.outgoing().clear();
  s.on_timer(12000);
  EXPECT_TRUE(s.outgoing().empty());
  s.on_timer(12001);
  ASSERT_EQ(s.outgoing().size(), 1u);
  EXPECT_EQ(s.outgoing()[0], open);
  s.on_timer(13000);
  EXPECT_EQ(s.outgoing().size(), 1u) << "the resend restarts the wait";
  s.on_timer(14002);
  EXPECT_EQ(s.outgoing().size(), 2u);
}

// A burst of ten datagrams of which some are lost on their first way (the peer's receive
// buffer overflowed, say). Gaps that later datagrams reveal are resent on repeated
// acknowledgements, and once one loss is repaired every acknowledgement that still leaves
// older data missing resends the next at once: one time-out at most, never one per datagram.
TEST(UdpSession, LostDatagramsOfABurstAreRecoveredWithoutATimeOutEach) {
  struct Case {
    const char* what;
    std::vector<int> lost;  // indexes in the burst
    // Losses followed by later datagrams show up as repeated acknowledgements; only a lost tail,
    // with nothing after it, needs one time-out.
    int max_timeouts;
  } cases[] = {
      {"nothing", {}, 0},
      {"one gap", {1}, 0},
      {"two gaps", {1, 5}, 0},
      {"a gap and the tail", {2, 7, 8, 9}, 0},
      {"the tail", {4, 5, 6, 7, 8, 9}, 1},
      {"the last one", {9}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t now = 1000;
    UdpSession a, b;
    // Drops a→b datagrams whose seq is listed, but only once each: the entry is erased, so the
    // resend gets through.
    auto pump = [&](std::vector<uint32_t>* lose_once) {
      for (int round = 0; round < 100; ++round) {
        if (a.outgoing().empty() && b.outgoing().empty()) return;
        std::deque<Bytes> to_b, to_a;
        to_b.swap(a.outgoing());
        to_a.swap(b.outgoing());
        for (const Bytes& d : to_b) {
          UdpHeader h;
          ASSERT_TRUE(parse_udp_header(d.data(), d.size(), &h));
          if (lose_once) {
            auto it = std::find(lose_once->begin(), lose_once->end(), h.seq);
            if (it != lose_once->end()) {
              lose_once->erase(it);
              continue;
            }
          }
          b.on_datagram(d.data(), d.size(), now);
        }
        for (const Bytes& d : to_a) a.on_datagram(d.data(), d.size(), now);
      }
      FAIL() << "datagrams never settled";
    };
    a.open(now);
    pump(nullptr);
    ASSERT_TRUE(a.is_open() && b.is_open());

    Bytes sent;
    std::vector<uint32_t> lose;
    for (int i = 0; i < 10; ++i) {
      Bytes chunk(kUdpMaxPayload, static_cast<uint8_t>(i + 1));
      if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end())
        lose.push_back(static_cast<uint32_t>(1 + i * kUdpMaxPayload));  // offset 0 is the open
      ASSERT_TRUE(a.send(chunk.data(), chunk.size(), now));
      sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    pump(&lose);
    // Checks that every listed datagram really was dropped once.
    EXPECT_TRUE(lose.empty());
    int timeouts = 0;
    while (a.unacked_datagrams() > 0 && timeouts < 20) {
      now += 1000;
      a.on_timer(now);
      // Counts only the timer calls that queued a resend, with 20 as the upper bound.
      if (!a.outgoing().empty()) ++timeouts;
      pump(nullptr);
    }
    EXPECT_EQ(a.unacked_datagrams(), 0u);
    EXPECT_LE(timeouts, c.max_timeouts);
    // The raw in-order bytes, read without framing, since this test sends no handshake.
    std::span<const uint8_t> got = b.inbox().peek();
    EXPECT_EQ(Bytes(got.begin(), got.end()), sent);
  }
}

// More than a window's worth goes out as acknowledgements make room: the window doubles per
// round trip, a loss seen through repeated acknowledgements halves it, a time-out takes it to
// the minimum, and the stream arrives whole and in order all the same.
TEST(UdpSession, CongestionWindowPacesABurst) {
  constexpr size_t kD = UdpSession::kDatagramBytes;
  uint32_t now = 1000;
  UdpSession a, b;
  // Hands what a has queued to b (losing the datagrams that start in [lose_from, lose_to))
  // and b's answers back.
  auto round = [&](uint32_t lose_from = 0, uint32_t lose_to = 0) {
    std::deque<Bytes> to_b, to_a;
    to_b.swap(a.outgoing());
    size_t data = 0;
    for (const Bytes& d : to_b) {
      UdpHeader h;
      EXPECT_TRUE(parse_udp_header(d.data(), d.size(), &h));
      data += d.size() > kUdpHeaderSize;
      if (h.seq >= lose_from && h.seq < lose_to) continue;
      b.on_datagram(d.data(), d.size(), now);
    }
    to_a.swap(b.outgoing());
    for (const Bytes& d : to_a) a.on_datagram(d.data(), d.size(), now);
    return data;
  };
  a.open(now);
  round();
  ASSERT_TRUE(a.is_open() && b.is_open());
  EXPECT_EQ(a.congestion_window(), UdpSession::kInitialWindow + kUdpHeaderSize) << "the open counts";

  Bytes sent;
  for (int i = 0; i < 200; ++i) {
    Bytes chunk(kUdpMaxPayload, static_cast<uint8_t>(i));
    ASSERT_TRUE(a.send(chunk.data(), chunk.size(), now));
    sent.insert(sent.end(), chunk.begin(), chunk.end());
  }
  // The sender fills the window in whole datagrams and then sends one more past its edge.
  EXPECT_EQ(a.in_flight(), a.congestion_window() / kD * kD + kD) << "a window's worth, and one past its edge";
  // 17 data datagrams in the first round and 34 in the next, since each round trip doubles the
  // window.
  EXPECT_EQ(round(), 17u);
  EXPECT_EQ(round(), 34u) << "doubled in a round trip";
  // Lose the first 30 of the next round: the others draw repeated acknowledgements.
  const size_t before = a.in_flight();
  UdpHeader first;
  ASSERT_TRUE(parse_udp_header(a.outgoing().front().data(), a.outgoing().front().size(), &first));
  // Drops the first 30 datagrams of a 68-datagram round, which is the doubled window again.
  EXPECT_EQ(round(first.seq, first.seq + 30 * kUdpMaxPayload), 68u);
  EXPECT_EQ(a.congestion_window(), before / 2);
  ASSERT_EQ(a.outgoing().size(), 1u) << "only the resend: the lost ones still fill the halved window";
  // The repair follows the acknowledgements: what each one covers is resent next, so the 30
  // holes take a few round trips, not one each.
  int rounds = 0;
  // At most 30 rounds, and at most 12 are expected, because each acknowledgement points straight
  // at the next hole.
  for (; rounds < 30 && a.unacked_datagrams() > 0; ++rounds) round();
  EXPECT_EQ(a.unacked_datagrams(), 0u);
  EXPECT_LE(rounds, 12);
  std::span<const uint8_t> got = b.inbox().peek();
  EXPECT_EQ(Bytes(got.begin(), got.end()), sent);

  // Silence: the time-out resend drops the window to its minimum.
  Bytes chunk(kUdpMaxPayload, 9);
  ASSERT_TRUE(a.send(chunk.data(), chunk.size(), now));
  // Clears the queue so the new chunk looks lost, then fires the timer just past kResendAfterMs.
  a.outgoing().clear();
  a.on_timer(now + UdpSession::kResendAfterMs + 1);
  EXPECT_EQ(a.congestion_window(), UdpSession::kMinWindow);
  EXPECT_EQ(a.outgoing().size(), 1u);
}

TEST(UdpSession, UnacknowledgedDataIsBounded) {
  UdpSession s;
  s.open(0);
  // 1 MiB chunks: send returns false rather than queueing once unacknowledged data would pass the
  // bound.
  Bytes chunk(1 << 20, 5);
  int accepted = 0;
  while (accepted < 10 && s.send(chunk.data(), chunk.size(), 0)) ++accepted;
  EXPECT_EQ(accepted, 3);  // the fourth MiB (with headers) passes 4 MiB
}

// Each case maps the own and peer NAT types to the steps udp_connect_plan returns; an empty list
// means the pair cannot meet.
TEST(UdpConnectPlan, FollowsBothNatTypes) {
  using S = UdpStep;
  struct Case {
    uint8_t own, peer;
    std::vector<S> steps;
  } cases[] = {
      {0, 4, {S::kRelay}},          {0, 1, {S::kRelay}},
      {3, 1, {S::kOpen}},           {1, 3, {S::kRelay}},
      {1, 1, {S::kOpen}},           {4, 2, {S::kRelay, S::kOpen}},
      {2, 3, {S::kRelay, S::kOpen}}, {3, 3, {S::kRelay, S::kOpen}},
      {4, 3, {}},                   {2, 4, {S::kPunch, S::kRelay}},
      {2, 6, {S::kPunch, S::kRelay}}, {3, 4, {}},
      {5, 7, {S::kRelay, S::kOpen}}, {2, 0, {}},
  };
  for (const Case& c : cases) {
    UdpConnectPlan p = udp_connect_plan(c.own, c.peer);
    // Only the first count entries of steps belong to the plan.
    std::vector<S> got(p.steps.begin(), p.steps.begin() + p.count);
    EXPECT_EQ(got, c.steps) << int(c.own) << "/" << int(c.peer);
  }
}

TEST(UdpConnectPlan, RelayRequestLayout) {
  PeerId own, remote;
  own.fill('A');
  remote.fill('B');
  TaskHash task;
  task.fill(0xCC);
  auto m = encode_relay_request(0x01020304, own, remote, task);
  // 68 bytes in all: length at 0, type at 2, a 32-bit id at 4, the own id at 8–27, the remote id
  // at 28–47 (m[47] is its last byte) and the task hash at 48–67.
  EXPECT_EQ(load_be16(&m[0]), 68);
  EXPECT_EQ(load_be16(&m[2]), 785);
  EXPECT_EQ(load_be32(&m[4]), 0x01020304u);
  EXPECT_EQ(m[8], 'A');
  EXPECT_EQ(m[47], 'B');
  EXPECT_EQ(m[48], 0xCC);
  EXPECT_EQ(m[67], 0xCC);
}

}  // namespace
}  // namespace wexa
