// The engine against hostile peers on loopback: floods of connections that never finish a
// handshake, more connections than the group pool holds, and handshaken peers that hold a
// task's connection slots without using them. Each time a legitimate peer must still be
// served and the server's threads and buffers stay bounded.
#include "tests/server/engine_fixture.h"

namespace wexa::test {
namespace {

// Plain sockets to the peer port from 127.0.0.<first>.. onwards, `per_source` from each.
std::vector<Socket> open_silent(uint16_t port, size_t n, size_t per_source, uint8_t first = 20) {
  std::vector<Socket> out;
  for (size_t i = 0; i < n; ++i) {
    Socket s = Socket::tcp();
    if (bind_ipv4(s.get(), loopback_host(static_cast<uint8_t>(first + i / per_source)), 0) != NetError::kOk ||
        connect_ipv4(s.get(), loopback(), port) != NetError::kOk)
      break;
    out.push_back(std::move(s));
  }
  return out;
}

// True once the server has closed the socket (end of stream or reset).
bool closed_by_server(const Socket& s) {
  if (!wait_readable(s.get(), 0)) return false;
  uint8_t b;
  const long n = recv_bytes(s.get(), &b, 1);
  return n == 0 || (n < 0 && last_net_error() != NetError::kWouldBlock);
}

size_t count_closed(const std::vector<Socket>& v) {
  size_t n = 0;
  for (const Socket& s : v) n += closed_by_server(s);
  return n;
}

Task* publish(EngineUnderTest& eut, size_t size, const TaskSettings& s = open_settings()) {
  const std::string path = eut.home.root + "Media/clip.rmvb";
  write_bytes(path, pattern_bytes(size, 3));
  return eut.engine->publish(path, s);
}

// A legitimate peer: handshake, bitfield, one block.
void fetch_one_block(EngineUnderTest& eut, Task* t, const char* id = "WEXA0001000011112222") {
  WireClient c;
  ASSERT_TRUE(c.connect(eut.port()));
  ASSERT_TRUE(c.handshake(t->hash(), true, id));
  std::vector<uint8_t> m;
  ASSERT_TRUE(c.read_message(&m));
  ASSERT_EQ(m[4], msg::kBitfield);
  ASSERT_TRUE(c.request(0, 0, 16384));
  ASSERT_TRUE(c.read_message(&m));
  EXPECT_EQ(m[4], msg::kPiece);
}

// More connections than the pool's groups hold: the rest are refused, the threads stay at
// the cap, and they end again once the groups empty.
TEST(EngineHostile, GroupPoolIsCappedAndItsThreadsEndWhenGroupsEmpty) {
  EngineUnderTest eut("hostile-pool", [](Engine::Options& o) { o.max_groups = 2; });
  ASSERT_EQ(eut.start(), 0);
  Task* t = publish(eut, 100'000);
  ASSERT_NE(t, nullptr);
  const size_t room = 2 * ConnectionGroup::kMaxConnections - 1;  // the listener holds a slot
  std::vector<Socket> flood = open_silent(eut.port(), room + 20, 4);
  ASSERT_EQ(flood.size(), room + 20);
  EXPECT_TRUE(wait_for([&] { return count_closed(flood) >= 20; })) << count_closed(flood);
  EXPECT_LE(eut.engine->group_count(), 2u);
  EXPECT_LE(eut.engine->group_threads(), 2u);
  flood.clear();
  // Emptied, a group's thread ends; the listener's stays.
  EXPECT_TRUE(wait_for([&] { return eut.engine->group_threads() == 1; }));
  fetch_one_block(eut, t);
}

// Connections that never finish a handshake: capped per source address and in all, and
// closed after the handshake time-out; a legitimate peer is served once they are gone.
TEST(EngineHostile, ConnectionsWithoutAHandshakeAreCappedAndTimedOut) {
  // The caps are checked while the kept connections wait out their time-out: long enough that
  // a loaded machine gets through the checks first.
  constexpr uint32_t kHandshakeMs = 15000;
  EngineUnderTest eut("hostile-unshaken", [](Engine::Options& o) {
    o.max_unshaken = 10;
    o.max_unshaken_per_source = 4;
    o.handshake_ms = kHandshakeMs;
    o.make_room_ms = kHandshakeMs;  // the caps alone: none is old enough to make room
  });
  ASSERT_EQ(eut.start(), 0);
  Task* t = publish(eut, 100'000);
  ASSERT_NE(t, nullptr);
  const uint8_t lead = 19;  // the first byte of a handshake, and nothing more
  // From one address: 4 are kept, the other 6 are closed at once.
  std::vector<Socket> one = open_silent(eut.port(), 10, 10, 30);
  ASSERT_EQ(one.size(), 10u);
  for (Socket& s : one) send_bytes(s.get(), &lead, 1);
  EXPECT_TRUE(wait_for([&] { return count_closed(one) >= 6; }, kHandshakeMs / 2)) << count_closed(one);
  EXPECT_EQ(eut.engine->unshaken(), 4u);
  // From three more addresses, 4 each: the total of 10 leaves room for 6 of the 12.
  std::vector<Socket> many = open_silent(eut.port(), 12, 4, 31);
  ASSERT_EQ(many.size(), 12u);
  EXPECT_TRUE(wait_for([&] { return count_closed(many) >= 6; }, kHandshakeMs / 2)) << count_closed(many);
  EXPECT_EQ(eut.engine->unshaken(), 10u);
  // The handshake time-out closes the rest.
  EXPECT_TRUE(wait_for([&] { return count_closed(one) + count_closed(many) == 22; }));
  EXPECT_TRUE(wait_for([&] { return eut.engine->unshaken() == 0; }));
  fetch_one_block(eut, t);
}

// With every place taken by connections silent for a while, a newcomer takes the place of the
// oldest and is served; the others keep theirs until their time-out.
TEST(EngineHostile, OldestConnectionWithoutAHandshakeMakesRoom) {
  constexpr uint32_t kMakeRoomMs = 1000;
  EngineUnderTest eut("hostile-make-room", [](Engine::Options& o) {
    o.max_unshaken = 10;
    o.max_unshaken_per_source = 4;
    o.handshake_ms = 120000;  // no time-out frees a place during the test
    o.make_room_ms = kMakeRoomMs;
  });
  ASSERT_EQ(eut.start(), 0);
  Task* t = publish(eut, 100'000);
  ASSERT_NE(t, nullptr);
  // 10 from three addresses (4, 4, 2), accepted in this order.
  std::vector<Socket> silent = open_silent(eut.port(), 10, 4, 40);
  ASSERT_EQ(silent.size(), 10u);
  ASSERT_TRUE(wait_for([&] { return eut.engine->unshaken() == 10; }, 30000)) << eut.engine->unshaken();
  sleep_ms(kMakeRoomMs + 200);  // all of them old enough to make room
  fetch_one_block(eut, t);
  EXPECT_TRUE(wait_for([&] { return closed_by_server(silent[0]); }, 30000));
  EXPECT_EQ(count_closed(silent), 1u);
  EXPECT_EQ(eut.engine->unshaken(), 9u);
}

// A task at its connection limit: a peer that only says "interested" holds no slot against a
// newcomer, while one that keeps asking for blocks keeps its place.
TEST(EngineHostile, IdlePeerMakesRoomForANewcomer) {
  // Idle means this long without a block request: long enough that the newcomer turned away
  // below reaches the server before the squatter counts as idle, however loaded the machine.
  constexpr uint32_t kReplaceIdleMs = 5000;
  EngineUnderTest eut("hostile-squat", [](Engine::Options& o) { o.replace_idle_ms = kReplaceIdleMs; });
  ASSERT_EQ(eut.start(), 0);
  Task* t = publish(eut, 200'000, open_settings(0, 2));
  ASSERT_NE(t, nullptr);
  WireClient busy, squat;
  std::vector<uint8_t> m;
  for (auto [c, id] : {std::pair{&busy, "WEXA0001000055556666"}, std::pair{&squat, "WEXA0001000077778888"}}) {
    ASSERT_TRUE(c->connect(eut.port()));
    ASSERT_TRUE(c->handshake(t->hash(), true, id));
    ASSERT_TRUE(c->read_message(&m));
  }
  const uint32_t squat_joined = tick_count();
  // Full: a newcomer is turned away while nobody has been idle long.
  WireClient early;
  ASSERT_TRUE(early.connect(eut.port()));
  EXPECT_FALSE(early.handshake(t->hash(), true, "WEXA0001000099990000"));
  const uint8_t interested[5] = {0, 0, 0, 1, msg::kInterested};
  while (tick_count() - squat_joined < kReplaceIdleMs + 1000) {
    ASSERT_TRUE(busy.request(0, 0, 1024));
    ASSERT_TRUE(busy.read_message(&m));
    ASSERT_TRUE(squat.send(interested, sizeof interested));
    sleep_ms(200);
  }
  fetch_one_block(eut, t, "WEXA0001000033334444");
  EXPECT_TRUE(squat.closed_within(30000));
  ASSERT_TRUE(busy.request(0, 0, 1024));
  do {
    ASSERT_TRUE(busy.read_message(&m));
  } while (m[4] != msg::kPiece);
}

}  // namespace
}  // namespace wexa::test
