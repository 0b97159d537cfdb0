// Byte layouts of the index-server messages against hand-written bytes, and the length
// rules every decoder applies before reading a field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/index_wire.h"
#include "tests/support/wire_bytes.h"

namespace wexa::index_wire {
namespace {

using namespace std::string_literals;
using test::hash_of;
using test::id_of;
using test::text;

// Views the string's characters as bytes for decoders that take a pointer and a length. The
// pointer is valid only while the string lives.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// memcpy copies the four bytes as they appear in the literal. The address is therefore in wire
// order on any host, and the encoders write it back out unchanged.
uint32_t addr_192_168_1_4() {
  uint32_t a;
  std::memcpy(&a, "\xC0\xA8\x01\x04", 4);
  return a;
}

// Each server-bound message is compared with hand-written bytes: a 16-bit length, a 16-bit type,
// then big-endian fields. For log-in, 2 + 2 + 4 + 20 + 4 + 2 + 2 = 36 bytes, and port 8080 is
// written as 0x1F90.
TEST(IndexWire, ServerMessageLayouts) {
  Login login;
  login.seq = 0x01020304;
  login.peer_id = id_of('P');
  login.local_addr = addr_192_168_1_4();
  login.peer_port = 8080;
  login.nat_type = 3;

  // The offer carries 36 in its sequence field, so its layout shows a small value in big-endian
  // order.
  TaskMessage offer{kOffer, 36, id_of('P'), hash_of('h')};
  // A sequence of all ones shows that every bit of the field is written.
  TaskMessage seek{kPeerRequest, 0xFFFFFFFF, id_of('P'), hash_of('h')};
  RelayRequest relay{84, id_of('P'), id_of('Q'), hash_of('h')};

  // P, Q and H are the 20 bytes that id_of and hash_of produce, as the layouts below expect.
  const std::string P(20, 'P'), Q(20, 'Q'), H(20, 'h');
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"769 log-in", text(encode_login(login)),
       "\0\x24" "\x03\x01" "\x01\x02\x03\x04"s + P + "\xC0\xA8\x01\x04" "\x1F\x90" "\x03\0"s},
      {"771 keep-alive", text(encode_keep_alive(0x24, id_of('P'))),
       "\0\x1C" "\x03\x03" "\0\0\0\x24"s + P},
      {"770 log-out: 16-bit counter then zeros", text(encode_logout(0xABCD, id_of('P'))),
       "\0\x1C" "\x03\x02" "\xAB\xCD\0\0"s + P},
      {"772 offer", text(encode_task_message(offer)), "\0\x30" "\x03\x04" "\0\0\0\x24"s + P + H},
      {"774 peer request", text(encode_task_message(seek)),
       "\0\x30" "\x03\x06" "\xFF\xFF\xFF\xFF"s + P + H},
      {"785 relay", text(encode_relay(relay)), "\0\x44" "\x03\x11" "\0\0\0\x54"s + P + Q + H},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // The log-in is decoded back from its own encoding, so every field must survive the round trip.
  Login l2;
  std::string b = text(encode_login(login));
  ASSERT_EQ(decode_login(bytes(b), b.size(), &l2), Error::kOk);
  EXPECT_EQ(l2.seq, login.seq);
  EXPECT_EQ(l2.peer_id, login.peer_id);
  EXPECT_EQ(l2.local_addr, login.local_addr);
  EXPECT_EQ(l2.peer_port, 8080);
  EXPECT_EQ(l2.nat_type, 3);

