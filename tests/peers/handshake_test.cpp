/*
 * Tests how PeerInfo::set_peer_id classifies a peer, and the handshake codec. Private, loopback
 * and link-local addresses always give kNetwork. A public address gives kNetwork only when the id
 * starts with the first four SHA-1 bytes of that same address. encode_handshake output parses back
 * through parse_handshake for both protocol strings. handshake_peer_id picks the id to send, and a
 * wrong lead byte is rejected as soon as it arrives.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/digest.h"
#include "common/netaddr.h"
#include "peers/handshake.h"
#include "peers/peer_info.h"

namespace wexa {
namespace {

// A failed parse is reported through EXPECT_TRUE and yields 0.
uint32_t ip(const char* text) {
  uint32_t a = 0;
  EXPECT_TRUE(parse_ipv4(text, &a));
  return a;
}

PeerId id_of(const char* text) {
  PeerId id{};
  // Copies exactly 20 bytes, so the text must be at least 20 characters long; every caller passes
  // a 20-character literal.
  std::memcpy(id.data(), text, 20);
  return id;
}

// An id that a peer at addr would get from the index server.
PeerId network_id(uint32_t addr, const char* rest16) {
  uint8_t a[4];
  // The digest covers the address bytes as the uint32 lies in memory.
  std::memcpy(a, &addr, 4);
  Sha1Digest d = sha1(a, 4);
  PeerId id{};
  std::memcpy(id.data(), d.data(), 4);
  // Layout: 4 digest bytes, then the 16 given bytes, making the 20-byte id.
  std::memcpy(id.data() + 4, rest16, 16);
  return id;
}

TEST(PeerKind, FollowsAddressAndIdDigest) {
  // This id is tied to no address, so the address alone decides these peers' kind.
  const PeerId other = id_of("-XX1000-abcdefghijkl");
  const uint32_t pub = ip("198.51.100.7");
  struct Case {
    const char* name;
    uint32_t addr;
    PeerId id;
    PeerKind kind;
    // The expected plain_id; in the cases it differs only with the 16 bytes after the digest
    // prefix.
    bool plain;
  } cases[] = {
      {"loopback", ip("127.0.0.1"), other, PeerKind::kNetwork, false},
      {"10/8", ip("10.1.2.3"), other, PeerKind::kNetwork, false},
      {"172.31", ip("172.31.0.1"), other, PeerKind::kNetwork, false},
      {"192.168", ip("192.168.1.1"), other, PeerKind::kNetwork, false},
      {"link-local", ip("169.254.9.9"), other, PeerKind::kNetwork, false},
      {"172.32 is public", ip("172.32.0.1"), other, PeerKind::kBitTorrent, false},
      {"public, foreign id", pub, other, PeerKind::kBitTorrent, false},
      {"public, digest id", pub, network_id(pub, "12340123456789ab"), PeerKind::kNetwork, false},
      {"public, plain id", pub, network_id(pub, "0000abcdefabcdef"), PeerKind::kNetwork, true},
      {"digest of another address", pub, network_id(ip("198.51.100.8"), "0000abcdefabcdef"),
       PeerKind::kBitTorrent, false},
  };
  for (const Case& c : cases) {
    PeerInfo p(c.addr, 8080);
    p.set_peer_id(c.id);
    EXPECT_EQ(p.kind, c.kind) << c.name;
    EXPECT_EQ(p.plain_id, c.plain) << c.name;
  }
}

TEST(PeerKind, ListedIdsAreNetworkPeersWithPlainIds) {
  const uint32_t pub = ip("203.0.113.20");
  const uint8_t tail[12] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
  PeerInfo p(pub, 9000);
  // listed_peer_id builds an id from the address and a 12-byte tail, and set_peer_id marks it as a
  // network peer with a plain id.
  p.set_peer_id(listed_peer_id(pub, tail));
  EXPECT_EQ(p.kind, PeerKind::kNetwork);
  EXPECT_TRUE(p.plain_id);
  // The tail sits at bytes 8 to 19 of the id.
  EXPECT_EQ(std::memcmp(p.peer_id.data() + 8, tail, 12), 0);
  // The same peer under its full id (other first 8 bytes) is recognised by the tail.
  EXPECT_TRUE(same_peer(p.peer_id, network_id(pub, "9999abcdefghijkl")));
  // Changing only the last tail byte breaks the match, so same_peer compares the tail through byte
  // 19.
  EXPECT_FALSE(same_peer(p.peer_id, network_id(pub, "9999abcdefghijkX")));
}

TEST(PeerInfo, Defaults) {
  PeerInfo p;
  EXPECT_TRUE(p.requests.empty());
  // The default id is twenty '0' characters, not zero bytes, because id_of copies text.
  EXPECT_EQ(p.peer_id, id_of("00000000000000000000"));
  EXPECT_TRUE(p.bitfield.empty());
}

TEST(Handshake, EncodesBothProtocolsAndParsesBack) {
  TaskHash task;
  // Bytes 0xA0 to 0xB3, so a shifted or reversed hash would show.
  for (int i = 0; i < 20; ++i) task[i] = static_cast<uint8_t>(0xA0 + i);
  const PeerId own = id_of("WEXA1234567800ABCDEF");

  auto w = encode_handshake(PeerKind::kNetwork, task, own);
  // The lead byte 19 is the length of the protocol string at bytes 1 to 19. Eight reserved bytes,
  // the 20-byte task hash and the 20-byte peer id follow: 1 + 19 + 8 + 20 + 20 = 68 bytes.
  EXPECT_EQ(w[0], 19);
  EXPECT_EQ(std::memcmp(&w[1], "WEXA protocol\0\0\0\0\0\0", 19), 0);
  // A WEXA handshake leaves all eight reserved bytes zero.
  for (int i = 20; i < 28; ++i) EXPECT_EQ(w[i], 0) << i;

  auto b = encode_handshake(PeerKind::kBitTorrent, task, own);
  EXPECT_EQ(std::memcmp(&b[1], "BitTorrent protocol", 19), 0);
  const uint8_t reserved[8] = {'e', 'x', 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&b[20], reserved, 8), 0);

  Handshake hw, hb;
  ASSERT_EQ(parse_handshake(w.data(), w.size(), &hw), HandshakeStatus::kOk);
  ASSERT_EQ(parse_handshake(b.data(), b.size(), &hb), HandshakeStatus::kOk);
  for (const Handshake* h : {&hw, &hb}) {
    EXPECT_EQ(h->task_hash, task);
    EXPECT_EQ(h->peer_id, own);
  }
  // speaks_wexa follows the protocol string, while marks_extensions reads the reserved bytes.
  EXPECT_TRUE(hw.speaks_wexa());
  EXPECT_FALSE(hb.speaks_wexa());
  // Our own "ex" mark is what tells a peer that takes the extension messages.
  EXPECT_TRUE(hb.marks_extensions());
  EXPECT_FALSE(hw.marks_extensions());
}

TEST(Handshake, AnswerToOtherBitTorrentPeersEchoesTheirIdWithW) {
  const PeerId own = id_of("WEXA1234567800ABCDEF");
  const PeerId remote = id_of("-XX1000-abcdefghijkA");
  // When answering (true) a BitTorrent peer, the id sent is the remote id with its last byte
  // replaced by 'W'.
  EXPECT_EQ(handshake_peer_id(true, PeerKind::kBitTorrent, own, remote),
            id_of("-XX1000-abcdefghijkW"));
  EXPECT_EQ(handshake_peer_id(false, PeerKind::kBitTorrent, own, remote), own);  // speaking first
  // A network peer always gets our own id, even in an answer.
  EXPECT_EQ(handshake_peer_id(true, PeerKind::kNetwork, own, remote), own);
}

TEST(Handshake, MalformedInput) {
  TaskHash task{};
  auto good = encode_handshake(PeerKind::kNetwork, task, id_of("WEXA1234567800ABCDEF"));
  Handshake h;
  EXPECT_EQ(parse_handshake(good.data(), 0, &h), HandshakeStatus::kNeedMore);
  // 67 bytes is one short of the full 68, so the parser waits.
  EXPECT_EQ(parse_handshake(good.data(), 67, &h), HandshakeStatus::kNeedMore);
  auto bad = good;
  bad[0] = 20;
  EXPECT_EQ(parse_handshake(bad.data(), bad.size(), &h), HandshakeStatus::kBadLead);
  // Only the first byte is needed to reject a lead other than 19.
  EXPECT_EQ(parse_handshake(bad.data(), 1, &h), HandshakeStatus::kBadLead);  // known at once
  // A message length prefix instead of a handshake.
  const uint8_t msg[5] = {0, 0, 0, 1, 2};
  // This is a frame with length 1 and id 2. Its first byte is 0, not 19, so it is rejected at
  // once.
  EXPECT_EQ(parse_handshake(msg, sizeof msg, &h), HandshakeStatus::kBadLead);
}

}  // namespace
}  // namespace wexa
