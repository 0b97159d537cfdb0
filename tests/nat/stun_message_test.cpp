/*
 * Tests stun_encode and stun_parse of StunMessage. Raw builds datagrams byte by byte, so attribute
 * lengths can be made to disagree with their values or with the header. address builds the 8-byte
 * address value, and attribute_types walks an encoded message to list its attribute types in
 * order. The tests cover the 28-byte test requests, a round trip of every attribute, padding of
 * the unknown-attribute list, a parsed server answer, the length and type rules for each
 * attribute, and framing errors, including which fields survive a rejection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "nat/stun_client.h"
#include "nat/stun_message.h"

namespace wexa {
namespace {

// A datagram built by hand: header with a fixed ID, then raw attributes.
struct Raw {
  // Everything after the 20-byte header. The header's length field is taken from its size.
  std::vector<uint8_t> attrs;

  Raw& attr(uint16_t type, std::vector<uint8_t> value) { return attr(type, value.size(), value); }
  // The length field comes from claimed_len, not from the value, so an attribute can claim more
  // bytes than follow it. The length is cut to 16 bits.
  Raw& attr(uint16_t type, size_t claimed_len, const std::vector<uint8_t>& value) {
    uint8_t h[4];
    store_be16(h, type);
    store_be16(h + 2, static_cast<uint16_t>(claimed_len));
    attrs.insert(attrs.end(), h, h + 4);
    attrs.insert(attrs.end(), value.begin(), value.end());
    return *this;
  }
  // Appends bytes with no attribute header, for stray trailing data.
  Raw& bytes(std::vector<uint8_t> b) {
    attrs.insert(attrs.end(), b.begin(), b.end());
    return *this;
  }
  // Header: type 0x0101, then the length of attrs, then ID bytes 0xA0 to 0xAF. That is why tests
  // expect id[0] to be 0xA0 and id[15] to be 0xAF.
  std::vector<uint8_t> datagram() const {
    std::vector<uint8_t> d(20 + attrs.size(), 0);
    store_be16(d.data(), 0x0101);
    store_be16(d.data() + 2, static_cast<uint16_t>(attrs.size()));
    for (int i = 0; i < 16; ++i) d[4 + i] = static_cast<uint8_t>(0xA0 + i);
    std::copy(attrs.begin(), attrs.end(), d.begin() + 20);
    return d;
  }
};

// Byte 0 stays zero, then come the family, the port and the address, all big-endian. For example,
// port 3478 with 0xC0000201 gives 00 01 0D 96 C0 00 02 01.
std::vector<uint8_t> address(uint8_t family, uint16_t port, uint32_t addr) {
  std::vector<uint8_t> v(8, 0);
  v[1] = family;
  store_be16(v.data() + 2, port);
  store_be32(v.data() + 4, addr);
  return v;
}

// The attribute types of an encoded message, in order, found by walking it.
std::vector<uint16_t> attribute_types(const std::vector<uint8_t>& d) {
  std::vector<uint16_t> types;
  // Each step skips the 4-byte attribute header plus the length in that header. The walk stops
  // once fewer than 4 bytes remain.
  for (size_t p = 20; p + 4 <= d.size(); p += 4 + load_be16(&d[p + 2])) types.push_back(load_be16(&d[p]));
  return types;
}

// 20 header bytes plus one change-request attribute (a 4-byte head and a 4-byte value) gives 28.
// Test 4 asks for the same change as test 2, and tests 10 and 11 ask for none.
TEST(StunMessage, TestRequestsAre28BytesWithTheirChangeFlags) {
  struct Case {
    uint8_t test;
    uint32_t flags;
  } cases[] = {{1, 0}, {2, kStunChangeIp}, {3, kStunChangePort}, {4, kStunChangeIp}, {10, 0}, {11, 0}};
  for (auto c : cases) {
    std::vector<uint8_t> d = stun_encode(stun_test_request(c.test));
    ASSERT_EQ(d.size(), 28u) << int{c.test};
    EXPECT_EQ(load_be16(&d[0]), 0x0001);
    EXPECT_EQ(load_be16(&d[2]), 8);
    EXPECT_EQ(d[4], c.test);  // the first ID byte names the test
    EXPECT_EQ(load_be16(&d[20]), kStunChangeRequest);
    EXPECT_EQ(load_be16(&d[22]), 4);
    EXPECT_EQ(load_be32(&d[24]), c.flags) << int{c.test};
  }
  // The rest of the ID is random: two requests of one test differ.
  EXPECT_NE(stun_test_request(1).id, stun_test_request(1).id);
}

// Setting every optional field makes the encoder emit all 14 attributes, and their order is then
// checked.
TEST(StunMessage, EveryAttributeRoundTripsInEncoderOrder) {
  StunMessage m;
  m.type = 0x0101;
  for (int i = 0; i < 16; ++i) m.id[i] = static_cast<uint8_t>(i * 7);
  m.mapped = StunAddress{3478, 0xC0000201};
  m.response = StunAddress{1, 2};
  m.change_request = 6;
  m.source = StunAddress{3479, 0xCB007101};
  m.changed = StunAddress{3479, 0xCB007102};
  m.username = "user";
  m.password = "passpass";
  m.error = StunErrorCode{4, 20, "Unknown attribute"};
  m.unknown = std::vector<uint16_t>{0x0023, 0x0024};
  m.reflected_from = StunAddress{9, 10};
  m.xor_mapped = StunAddress{11, 12};
  m.xor_only = true;
  m.server_name = "srv1";
  m.secondary = StunAddress{13, 14};
  std::vector<uint8_t> d = stun_encode(m);

  EXPECT_EQ(attribute_types(d),
            (std::vector<uint16_t>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x09, 0x0A, 0x0B, 0x20, 0x21, 0x22, 0x50}));
  // Address form: type, length 8, zero, family 1, port, address.
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 20, d.begin() + 32),
            (std::vector<uint8_t>{0, 1, 0, 8, 0, 1, 0x0D, 0x96, 0xC0, 0x00, 0x02, 0x01}));

  StunMessage back;
  std::string why;
  ASSERT_TRUE(stun_parse(d.data(), d.size(), &back, &why)) << why;
  // The parsed message keeps the header's length field, which the built message never set, so it
  // is cleared before the comparison.
  back.length = 0;
  EXPECT_EQ(back, m);
}

// Three types fill 6 bytes. The encoder pads to a whole word by repeating the last type, so the
// parser reads back four.
TEST(StunMessage, OddUnknownAttributeListRepeatsItsLastType) {
  StunMessage m;
  m.unknown = std::vector<uint16_t>{0x0023, 0x0024, 0x0025};
  std::vector<uint8_t> d = stun_encode(m);
  StunMessage back;
  ASSERT_TRUE(stun_parse(d.data(), d.size(), &back));
  EXPECT_EQ(*back.unknown, (std::vector<uint16_t>{0x0023, 0x0024, 0x0025, 0x0025}));
  // Nine types would need 18 bytes, more than the 16-byte list the parser accepts, so encoding
  // yields nothing.
  m.unknown = std::vector<uint16_t>(9, 1);  // more than the value can hold
  EXPECT_TRUE(stun_encode(m).empty());
}

// Checks what each attribute contributes when it is read leniently, alongside the ones that are
// fully parsed.
TEST(StunMessage, ParsesAServerAnswer) {
  Raw r;
  r.attr(kStunMappedAddress, address(1, 40000, 0xCB0071FE))
      .attr(kStunSourceAddress, address(1, 3478, 0xCB007101))
      .attr(kStunChangedAddress, address(1, 3479, 0xCB007102))
      .attr(0x8001, {1, 2, 3})               // optional type: skipped
      .attr(kStunXorOnly, {9, 9, 9, 9})      // value never read
      .attr(kStunErrorCode, {0, 0});         // shorter than its head: class and number 0
  auto d = r.datagram();
  StunMessage m;
  ASSERT_TRUE(stun_parse(d.data(), d.size(), &m));
  EXPECT_EQ(m.type, 0x0101);
  EXPECT_EQ(m.id[0], 0xA0);
  EXPECT_EQ(*m.mapped, (StunAddress{40000, 0xCB0071FE}));
  EXPECT_EQ(*m.changed, (StunAddress{3479, 0xCB007102}));
  EXPECT_TRUE(m.xor_only);
  EXPECT_EQ(*m.error, StunErrorCode{});
}

// Checks the size limit of each attribute at the edge: 252 bytes of username pass but 256 fail,
// and 261 bytes of error code pass but 262 fail. Types below 0x8000 that are not recognised are
// rejected, with the number in decimal in the reason.
TEST(StunMessage, ValueRulesAcceptAndReject) {
  auto zeros = [](size_t n) { return std::vector<uint8_t>(n, 0); };
  struct Case {
    const char* name;
    Raw raw;
    const char* why;  // nullptr: accepted
  } cases[] = {
      {"ipv6 address", Raw().attr(kStunMappedAddress, address(2, 1, 1)), "ipv6 not supported"},
      {"bad family", Raw().attr(kStunChangedAddress, address(7, 1, 1)), "bad address family: 7"},
      {"address of 12 bytes", Raw().attr(kStunSourceAddress, zeros(12)), "hdrLen wrong for Address"},
      {"xor-mapped short", Raw().attr(kStunXorMappedAddress, zeros(4)), "hdrLen wrong for Address"},
      {"secondary address ok", Raw().attr(kStunSecondaryAddress, address(1, 5, 6)), nullptr},
      {"change-request of 8", Raw().attr(kStunChangeRequest, zeros(8)), "ChangeRequest"},
      {"username not whole words", Raw().attr(kStunUsername, zeros(5)), "Username"},
      {"username of 256", Raw().attr(kStunUsername, zeros(256)), "Username"},
      {"username of 252", Raw().attr(kStunUsername, zeros(252)), nullptr},
      {"password of 6", Raw().attr(kStunPassword, zeros(6)), "Password"},
      {"server name of 260", Raw().attr(kStunServerName, zeros(260)), "ServerName"},
      {"integrity of 16", Raw().attr(kStunMessageIntegrity, zeros(16)), "MessageIntegrity must be 20 bytes"},
      {"integrity of 20", Raw().attr(kStunMessageIntegrity, zeros(20)), nullptr},
      {"error code of 262", Raw().attr(kStunErrorCode, zeros(262)), "ErrorCode"},
      {"error code of 261", Raw().attr(kStunErrorCode, zeros(261)), nullptr},
      {"unknown list of 20", Raw().attr(kStunUnknownAttributes, zeros(20)), "UnknownAttributes"},
      {"unknown list of 6", Raw().attr(kStunUnknownAttributes, zeros(6)), "UnknownAttributes"},
      {"unknown list of 16", Raw().attr(kStunUnknownAttributes, zeros(16)), nullptr},
      {"unrecognised 0x0023", Raw().attr(0x0023, zeros(4)), "Unknown attribute: 35"},
      {"unrecognised 0x7FFF", Raw().attr(0x7FFF, {}), "Unknown attribute: 32767"},
      {"optional 0x8001", Raw().attr(0x8001, zeros(3)), nullptr},
      {"attribute past the end", Raw().attr(kStunMappedAddress, 12, address(1, 1, 1)),
       "claims attribute is larger than size of message (attribute type=1)"},
      {"three stray bytes", Raw().attr(kStunMappedAddress, address(1, 1, 1)).bytes({0, 1, 0}),
       "claims attribute is larger than size of message"},
  };
  for (const auto& c : cases) {
    auto d = c.raw.datagram();
    StunMessage m;
    std::string why;
    bool ok = stun_parse(d.data(), d.size(), &m, &why);
    if (!c.why) {
      EXPECT_TRUE(ok) << c.name << ": " << why;
      continue;
    }
    EXPECT_FALSE(ok) << c.name;
    // rfind at position 0 checks that the reason starts with the expected text.
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.name << ": " << why;
    // Only the header survives a rejection.
    EXPECT_EQ(m.id[0], 0xA0) << c.name;
    EXPECT_FALSE(m.mapped.has_value()) << c.name;
  }
}

TEST(StunMessage, RejectsBadFraming) {
  StunMessage m;
  std::string why;
  auto d = Raw().attr(kStunMappedAddress, address(1, 1, 1)).datagram();

  // Fewer than 20 bytes is not even a header, so nothing is filled in and the ID stays zero.
  EXPECT_FALSE(stun_parse(d.data(), 19, &m, &why));
  EXPECT_EQ(why, "Bad message");
  EXPECT_EQ(m.id[0], 0);  // no header, no ID

  // A rejected datagram with a whole header keeps its ID: the NAT test still counts it.
  EXPECT_FALSE(stun_parse(d.data(), d.size() - 1, &m, &why));
  EXPECT_EQ(why.rfind("Message header length doesn't match message size: ", 0), 0u);
  EXPECT_EQ(m.id[15], 0xAF);
  EXPECT_FALSE(m.mapped.has_value());

  // One byte more than the header claims is rejected as well.
  d.push_back(0);
  EXPECT_FALSE(stun_parse(d.data(), d.size(), &m, &why));

  // Header only: a valid, empty message.
  std::vector<uint8_t> empty = Raw().datagram();
  EXPECT_TRUE(stun_parse(empty.data(), empty.size(), &m, &why));
}

}  // namespace
}  // namespace wexa
