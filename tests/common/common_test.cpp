/*
 * Tests for the common helpers: byte order and hex, the digests, IPv4 parsing and ranges,
 * host:port splitting, deployment settings read from the environment, and the fixed layout of the
 * settings block. The environment tests set a variable, read it through load_deployment or
 * local_ipv4, and unset it afterwards.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include "common/bytes.h"
#include "common/deployment.h"
#include "common/digest.h"
#include "common/netaddr.h"
#include "common/settings.h"

namespace wexa {
namespace {

TEST(Bytes, EndianRoundTrip) {
  uint8_t b[4];
  // Big-endian puts the most significant byte first, so b[0] is 1; the little-endian store below
  // puts 4 there.
  store_be32(b, 0x01020304);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(load_be32(b), 0x01020304u);
  store_le32(b, 0x01020304);
  EXPECT_EQ(b[0], 4);
  EXPECT_EQ(load_le32(b), 0x01020304u);
  store_be16(b, 0xABCD);
  EXPECT_EQ(load_be16(b), 0xABCD);
  store_le16(b, 0xABCD);
  EXPECT_EQ(b[0], 0xCD);
}

TEST(Bytes, HexAndBoundedStrings) {
  const uint8_t raw[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(hex_upper(raw, 3), "00AB7F");
  uint8_t back[3];
  ASSERT_TRUE(hex_decode("00ab7F", back, 3));
  EXPECT_EQ(0, std::memcmp(raw, back, 3));
  // Both a non-hex digit and too few digits for the three bytes are refused.
  EXPECT_FALSE(hex_decode("00aX7F", back, 3));
  EXPECT_FALSE(hex_decode("00ab", back, 3));
  const uint8_t s[] = {'a', 'b', 0, 'c'};
  EXPECT_EQ(bounded_cstr(s, 4), "ab");
  EXPECT_EQ(bounded_cstr(s, 2), "ab");  // no NUL inside: ends at the bound
  EXPECT_EQ(bounded_cstr(s, 0), "");
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(hex_upper(sha1("abc", 3).data(), 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(hex_upper(md5("abc").data(), 16), "900150983CD24FB0D6963F7D28E17F72");
  Sha1 s;
  s.update("a", 1);
  s.update("bc", 2);
  EXPECT_EQ(s.finish(), sha1("abc", 3));
  EXPECT_EQ(s.finish(), sha1("", 0));  // finish resets
}

TEST(NetAddr, PrivateRanges) {
  struct Case {
    const char* addr;
    bool priv;
  } cases[] = {{"0.1.2.3", true},      {"10.0.0.1", true},     {"127.0.0.1", true},
               {"169.254.9.9", true},  {"169.253.9.9", false}, {"172.15.0.1", false},
               {"172.16.0.1", true},   {"172.31.255.1", true}, {"172.32.0.1", false},
               {"192.168.1.1", true},  {"192.169.1.1", false}, {"198.51.100.7", false}};
  for (const auto& c : cases) {
    uint32_t a = 0;
    ASSERT_TRUE(parse_ipv4(c.addr, &a)) << c.addr;
    EXPECT_EQ(is_private_ipv4(a), c.priv) << c.addr;
    // Formatting the parsed address gives back the same text.
    EXPECT_EQ(ipv4_text(a), c.addr);
  }
}

TEST(NetAddr, HostPort) {
  std::string h;
  uint16_t p = 0;
  ASSERT_TRUE(split_host_port("example.test:1234", 80, &h, &p));
  EXPECT_EQ(h, "example.test");
  EXPECT_EQ(p, 1234);
  ASSERT_TRUE(split_host_port("localhost", 80, &h, &p));
  EXPECT_EQ(p, 80);
  // Port 0, a port above 65535 and an empty host are all refused.
  EXPECT_FALSE(split_host_port("x:0", 80, &h, &p));
  EXPECT_FALSE(split_host_port("x:70000", 80, &h, &p));
  EXPECT_FALSE(split_host_port(":80", 80, &h, &p));
}

TEST(NetAddr, LocalAddressOverride) {
  setenv("WEXA_LOCAL_ADDR", "198.51.100.9", 1);
  EXPECT_EQ(ipv4_text(local_ipv4()), "198.51.100.9");
  unsetenv("WEXA_LOCAL_ADDR");
  // Without the override the address still comes out nonzero.
  EXPECT_NE(local_ipv4(), 0u);
}

// Out of range is bounded (and said so); what is not a number keeps the default.
TEST(Deployment, HttpConnectionsPerAddressAreBounded) {
  struct Case {
    const char* value;
    uint32_t expected;
  } cases[] = {{nullptr, 4}, {"1", 1}, {"4", 4}, {"63", 63}, {"0", 1}, {"-2", 1},
               {"64", 63}, {"100000000000", 63}, {"x", 4}, {"4x", 4}};
  for (const Case& c : cases) {
    if (c.value) ::setenv("WEXA_HTTP_PER_ADDRESS", c.value, 1);
    else ::unsetenv("WEXA_HTTP_PER_ADDRESS");
    EXPECT_EQ(load_deployment().http_per_address, c.expected) << (c.value ? c.value : "unset");
  }
  ::unsetenv("WEXA_HTTP_PER_ADDRESS");
}

TEST(Settings, BlockLayout) {
  Settings s;
  // The address is given in network order, so bytes 20 to 23 read 127, 0, 0, 1.
  s.reset_defaults(htonl(0x7F000001));
  PeerId id;
  std::memcpy(id.data(), "WEXA0000ABCD12345678", 20);
  s.set_peer_id(id);
  // Only 19 characters fit: they fill bytes 32 to 50, and byte 51 stays zero.
  s.set_password("a-password-longer-than-nineteen");
  uint8_t b[Settings::kSize];
  s.encode(b);
  EXPECT_EQ(0, std::memcmp(b, "WEXA0000ABCD12345678", 20));
  EXPECT_EQ(b[20], 127);
  EXPECT_EQ(b[23], 1);
  EXPECT_EQ(b[24], 50);
  EXPECT_EQ(b[25], 8);
  EXPECT_EQ(b[26], 5);
  EXPECT_EQ(b[27], 10);
  EXPECT_EQ(load_le16(b + 28), 8032);
  EXPECT_EQ(load_le16(b + 30), 16);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 32)), "a-password-longer-t");
  EXPECT_EQ(b[51], 0);

  Settings t;
  // Decoding and encoding again must reproduce the block byte for byte.
  t.decode(b);
  uint8_t c[Settings::kSize];
  t.encode(c);
  EXPECT_EQ(0, std::memcmp(b, c, sizeof b));
}

// The publishing pause is an operator's switch: only "0" and "1" count, anything else keeps
// the disk-sparing default.
TEST(Deployment, HashPauseSetting) {
  const struct {
    const char* value;
    bool pause;
  } cases[] = {{nullptr, true}, {"1", true}, {"0", false}, {"off", true}, {"", true}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("WEXA_HASH_PAUSE", c.value, 1);
    else
      unsetenv("WEXA_HASH_PAUSE");
    EXPECT_EQ(load_deployment().hash_pause, c.pause) << (c.value ? c.value : "unset");
  }
  unsetenv("WEXA_HASH_PAUSE");
}

}  // namespace
}  // namespace wexa