  // The relay round trip checks that the second peer id and the hash land in their own fields.
  RelayRequest r2;
  b = text(encode_relay(relay));
  ASSERT_EQ(decode_relay(bytes(b), b.size(), &r2), Error::kOk);
  EXPECT_EQ(r2.remote_id, id_of('Q'));
  EXPECT_EQ(r2.hash, hash_of('h'));
}

// Each answer the server sends is compared with hand-written bytes in the same order of length,
// type and fields.
TEST(IndexWire, AnswerLayouts) {
  const std::string P(20, 'P'), H(20, 'h');
  // Each entry is 12 bytes of id tail, a 4-byte address, a 2-byte port and 2 bytes holding the nat
  // type. Port 30004 is written as 0x7534.
  PeerEntry e1;
  std::memcpy(e1.id_tail.data(), "ABCDEFGHIJKL", 12);
  e1.addr = addr_192_168_1_4();
  e1.port = 30004;
  e1.nat_type = 2;
  PeerEntry e2 = e1;
  e2.port = 80;
  e2.nat_type = 0;
  std::vector<PeerEntry> two{e1, e2};

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"769 answer", text(encode_login_answer({7, addr_192_168_1_4(), 4321, kLoginRedirect})),
       "\0\x10" "\x03\x01" "\0\0\0\x07" "\xC0\xA8\x01\x04" "\x10\xE1" "\x03\0"s},
      {"771 answer, unknown client", text(encode_keep_alive_answer({9, kKeepAliveUnknown})),
       "\0\x0C" "\x03\x03" "\0\0\0\x09" "\x02\0\0\0"s},
      {"775 answer with 4 users", text(encode_task_answer({kStateChange, 1, hash_of('h'), 0, 5})),
       "\0\x20" "\x03\x07" "\0\0\0\x01"s + H + "\0\0\0\x05"s},
      {"774 answer, two peers", text(encode_peer_list(2, hash_of('h'), kTaskOk, two)),
       "\0\x48" "\x03\x06" "\0\0\0\x02"s + H + "\0\0\0\0"s +
           "ABCDEFGHIJKL" "\xC0\xA8\x01\x04" "\x75\x34" "\x02\0"s +
           "ABCDEFGHIJKL" "\xC0\xA8\x01\x04" "\0\x50" "\0\0"s},
      {"774 answer, status without list", text(encode_peer_list(3, hash_of('h'), kTaskNoList, two)),
       "\0\x20" "\x03\x06" "\0\0\0\x03"s + H + "\x01\0\0\0"s},
      {"786 introduction",
       text(encode_introduction({5, hash_of('h'), id_of('P'), addr_192_168_1_4(), 80, kModeUdp})),
       "\0\x38" "\x03\x12" "\0\0\0\x05"s + H + P + "\xC0\xA8\x01\x04" "\0\x50" "\x01\0"s},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // The two-peer answer is decoded back into its head and its entries.
  std::string b = text(encode_peer_list(2, hash_of('h'), kTaskOk, two));
  TaskAnswer head;
  std::vector<PeerEntry> got;
  ASSERT_EQ(decode_peer_list(bytes(b), b.size(), &head, &got), Error::kOk);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].port, 30004);
  EXPECT_EQ(got[0].nat_type, 2);
  EXPECT_EQ(got[1].addr, addr_192_168_1_4());
  EXPECT_EQ(head.hash, hash_of('h'));

  // The introduction round trip checks the port, the mode and the 20-byte peer id.
  Introduction in;
  b = text(encode_introduction({5, hash_of('h'), id_of('P'), addr_192_168_1_4(), 80, kModeUdp}));
  ASSERT_EQ(decode_introduction(bytes(b), b.size(), &in), Error::kOk);
  EXPECT_EQ(in.port, 80);
  EXPECT_EQ(in.mode, kModeUdp);
  EXPECT_EQ(in.peer_id, id_of('P'));
}

TEST(IndexWire, PeerListIsBoundedAndIgnoresAPartialEntry) {
  // 80 entries are more than one answer may carry; the encoder keeps only kMaxPeersPerAnswer of
  // them.
  std::vector<PeerEntry> many(80);
  std::vector<uint8_t> b = encode_peer_list(1, hash_of('h'), kTaskOk, many);
  // The encoded size stays within kMaxDatagram, so the answer fits in one datagram.
  EXPECT_EQ(b.size(), kPeerListOffset + kMaxPeersPerAnswer * kPeerEntrySize);
  EXPECT_LE(b.size(), kMaxDatagram);

  // A list with half an entry more: the length field follows the bytes, the half is dropped.
  b.resize(b.size() + 10);
  // The 16-bit length is rewritten in big-endian order to match the longer buffer, so the length
  // check passes and only the partial entry is left to handle.
  b[0] = static_cast<uint8_t>(b.size() >> 8);
  b[1] = static_cast<uint8_t>(b.size());
  TaskAnswer head;
  std::vector<PeerEntry> got;
  ASSERT_EQ(decode_peer_list(b.data(), b.size(), &head, &got), Error::kOk);
  // The 10 extra bytes are half a 20-byte entry, so they are dropped and the count stays at the
  // maximum.
  EXPECT_EQ(got.size(), kMaxPeersPerAnswer);
}

