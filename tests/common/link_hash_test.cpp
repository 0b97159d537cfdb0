/*
 * Tests for the link-hash text of task hashes, the gateway hosts and the percent encoding of link
 * names. The fixed vectors pin the scrambling key and algorithm, a seeded loop checks the round
 * trip on many random hashes, and the table cases fix how malformed text and partial escapes are
 * handled.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/bytes.h"
#include "common/gateway_hosts.h"
#include "common/link_hash.h"
#include "common/percent_encoding.h"

namespace wexa {
namespace {

// Fails the calling test through EXPECT_TRUE, rather than stopping it, when the hex does not
// decode.
TaskHash hash_from_hex(const char* hex) {
  TaskHash h{};
  EXPECT_TRUE(hex_decode(hex, h.data(), h.size()));
  return h;
}

TEST(LinkHash, KeyRotationsAreUsable) {
  // Every rotation count in the key must lie between 1 and 31.
  for (uint8_t r : kLinkKey.rotation) {
    EXPECT_GE(r, 1);
    EXPECT_LE(r, 31);
  }
}

// Vectors computed independently from the written algorithm with the key above; they pin
// the key too, since links already handed out must keep working.
TEST(LinkHash, KnownVectors) {
  struct Case {
    const char* task;
    const char* link;
  };
  const Case cases[] = {
      // byte 2 = 0x02: three rotation counts in turn
      {"000102030405060708090A0B0C0D0E0F10111213", "58C7902F6AFBB6073BC2B76E40DF8837CA5B16A7"},
      // byte 2 = 0xA3: all four counts
      {"DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", "29854B9A01A96675AD9E30C5E8D19A2CEBCC8471"},
  };
  for (const Case& c : cases) {
    const TaskHash task = hash_from_hex(c.task);
    EXPECT_EQ(link_hash_text(task), c.link);
    TaskHash back{};
    // Parsing the link text must give back the task hash it was made from.
    ASSERT_TRUE(parse_link_hash(c.link, &back));
    EXPECT_EQ(back, task);
  }
}

TEST(LinkHash, RoundTripOverManyHashes) {
  // A fixed seed makes the 20000 hashes the same on every run.
  std::mt19937 rng(12345);
  for (int n = 0; n < 20000; ++n) {
    TaskHash h;
    for (auto& b : h) b = static_cast<uint8_t>(rng());
    const std::string text = link_hash_text(h);
    ASSERT_EQ(text.size(), 40u);
    TaskHash back{};
    ASSERT_TRUE(parse_link_hash(text, &back));
    ASSERT_EQ(back, h) << text;
    // Scrambling and unscrambling are inverses directly, without going through the text.
    ASSERT_EQ(unscramble_link_hash(scramble_link_hash(h)), h);
  }
}

TEST(LinkHash, EitherCaseAccepted) {
  const TaskHash task = hash_from_hex("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  std::string lower = link_hash_text(task);
  // Lowercases the whole link before parsing it.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  TaskHash back{};
  ASSERT_TRUE(parse_link_hash(lower, &back));
  EXPECT_EQ(back, task);
}

TEST(LinkHash, BadTextRefused) {
  TaskHash out{};
  const char* bad[] = {
      "29854B9A01A96675AD9E30C5E8D19A2CEBCC847",    // 39 digits
      "29854B9A01A96675AD9E30C5E8D19A2CEBCC84710",  // 41 digits
      "",
      "29854B9A01A96675AD9E30C5E8D19A2CEBCC847G",   // not a digit
      "-9854B9A01A96675AD9E30C5E8D19A2CEBCC8471",
      "29854B9A01A96675AD9E 0C5E8D19A2CEBCC8471",
  };
  // Refused are a wrong length, an empty string, a non-hex character, a sign and a blank.
  for (const char* text : bad) EXPECT_FALSE(parse_link_hash(text, &out)) << text;
}

TEST(GatewayHosts, AllOnTheClientsOwnMachine) {
  EXPECT_EQ(kLocalPlayerUrl.substr(0, 17), "http://localhost:");
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(error_host(n).substr(0, 10), "localhost:") << n;
  // Indices outside 1 to 4 give an empty host.
  EXPECT_TRUE(error_host(0).empty());
  EXPECT_TRUE(error_host(5).empty());
}

// A link's name is one percent-encoded path segment: whatever bytes a file name holds, the
// link stays one URL and decodes back to the name.
TEST(GatewayLink, NameIsPercentEncodedAndDecodesBack) {
  const std::string h = "29854B9A01A96675AD9E30C5E8D19A2CEBCC8471";
  EXPECT_EQ(gateway_link("http", "127.0.0.1", "8032", 1000, h, "Tom & Jerry #2?.mp4"),
            "http://127.0.0.1:8032/1000/" + h + "/Tom%20%26%20Jerry%20%232%3F.mp4");
  // '/' and '%' are escaped too, so ".." cannot form a path step.
  EXPECT_EQ(gateway_link("http", "h", "1", 1, h, "a/../b%c.mp4"), "http://h:1/1/" + h + "/a%2F..%2Fb%25c.mp4");
  EXPECT_EQ(gateway_link("http", "h", "1", 1, h, "\xe7\x89\x87-_~.mkv"), "http://h:1/1/" + h + "/%E7%89%87-_~.mkv");

  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  const std::string encoded = percent_encode(every, PercentKeep::kUnreserved);
  // After encoding every byte value, only unreserved characters and '%' remain.
  EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
            std::string::npos);
  std::string back(every.size(), '\0');
  // percent_decode returns the decoded length, and back is cut to it.
  back.resize(percent_decode(encoded, back.data(), back.size()));
  EXPECT_EQ(back, every);
}

TEST(GatewayLink, DecodingTakesOnlyWholeEscapes) {
  struct Case {
    const char* text;
    std::string decoded;
  } cases[] = {
      {"a%20b", "a b"},          {"%2e%2E%2f", "../"},     {"%", "%"},
      {"a%2", "a%2"},            {"%zz%4g", "%zz%4g"},     {"%%41", "%A"},
      {"a%00b", std::string("a\0b", 3)}, {"%0d%0A", "\r\n"}, {"", ""},
  };
  for (const Case& c : cases) {
    char out[32];
    EXPECT_EQ(std::string(out, percent_decode(c.text, out, sizeof out)), c.decoded) << c.text;
  }
  char small[3];
  // Output stops at the buffer's capacity of 3, so only "ABC" is written.
  EXPECT_EQ(std::string(small, percent_decode("%41%42%43%44", small, sizeof small)), "ABC");
}

}  // namespace
}  // namespace wexa
