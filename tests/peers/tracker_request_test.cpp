/*
 * Tests that build the announce request: url_escape percent-encodes each byte that is not an ASCII
 * letter or digit, announce_request lays out the fixed GET line and headers from an
 * AnnounceParams, tracker_url_authority takes host and port from plain http URLs and yields an
 * empty string for anything else, and tracker_announce_params fills the params from the tracker
 * entry whose address and port match.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "content/torrent_meta.h"
#include "peers/tracker_client.h"
#include "peers/tracker_request.h"

namespace wexa {
namespace {

// Wraps url_escape so the tests can pass std::string, including strings with embedded zero bytes.
std::string esc(const std::string& s) { return url_escape(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(TrackerRequest, EscapesEveryByteThatIsNotALetterOrDigit) {
  EXPECT_EQ(esc("azAZ09"), "azAZ09");
  EXPECT_EQ(esc(std::string("\x00\x2F", 2)), "%00%2F");
  // Bytes that a URL would often leave alone are escaped too.
  EXPECT_EQ(esc("-._~ %+&="), "%2D%2E%5F%7E%20%25%2B%26%3D");
  EXPECT_EQ(esc("\x7F\x80\xFF\x0a"), "%7F%80%FF%0A");
  // Every byte value: 62 pass, 194 become three characters with upper-case hex.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string e = esc(all);
  // 26 lower-case letters, 26 upper-case letters and 10 digits make 62 bytes that pass unchanged;
  // the other 194 bytes take three characters each, so the result is 62 + 582 = 644 characters.
  EXPECT_EQ(e.size(), 62u + 194u * 3u);
  // With lower-case hex, byte 10 would give "%0a" long before the literal 'a' at byte 97; the
  // first a–f after the first '%' can only be that literal 'a' when every hex digit is upper-case.
  EXPECT_EQ(e.find_first_of("abcdef", e.find('%')), e.find('a'));  // no lower-case hex digits
}

TEST(TrackerRequest, AnnounceBytesAreExact) {
  AnnounceParams a;
  // Byte i becomes i*13, which is at most 247 for the 20 bytes, so no value wraps; bytes 4, 5 and
  // 6 come out as '4', 'A' and 'N', and byte 7 (91) is escaped as %5B.
  for (size_t i = 0; i < a.task_hash.size(); ++i) a.task_hash[i] = static_cast<uint8_t>(i * 13);
  a.task_hash[1] = 0x00;
  a.task_hash[2] = 0x2F;
  a.task_hash[3] = 'Q';
  std::memcpy(a.peer_id.data(), "WEXA1234-678_00C0FFE", 20);
  a.port = 8080;
  // This value does not fit in 32 bits, so the request must format left as a 64-bit number.
  a.left = 5000000000LL;
  a.host = "tracker.example:6969";
  const std::string want =
      "GET /announce?info_hash=%00%00%2FQ4AN%5Bhu%82%8F%9C%A9%B6%C3%D0%DD%EA%F7"
      "&peer_id=WEXA1234%2D678%5F00C0FFE&port=8080&uploaded=0&downloaded=0&left=5000000000"
      "&compact=1&no_peer_id=1&numwant=200&event=started HTTP/1.0\r\n"
      "User-Agent: Mozilla/4.0\r\nConnection: close\r\nHost: tracker.example:6969\r\n\r\n";
  EXPECT_EQ(announce_request(a), want);
}

TEST(TrackerRequest, HostComesFromTheUrlWithoutItsPath) {
  EXPECT_EQ(tracker_url_authority("http://t.example:6969/announce"), "t.example:6969");
  EXPECT_EQ(tracker_url_authority("http://t.example/x/announce?a=b"), "t.example");
  EXPECT_EQ(tracker_url_authority("http://10.0.0.1"), "10.0.0.1");
  // Rejected: non-http schemes, https, an empty host with or without a path or port, a space in
  // the host, and a CR/LF that could inject a header.
  for (const char* bad : {"udp://t.example:6969", "https://t.example/", "http://", "http:///announce",
                          "http://:80/", "http://t ex/", "http://t\r\nX: y/", "ftp://t/"})
    EXPECT_EQ(tracker_url_authority(bad), "") << bad;
}

TEST(TrackerRequest, AnnounceParamsNameTheTrackerOfThatAddressAndPort) {
  TorrentMeta meta("k", "");
  meta.add_tracker({"http://a.example:6969/announce", 0x0100007F, 0x391B});
  meta.add_tracker({"http://b.example/announce", 0x0200007F, 0x5000});
  TaskHash h{};
  h.fill(7);
  AnnounceParams a;
  // The address and port pair picks the first entry. Its URL path is dropped from host, and left
  // and port are copied as given.
  ASSERT_TRUE(tracker_announce_params(meta, h, tracker_peer_id(), 9000, 1234, 0x0100007F, 0x391B, &a));
  EXPECT_EQ(a.host, "a.example:6969");
  EXPECT_EQ(a.left, 1234);
  EXPECT_EQ(a.port, 9000);
  EXPECT_EQ(a.task_hash, h);
  // A negative left is clamped to 0.
  ASSERT_TRUE(tracker_announce_params(meta, h, tracker_peer_id(), 9000, -5, 0x0200007F, 0x5000, &a));
  EXPECT_EQ(a.host, "b.example");
  EXPECT_EQ(a.left, 0);
  // No entry matches this address, so no params are produced.
  EXPECT_FALSE(tracker_announce_params(meta, h, tracker_peer_id(), 9000, 0, 0x0300007F, 0x5000, &a));
}

}  // namespace
}  // namespace wexa