// Every decoder checks lengths before it reads any field. The total length must be at least the
// header, must not exceed the datagram's size, and must reach the type's minimum. The type is also
// checked.
TEST(IndexWire, LengthRulesComeBeforeAnyField) {
  struct Case {
    const char* name;
    std::string bytes;
    Error want;
  } cases[] = {
      {"empty", ""s, Error::kTooShort},
      {"7 bytes", "\0\x07" "\x03\x01" "\0\0\0"s, Error::kTooShort},
      {"length field larger than the datagram", "\0\x10" "\x03\x01" "\0\0\0\0" "\0\0"s,
       Error::kBadLength},
      {"log-in answer without its result byte", "\0\x0E" "\x03\x01" "\0\0\0\0" "\0\0\0\0" "\0\0"s,
       Error::kTooShort},
      {"keep-alive answer as a log-in answer", "\0\x0C" "\x03\x03" "\0\0\0\0" "\x02\0\0\0"s,
       Error::kWrongType},
  };
  for (const Case& c : cases) {
    LoginAnswer a;
    EXPECT_EQ(decode_login_answer(bytes(c.bytes), c.bytes.size(), &a), c.want) << c.name;
  }

  // Each type's own minimum: one byte short fails, the minimum passes.
  struct Min {
    uint16_t type;
    size_t min;
    Error (*decode)(const uint8_t*, size_t);
  } mins[] = {
      {kKeepAlive, 9, [](const uint8_t* p, size_t n) { KeepAliveAnswer a; return decode_keep_alive_answer(p, n, &a); }},
      {kIntroduce, 55, [](const uint8_t* p, size_t n) { Introduction a; return decode_introduction(p, n, &a); }},
      {kStateChange, 29, [](const uint8_t* p, size_t n) { TaskAnswer a; return decode_task_answer(p, n, &a); }},
      {kPeerRequest, 29, [](const uint8_t* p, size_t n) { TaskAnswer a; std::vector<PeerEntry> v; return decode_peer_list(p, n, &a, &v); }},
  };
  for (const Min& m : mins) {
    EXPECT_EQ(min_length(m.type, false), m.min) << m.type;
    // Each buffer carries its own length and type in the first four bytes, so the two sizes differ
    // only in byte count. For keep-alive, 8 bytes are short and 9 pass.
    for (size_t n : {m.min - 1, m.min}) {
      std::vector<uint8_t> b(n, 0);
      b[0] = static_cast<uint8_t>(n >> 8);
      b[1] = static_cast<uint8_t>(n);
      b[2] = static_cast<uint8_t>(m.type >> 8);
      b[3] = static_cast<uint8_t>(m.type);
      EXPECT_EQ(m.decode(b.data(), n), n == m.min ? Error::kOk : Error::kTooShort)
          << m.type << " with " << n << " bytes";
    }
  }
  // An unknown type has a minimum of 0.
  EXPECT_EQ(min_length(999, false), 0u);
  // With the second argument true, kRelay's minimum is the full kRelaySize.
  EXPECT_EQ(min_length(kRelay, true), kRelaySize);
}

TEST(IndexWire, ClassifiesDatagrams) {
  // A 16-bit length of 28 that matches the datagram's 28 bytes, together with type 771, marks an
  // index message.
  EXPECT_EQ(classify(bytes("\0\x1C" "\x03\x03"s + std::string(24, 'x')), 28),
            DatagramKind::kIndexMessage);
  // A peer-session datagram: 13-byte header whose 32-bit length is 13.
  EXPECT_EQ(classify(bytes("\0\0\0\x0D" "\0\0\0\0" "\0\0\0\0" "\x01"s), 13),
            DatagramKind::kPeerSession);
  EXPECT_EQ(classify(bytes("0"), 1), DatagramKind::kOther);  // a NAT punch
  // A null pointer with zero length is classified as kOther.
  EXPECT_EQ(classify(nullptr, 0), DatagramKind::kOther);
}

TEST(IndexWire, StampsSequenceAndPeerId) {
  std::vector<uint8_t> m = encode_task_message({kOffer, 0, id_of('0'), hash_of('h')});
  // The stamps overwrite the sequence and peer id in the already-encoded message, in place.
  ASSERT_TRUE(stamp_seq(m, 0x11223344));
  ASSERT_TRUE(stamp_peer_id(m, id_of('Z')));
  TaskMessage d;
  ASSERT_EQ(decode_task_message(m.data(), m.size(), &d), Error::kOk);
  EXPECT_EQ(d.seq, 0x11223344u);
  EXPECT_EQ(d.peer_id, id_of('Z'));
  std::vector<uint8_t> small(20);
  // A 20-byte buffer cannot hold the peer id field at its offset, so stamp_peer_id refuses it.
  EXPECT_FALSE(stamp_peer_id(small, id_of('Z')));
}

}  // namespace
}  // namespace wexa::index_wire
