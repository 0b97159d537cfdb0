/*
 * Checks the tracker answer parser and the helpers that act on its result. A table of raw HTTP
 * answers, each with its expected kind, peers, interval and failure or redirect text, runs through
 * parse_tracker_response in one piece and then through a TrackerResponseReader fed one byte at a
 * time, and both paths must agree. Further tests bound the answer size, follow redirects into the
 * torrent's tracker map while it holds fewer than kMaxTrackers entries, and filter the peers of an
 * answer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/netaddr.h"
#include "peers/tracker_client.h"
#include "peers/tracker_response.h"

namespace wexa {
namespace {

// Returns the address as parse_ipv4 writes it, which the compact helper treats as network order.
uint32_t ip(const char* s) {
  uint32_t a = 0;
  parse_ipv4(s, &a);
  return a;
}

// Six compact bytes: address then port, both in network order.
std::string compact(const char* addr, uint16_t port) {
  uint32_t a = ip(addr);
  std::string s(reinterpret_cast<const char*>(&a), 4);
  // The port goes high byte first; 6881 becomes the bytes 0x1A, 0xE1.
  s.push_back(static_cast<char>(port >> 8));
  s.push_back(static_cast<char>(port & 0xFF));
  return s;
}

// Wraps a body in a minimal 200 response head.
std::string ok(const std::string& body) { return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body; }

struct Case {
  const char* name;
  std::string text;
  TrackerReplyKind kind;
  std::vector<TrackerPeer> peers;
  // -1 is the interval a reply has when the answer gives none.
  int64_t interval = -1;
  std::string detail;  // failure text or redirect URL
};

std::vector<Case> cases() {
  const std::string two = compact("198.51.100.7", 6881) + compact("203.0.113.9", 51413);
  const TrackerPeer p1{ip("198.51.100.7"), 6881}, p2{ip("203.0.113.9"), 51413};
  std::string chunked_body = "d8:intervali60e5:peers6:" + compact("198.51.100.7", 6881) + "e";
  // The 31-byte body is split into a 5-byte chunk and a 0x1a = 26-byte chunk; the second carries a
  // ";ext=1" extension that must be skipped.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" + chunked_body.substr(0, 5) +
                        "\r\n1a;ext=1\r\n" + chunked_body.substr(5) + "\r\n0\r\n\r\n";
  // Cases worth noting: a 13-byte peers string drops its odd trailing byte; the key "peers6" does
  // not count as peers, and "min interval" does not count as interval; dictionary peers with a
  // host name, port 0 or a non-dictionary form are skipped; bare LF line ends are accepted;
  // Content-Length 11 is exactly "d5:peers0:e", so the garbage after it is ignored; and redirect
  // targets keep only scheme and authority, with header names matched in any case and values
  // trimmed.
  return {
      {"compact with interval", ok("d8:intervali1800e5:peers12:" + two + "e"), TrackerReplyKind::kAnswer, {p1, p2}, 1800, ""},
      {"compact without interval", ok("d5:peers12:" + two + "e"), TrackerReplyKind::kAnswer, {p1, p2}, -1, ""},
      {"compact remainder ignored", ok("d5:peers13:" + two + "Xe"), TrackerReplyKind::kAnswer, {p1, p2}, -1, ""},
      {"unsorted keys and extras", ok("d5:peers6:" + compact("198.51.100.7", 6881) +
                                      "8:completei3e6:peers60:12:min intervali30e8:intervali90ee"),
       TrackerReplyKind::kAnswer, {p1}, 90, ""},
      {"dictionary peers",
       ok("d8:intervali900e5:peersld2:ip12:198.51.100.77:peer id20:-XX0001-abcdefghijkl4:porti6881eed2:ip11:example."
          "com4:porti1eed2:ip8:10.0.0.54:porti0eeli1eed4:porti51413e2:ip11:203.0.113.9eee"),
       TrackerReplyKind::kAnswer, {p1, p2}, 900, ""},
      {"empty peer list", "HTTP/1.0 200 OK\n\nd5:peers0:e", TrackerReplyKind::kAnswer, {}, -1, ""},
      {"chunked", chunked, TrackerReplyKind::kAnswer, {p1}, 60, ""},
      {"content length cuts the body", "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\nd5:peers0:eGARBAGE",
       TrackerReplyKind::kAnswer, {}, -1, ""},
      {"failure reason", ok("d14:failure reason42:Requested download is not authorized here.e"),
       TrackerReplyKind::kFailure, {}, -1, "Requested download is not authorized here."},
      {"redirect", "HTTP/1.0 302 Found\r\nLocation: http://t2.example:6969/announce\r\n\r\n",
       TrackerReplyKind::kRedirect, {}, -1, "http://t2.example:6969"},
      {"redirect without path", "HTTP/1.1 307 Temporary\r\nlocation:  http://t3.example \r\nContent-Length: 0\r\n\r\n",
       TrackerReplyKind::kRedirect, {}, -1, "http://t3.example"},
      {"redirect without location", "HTTP/1.0 302 Found\r\n\r\n", TrackerReplyKind::kFailure, {}, -1,
       "redirect without a usable location"},
      {"relative redirect", "HTTP/1.0 302 Found\r\nLocation: /announce2\r\n\r\n", TrackerReplyKind::kFailure, {}, -1,
       "redirect without a usable location"},
      {"https redirect", "HTTP/1.0 301 Moved\r\nLocation: https://t.example/announce\r\n\r\n",
       TrackerReplyKind::kFailure, {}, -1, "redirect without a usable location"},
      // The status line decides, not a "200" or "302 " somewhere in the text.
      {"404 whose body says 200", "HTTP/1.0 404 Not Found\r\n\r\nd5:peers6:" + compact("198.51.100.7", 200) + "e",
       TrackerReplyKind::kFailure, {}, -1, "status 404"},
      {"compact bytes that read 302 ", ok("d5:peers6:302 " + std::string("\x1A\xE1", 2) + "e"),
       TrackerReplyKind::kAnswer, {{ip("51.48.50.32"), 6881}}, -1, ""},
      {"empty body", ok(""), TrackerReplyKind::kFailure, {}, -1, "empty body"},
      {"no header end", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n", TrackerReplyKind::kFailure, {}, -1,
       "no header end"},
      {"nothing", "", TrackerReplyKind::kFailure, {}, -1, "no answer"},
      {"truncated body", "HTTP/1.0 200 OK\r\nContent-Length: 40\r\n\r\nd5:peers0:e", TrackerReplyKind::kFailure, {}, -1,
       "truncated body"},
      {"truncated chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\nd5:peers0:e",
       TrackerReplyKind::kFailure, {}, -1, "truncated body"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nd5:peers0:e\r\n0\r\n\r\n",
       TrackerReplyKind::kFailure, {}, -1, "bad chunk size"},
      {"unknown encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx", TrackerReplyKind::kFailure, {}, -1,
       "unknown transfer encoding"},
      {"header without colon", "HTTP/1.0 200 OK\r\nbogus header\r\n\r\nd5:peers0:e", TrackerReplyKind::kFailure, {}, -1,
       "malformed header line"},
      {"folded header", "HTTP/1.0 200 OK\r\nX-A: 1\r\n  more\r\n\r\nd5:peers0:e", TrackerReplyKind::kFailure, {}, -1,
       "malformed header line"},
      {"two content lengths", "HTTP/1.0 200 OK\r\nContent-Length: 11\r\nContent-Length: 12\r\n\r\nd5:peers0:e",
       TrackerReplyKind::kFailure, {}, -1, "bad content length"},
      {"signed content length", "HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\nd5:peers0:e", TrackerReplyKind::kFailure,
       {}, -1, "bad content length"},
      {"short status", "HTTP/1.0 20 OK\r\n\r\nd5:peers0:e", TrackerReplyKind::kFailure, {}, -1, "malformed status line"},
      {"not http", "ICY 200 OK\r\n\r\nd5:peers0:e", TrackerReplyKind::kFailure, {}, -1, "malformed status line"},
      {"body not a dictionary", ok("l5:peers0:e"), TrackerReplyKind::kFailure, {}, -1, "malformed body"},
      {"string past the end", ok("d5:peers99:abc"), TrackerReplyKind::kFailure, {}, -1, "malformed body"},
      {"unterminated dictionary", ok("d5:peers0:"), TrackerReplyKind::kFailure, {}, -1, "malformed body"},
      {"deep nesting", ok("d1:x" + std::string(40, 'l') + std::string(40, 'e') + "e"), TrackerReplyKind::kFailure, {},
       -1, "malformed body"},
      {"huge integer", ok("d8:intervali12345678901234567890ee"), TrackerReplyKind::kFailure, {}, -1,
       "malformed body"},
  };
}

// Kind, peers and interval are compared for every case; the detail text is checked only for
// redirects and failures. The failure text is printed when the kind differs, to show why.
void expect_case(const Case& c, const TrackerReply& r, const char* how) {
  SCOPED_TRACE(std::string(c.name) + " (" + how + ")");
  EXPECT_EQ(r.kind, c.kind) << r.failure;
  EXPECT_EQ(r.peers, c.peers);
  EXPECT_EQ(r.interval, c.interval);
  if (c.kind == TrackerReplyKind::kRedirect) {
    EXPECT_EQ(r.redirect_url, c.detail);
  } else if (c.kind == TrackerReplyKind::kFailure) {
    EXPECT_EQ(r.failure, c.detail);
  }
}

TEST(TrackerResponse, Table) {
  for (const Case& c : cases()) {
    expect_case(c, parse_tracker_response(c.text), "whole");
    // The same answer arriving one byte at a time reads the same.
    TrackerResponseReader rd;
    // Feeding stops at kDone, so bytes past the end (such as the garbage after Content-Length) are
    // never fed.
    for (char ch : c.text) {
      auto b = static_cast<uint8_t>(ch);
      if (rd.feed(&b, 1) == TrackerResponseReader::State::kDone) break;
    }
    // finish() marks the end of the stream, so answers that end only when the connection closes,
    // or that never arrive at all ("nothing"), still settle on a reply.
    rd.finish();
    expect_case(c, rd.reply(), "bytewise");
  }
}

TEST(TrackerResponse, FailureReasonIsTheTrackersOwn) {
  TrackerReply r = parse_tracker_response(ok("d14:failure reason3:no!e"));
  // refused is set only when the tracker itself sent a failure reason, not for an HTTP error
  // status.
  EXPECT_TRUE(r.refused);
  EXPECT_FALSE(parse_tracker_response("HTTP/1.0 500 Oops\r\n\r\n").refused);
}

TEST(TrackerResponse, AnswersOfTheBufferSizeOrMoreAreRefused) {
  // A padded answer of exactly `total` bytes.
  auto answer = [](size_t total) {
    for (size_t n = 0;; ++n) {
      std::string a = "HTTP/1.0 200 OK\r\n\r\nd3:pad" + std::to_string(n) + ":" + std::string(n, 'p') + "5:peers0:e";
      if (a.size() >= total) return a;
    }
  };
  std::string fits = answer(kTrackerResponseMax - 1), over = answer(kTrackerResponseMax);
  ASSERT_EQ(fits.size(), kTrackerResponseMax - 1);
  ASSERT_EQ(over.size(), kTrackerResponseMax);
  // The bound is exclusive: kTrackerResponseMax - 1 bytes parse, kTrackerResponseMax bytes fail.
  EXPECT_EQ(parse_tracker_response(fits).kind, TrackerReplyKind::kAnswer);
  TrackerReply r = parse_tracker_response(over);
  EXPECT_EQ(r.kind, TrackerReplyKind::kFailure);
  EXPECT_EQ(r.failure, "answer too long");
  // An endless stream stops the reader at the bound.
  TrackerResponseReader rd;
  // Declaring a 999999-byte string keeps the reader asking for more until the size bound stops it.
  std::string head = "HTTP/1.0 200 OK\r\n\r\nd3:pad999999:";
  rd.feed(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  std::vector<uint8_t> junk(1000, 'x');
  int fed = 0;
  while (rd.feed(junk.data(), junk.size()) == TrackerResponseReader::State::kNeedMore) ++fed;
  // The reader must stop asking for more within five further 1000-byte feeds.
  EXPECT_LE(fed, 5);
  EXPECT_EQ(rd.reply().failure, "answer too long");
}

// Resolver stub: only nowhere.example fails, and every other host resolves to one fixed address.
bool lookup(const std::string& host, uint32_t* addr) {
  if (host == "nowhere.example") return false;
  *addr = ip("203.0.113.50");
  return true;
}

TEST(TrackerRedirect, FollowsNewTrackersOnlyWhileTheMapHasRoom) {
  TorrentMeta meta("k", "");
  meta.add_tracker({"http://t1.example", ip("203.0.113.1"), 0x5000});
  TrackerResolver res;
  res.lookup = lookup;
  // Following the redirect yields a peer for the resolved address, with the URL's port and the
  // tracker peer id, and records the URL in meta.trackers.
  auto p = follow_tracker_redirect(meta, "http://t2.example:6969", res);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->addr_net, ip("203.0.113.50"));
  EXPECT_EQ(p->port, 6969);
  EXPECT_EQ(std::memcmp(p->peer_id.data(), kTrackerPeerId, 20), 0);
  ASSERT_EQ(meta.trackers.count("http://t2.example:6969"), 1u);
  // port_net holds 6969 in network order.
  EXPECT_EQ(meta.trackers.at("http://t2.example:6969").port_net, 0x391B);
  // A tracker already known (a loop back to it, or one redirecting to itself) is not followed.
  EXPECT_EQ(follow_tracker_redirect(meta, "http://t2.example:6969", res), nullptr);
  EXPECT_EQ(follow_tracker_redirect(meta, "http://t1.example", res), nullptr);
  EXPECT_EQ(follow_tracker_redirect(meta, "http://nowhere.example", res), nullptr);
  EXPECT_EQ(follow_tracker_redirect(meta, "", res), nullptr);
  // Adds fresh hosts until the map is full; the next one is refused, and the size stays at
  // kMaxTrackers.
  for (int i = 0; meta.trackers.size() < kMaxTrackers; ++i)
    ASSERT_NE(follow_tracker_redirect(meta, "http://n" + std::to_string(i) + ".example", res), nullptr);
  EXPECT_EQ(follow_tracker_redirect(meta, "http://one-more.example", res), nullptr);
  EXPECT_EQ(meta.trackers.size(), kMaxTrackers);
}

TEST(TrackerAnswer, SkipsOurselvesKnownPeersAndRepeats) {
  TrackerReply r;
  r.kind = TrackerReplyKind::kAnswer;
  const uint32_t own = ip("198.51.100.1"), known = ip("198.51.100.2"), other = ip("198.51.100.3"),
                 lan = ip("192.168.1.4"), own_local = ip("192.168.1.9");
  // Behind a NAT we are listed at our public address; our local one may come too.
  r.peers = {{own, 8080}, {own_local, 8080}, {own, 8081}, {known, 1}, {other, 2}, {other, 3}, {lan, 4}};
  // The arguments are our local address, our public address, our port, and a test for addresses
  // already known.
  auto ps = tracker_answer_peers(r, own_local, own, 8080, [&](uint32_t a) { return a == known; });
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0]->addr_net, own);  // our address on another port is another peer
  EXPECT_EQ(ps[0]->port, 8081);
  EXPECT_EQ(ps[1]->addr_net, other);
  EXPECT_EQ(ps[1]->port, 2);
  EXPECT_EQ(ps[1]->kind, PeerKind::kBitTorrent);
  EXPECT_EQ(std::memcmp(ps[1]->peer_id.data(), kTrackerPeerId, 20), 0);
  EXPECT_EQ(ps[2]->kind, PeerKind::kNetwork);  // private addresses are peers of this network
  r.kind = TrackerReplyKind::kFailure;
  // A failure reply yields no peers, even with an empty known-address callback.
  EXPECT_TRUE(tracker_answer_peers(r, own, 0, 8080, {}).empty());
}

}  // namespace
}  // namespace wexa
