/*
 * Tests the torrent-metadata record: loading torrent bytes from memory or from `<name>.torrent`
 * under the fixture's folder, the field walker it rests on, tracker URL resolution, piece marking
 * and the `.mem` resume file, and the rate meters. The local helpers build torrents as text, so
 * each test controls every byte the loader sees. Several tests load a valid torrent first and then
 * check that later calls either update it consistently or leave it exactly as it was.
 */
#include "content/torrent_meta.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/bytes.h"
#include "content/bencode_walk.h"
#include "content_fixture.h"

namespace wexa {
namespace {

using test::bi;
using test::bs;

// Hash bytes for n pieces: distinct, so a wrong offset shows.
std::string hashes(int n) {
  // 20 bytes per piece cycling through 23 letters, so no two pieces start alike: piece 1 starts at
  // i=20 ('A'+20) and piece 2 at i=40 (40%23=17, 'A'+17).
  std::string h;
  for (int i = 0; i < n * 20; ++i) h.push_back(static_cast<char>('A' + i % 23));
  return h;
}

// The hash count is set apart from the length, so a test can give a piece count that does not
// match `length / piece_length`.
std::string info_single(long long length, long long piece_length, int pieces,
                        const std::string& name = "clip.mp4") {
  return "d" + bs("length") + bi(length) + bs("name") + bs(name) + bs("piece length") +
         bi(piece_length) + bs("pieces") + bs(hashes(pieces)) + "e";
}

// `extra` goes in raw just before the closing 'e', so it can carry extra keys or invalid text.
std::string torrent(const std::string& info, const std::string& announce = "",
                    const std::string& extra = "") {
  std::string t = "d" + bs("encoding") + bs("UTF-8") + bs("info") + info;
  if (!announce.empty()) t += bs("announce") + bs(announce);
  return t + extra + "e";
}

class TorrentMetaTest : public test::ContentTest {
 protected:
  // The status is 0 when the torrent is accepted and -1 when it is refused, as the tests below
  // expect.
  int load(TorrentMeta& m, const std::string& t) {
    return m.load_memory(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  }
};

TEST_F(TorrentMetaTest, SingleFileFieldsAndInfoHash) {
  // 40000 bytes in 16384-byte pieces give 3 pieces (two full, the last 40000-32768=7232), so the
  // bitfield needs one byte.
  std::string info = info_single(40000, 16384, 3);
  std::string t = torrent(info, "http://127.0.0.1:6969/announce",
                          bs("adurl") + bs("http://ad/") + bs("creation date") + bs("1180000000"));
  TorrentMeta m("clip.mp4", folder, &server);
  ASSERT_EQ(load(m, t), 0);
  EXPECT_EQ(m.name, "clip.mp4");
  EXPECT_EQ(m.total_length, 40000);
  EXPECT_EQ(m.piece_length, 16384);
  EXPECT_EQ(m.piece_count, 3u);
  EXPECT_EQ(m.bitfield_size, 1u);
  EXPECT_EQ(m.adurl, "http://ad/");
  EXPECT_EQ(m.creation_date, 1180000000);
  EXPECT_TRUE(m.files.empty());
  // info_bytes is the exact slice of the info dictionary as it was given, and with a foreign
  // tracker the task hash is the SHA-1 of that slice.
  EXPECT_EQ(m.info_bytes(), info);
  EXPECT_EQ(0, std::memcmp(m.piece_hash(1), hashes(3).data() + 20, 20));
  EXPECT_EQ(m.piece_size(0), 16384u);
  EXPECT_EQ(m.piece_size(2), 40000u - 2 * 16384);
  EXPECT_EQ(m.piece_size(3), 0u);
  // A foreign tracker: the task is known by its info-hash.
  EXPECT_EQ(m.primary_ip_net, test::ip("127.0.0.1"));
  // The port is held in network byte order, so its two bytes are copied out and read big-endian.
  uint8_t port[2];
  std::memcpy(port, &m.primary_port_net, 2);
  EXPECT_EQ(load_be16(port), 6969);
  EXPECT_EQ(m.task_hash(), sha1(info.data(), info.size()));
  EXPECT_EQ(m.tracker_url(m.primary_ip_net, m.primary_port_net), "http://127.0.0.1:6969/announce");
}

TEST_F(TorrentMetaTest, OwnTrackerTaskHashIsPieceTableDigest) {
  TorrentMeta m("clip.mp4", "", &server);
  ASSERT_EQ(load(m, torrent(info_single(40000, 16384, 3), "http://tracker.wexa.localhost/announce")), 0);
  // The announce host is the fixture's own tracker name, which makes the task hash the SHA-1 of
  // the piece hashes rather than of the info dictionary.
  EXPECT_EQ(m.primary_ip_net, test::ip("127.0.0.9"));  // the index server, without a lookup
  std::string h = hashes(3);
  EXPECT_EQ(m.task_hash(), sha1(h.data(), h.size()));
  EXPECT_EQ(m.piece_table_digest(), m.task_hash());
}

TEST_F(TorrentMetaTest, MultiFileTotalsAndPaths) {
  // Two files, 3 and 5 bytes; the second carries an md5sum key the loader ignores. Path components
  // are joined with a leading '/'.
  std::string files = "l" "d" + bs("length") + bi(3) + bs("path") + "l" + bs("a") + bs("b") + "e" "e" +
                      "d" + bs("length") + bi(5) + bs("path") + "l" + bs("c") + "e" + bs("md5sum") +
                      bs("x") + "e" "e";
  std::string info = "d" + bs("files") + files + bs("name") + bs("folder") + bs("piece length") +
                     bi(16384) + bs("pieces") + bs(hashes(1)) + "e";
  TorrentMeta m("folder", "", &server);
  ASSERT_EQ(load(m, torrent(info)), 0);
  EXPECT_EQ(m.total_length, 8);
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[0].path, "/a/b");
  EXPECT_EQ(m.files[0].length, 3u);
  EXPECT_EQ(m.files[1].path, "/c");
  EXPECT_EQ(m.files[1].length, 5u);
  EXPECT_EQ(m.primary_ip_net, 0u);  // no announce: no primary tracker
}

// Torrents a task must refuse; each leaves a loaded record exactly as it was.
TEST_F(TorrentMetaTest, RefusalsLeaveRecordUnchanged) {
  // Builds one entry of a files list, with the length and path text given raw so that they can be
  // malformed.
  auto file = [](const std::string& len, const std::string& path) {
    return "d" + bs("length") + len + bs("path") + path + "e";
  };
  auto multi = [](const std::string& file_list) {
    return "d" + bs("files") + "l" + file_list + "e" + bs("name") + bs("f") + bs("piece length") +
           bi(16384) + bs("pieces") + bs(hashes(1)) + "e";
  };
  // 70 nested lists, deeper than the 64 levels the walker accepts (see WalkerEdgeCases).
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "l";
  for (int i = 0; i < 70; ++i) deep += "e";
  // Among the cases: "lengths differ" adds a second length key of 11 against the info's 10. "too
  // few/many pieces" gives 2 or 4 hashes where 40000/16384 needs 3. "single file of 4 GiB" has a
  // matching piece count (4 of 2^30) but is still refused for its length.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"trailing newline", torrent(info_single(10, 16384, 1)) + "\n"},
      {"empty", ""},
      {"not a dictionary", "l" + bs("x") + "e"},
      {"no info", "d" + bs("name") + bs("a.mp4") + bs("length") + bi(10) + bs("piece length") +
                      bi(16384) + bs("pieces") + bs(hashes(1)) + "e"},
      {"19-byte pieces", torrent("d" + bs("length") + bi(10) + bs("name") + bs("a") +
                                 bs("piece length") + bi(16384) + bs("pieces") + bs("0123456789012345678") + "e")},
      {"lengths differ", torrent(info_single(10, 16384, 1), "", bs("length") + bi(11))},
      {"piece length 0", torrent(info_single(10, 0, 1))},
      {"piece length negative", torrent(info_single(10, -16384, 1))},
      {"piece length over 31 bits", torrent(info_single(10, 1LL << 31, 1))},
      {"piece length over the buffer bound", torrent(info_single(10, kMaxPieceLength + 16384, 1))},
      {"too few pieces", torrent(info_single(40000, 16384, 2))},
      {"too many pieces", torrent(info_single(40000, 16384, 4))},
      {"zero length", torrent(info_single(0, 16384, 1))},
      {"negative length", torrent(info_single(-5, 16384, 1))},
      {"single file of 4 GiB", torrent(info_single(1LL << 32, 1 << 30, 4))},
      {"name empty", torrent(info_single(10, 16384, 1, ""))},
      {"name dot", torrent(info_single(10, 16384, 1, "."))},
      {"name dotdot", torrent(info_single(10, 16384, 1, ".."))},
      {"name with slash", torrent(info_single(10, 16384, 1, "a/b"))},
      {"name absolute", torrent(info_single(10, 16384, 1, "/etc"))},
      {"name with backslash", torrent(info_single(10, 16384, 1, "..\\x"))},
      {"name with NUL", torrent(info_single(10, 16384, 1, std::string("a\0b", 3)))},
      {"path dotdot", torrent(multi(file(bi(3), "l" + bs("..") + bs("x") + "e")))},
      {"path empty component", torrent(multi(file(bi(3), "l" + bs("") + "e")))},
      {"path with slash", torrent(multi(file(bi(3), "l" + bs("a/b") + "e")))},
      {"path list empty", torrent(multi(file(bi(3), "le")))},
      {"path missing", torrent(multi("d" + bs("length") + bi(3) + "e"))},
      {"path nested list", torrent(multi(file(bi(3), "l" "l" + bs("a") + "e" "e")))},
      {"file of 4 GiB", torrent(multi(file(bi(1LL << 32), "l" + bs("a") + "e")))},
      // The top-level length comes first, so the files add to it: 6 bytes, files of 3.
      {"length beside files", "d" + bs("length") + bi(3) + torrent(multi(file(bi(3), "l" + bs("a") + "e"))).substr(1)},
      {"file length negative", torrent(multi(file(bi(-1), "l" + bs("a") + "e")))},
      {"string length 2^63", "d" + std::string("9223372036854775808:x") + "e"},
      {"string length 2^63-1", "d" + std::string("9223372036854775807:x") + "e"},
      {"string length negative", "d-1:xe"},
      {"string past end", "d" + bs("info") + "5:abe"},
      {"integer overflow", torrent(info_single(10, 16384, 1), "", bs("x") + "i99999999999999999999e")},
      {"integer without end", "d1:xi12"},
      {"integer key", "di1e1:xe"},
      {"nesting 70 deep", torrent(info_single(10, 16384, 1), "", bs("x") + deep)},
      {"announce-list with integer", torrent(info_single(10, 16384, 1), "", bs("announce-list") + "l" + bi(1) + "e")},
      {"unterminated dictionary", "d" + bs("info") + "de" + bs("x") + bs("e")},
  };
  // A good torrent with piece 1 marked gives a state (hash, bitfield, have_bytes of 16384, one
  // tracker) that each refusal must leave untouched.
  TorrentMeta m("clip.mp4", folder, &server);
  std::string good = torrent(info_single(40000, 16384, 3), "http://127.0.0.1:6969/announce");
  ASSERT_EQ(load(m, good), 0);
  ASSERT_EQ(m.mark_piece(1), 0);
  const TaskHash hash = m.task_hash();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load(m, c.text), -1);
    EXPECT_EQ(m.task_hash(), hash);
    EXPECT_EQ(m.total_length, 40000);
    EXPECT_EQ(m.piece_count, 3u);
    EXPECT_EQ(m.name, "clip.mp4");
    EXPECT_EQ(m.info_bytes(), info_single(40000, 16384, 3));
    EXPECT_TRUE(m.has_piece(1));
    EXPECT_EQ(m.have_bytes, 16384);
    EXPECT_EQ(m.trackers.size(), 1u);
  }
}

TEST_F(TorrentMetaTest, WalkerEdgeCases) {
  // The third argument is passed as nullptr, and the same TorrentFields is reused for each walk
  // below.
  auto walk = [](const std::string& t, TorrentFields* f) {
    return walk_torrent(reinterpret_cast<const uint8_t*>(t.data()), t.size(), nullptr, f);
  };
  TorrentFields f;
  // The info value "de" starts after "d4:info" (7 bytes) and is 2 bytes long.
  ASSERT_EQ(walk("d4:infodee", &f), 0);
  EXPECT_TRUE(f.has_info);
  EXPECT_EQ(f.info_offset, 7u);
  EXPECT_EQ(f.info_length, 2u);

  // 41 hash bytes give 2 pieces: the walker rounds down. Refusing counts that are not a multiple
  // of 20 is left to the loader.
  ASSERT_EQ(walk("d6:pieces41:" + std::string(41, 'x') + "e", &f), 0);
  EXPECT_EQ(f.piece_count, 2u);

  // A creation date is taken only from a string of digits; the integer form leaves 0.
  ASSERT_EQ(walk("d13:creation datei1180000000ee", &f), 0);
  EXPECT_EQ(f.creation_date, 0);
  ASSERT_EQ(walk("d13:creation date10:1180000000e", &f), 0);
  EXPECT_EQ(f.creation_date, 1180000000);

  // "12x" still reads as 12, because the integer text is scanned only up to the 'e'.
  ASSERT_EQ(walk("d6:lengthi12xee", &f), 0);  // integer text up to the next 'e'
  EXPECT_EQ(f.total_length, 12);
  ASSERT_EQ(walk("d6:lengthi8e6:lengthi8ee", &f), 0);  // equal lengths agree

  // Known keys count inside unknown dictionaries and lists too.
  ASSERT_EQ(walk("d1:xd4:name1:aee", &f), 0);
  EXPECT_EQ(f.name, "a");
  ASSERT_EQ(walk("d1:xld4:name1:beee", &f), 0);
  EXPECT_EQ(f.name, "b");

  // 64 levels are fine, 65 are not.
  std::string l64, l65;
  // The outer dictionary plus 63 lists make 64 levels, which is accepted; wrapping them in one
  // more list makes 65, which is refused.
  for (int i = 0; i < 63; ++i) l64 += "l";
  for (int i = 0; i < 63; ++i) l64 += "e";
  EXPECT_EQ(walk("d1:x" + l64 + "e", &f), 0);
  l65 = "l" + l64 + "e";
  EXPECT_EQ(walk("d1:x" + l65 + "e", &f), -1);
}

TEST_F(TorrentMetaTest, TrackersResolveOrDropSilently) {
  std::string extra = bs("announce-list") + "l" "l" + bs("http://127.0.0.2/announce") +
                      bs("udp://127.0.0.3:80") + "e" "l" + bs("http://no.such.host/announce") + "e" "e";
  TorrentMeta m("clip.mp4", "", &server);
  ASSERT_EQ(load(m, torrent(info_single(10, 16384, 1), "http://unknown.invalid/announce", extra)), 0);
  // The trackers kept from announce-list leave primary_ip_net unset.
  EXPECT_EQ(m.primary_ip_net, 0u);  // announce did not resolve; the list never sets it
  ASSERT_EQ(m.trackers.size(), 2u);
  EXPECT_EQ(m.trackers.begin()->first, "http://127.0.0.2/announce");
  uint16_t p80 = 0;
  // Port 80 in network byte order, built from its big-endian bytes.
  uint8_t be[2] = {0, 80};
  std::memcpy(&p80, be, 2);
  EXPECT_EQ(m.tracker_url(test::ip("127.0.0.3"), p80), "udp://127.0.0.3:80");
  // An address and port that match no tracker give an empty URL.
  EXPECT_EQ(m.tracker_url(test::ip("127.0.0.4"), p80), "");
  // A redirect target is added; an existing URL keeps its entry.
  m.add_tracker({"http://127.0.0.2/announce", test::ip("127.0.0.5"), p80});
  EXPECT_EQ(m.trackers.at("http://127.0.0.2/announce").ip_net, test::ip("127.0.0.2"));
}

TEST_F(TorrentMetaTest, ResolverTable) {
  TrackerResolver r{"tracker.wexa.localhost", test::ip("10.1.2.3"), test::numeric_lookup};
  const struct {
    const char* url;
    int result;
    const char* addr;
    uint16_t port;
  } cases[] = {
      {"http://127.0.0.1:6969/announce", 0, "127.0.0.1", 6969},
      {"http://127.0.0.1/announce", 0, "127.0.0.1", 80},
      {"http://localhost", 0, "127.0.0.1", 80},
      {"udp://127.0.0.1:1337", 0, "127.0.0.1", 1337},
      {"http://TRACKER.wexa.localhost/announce", 0, "10.1.2.3", 80},
      {"http://tracker.wexa.localhost:8000/x", 0, "10.1.2.3", 8000},
      {"https://127.0.0.1/announce", -1, "", 0},
      {"http://127.0.0.1:/announce", -1, "", 0},
      {"http://127.0.0.1:70000/announce", -1, "", 0},
      {"http://127.0.0.1:0/", -1, "", 0},
      {"http://:80/", -1, "", 0},
      {"http://name.not.numeric/", -1, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    uint32_t a = 0;
    uint16_t p = 0;
    // On success the address and the network-order port are written through the pointers; on
    // failure they are not checked.
    ASSERT_EQ(resolve_tracker_url(c.url, r, &a, &p), c.result);
    if (c.result != 0) continue;
    uint8_t be[2];
    std::memcpy(be, &p, 2);
    EXPECT_EQ(a, test::ip(c.addr));
    EXPECT_EQ(load_be16(be), c.port);
  }
}

TEST_F(TorrentMetaTest, LoadFileSizeLimit) {
  // Pad with an unknown string key so the torrent is exactly the size wanted.
  auto padded = [](size_t size) {
    // The torrent without its closing 'e', followed by an unknown key whose string value is sized
    // to pad the file.
    std::string head = torrent(info_single(10, 16384, 1)).substr(0, torrent(info_single(10, 16384, 1)).size() - 1);
    head += "3:pad";
    size_t rest = size - head.size() - 1;  // for the closing 'e'
    // "N:" + N bytes == rest
    for (size_t n = rest; n > 0; --n) {
      std::string prefix = std::to_string(n) + ":";
      if (prefix.size() + n == rest) return head + prefix + std::string(n, 'x') + "e";
    }
    return std::string();
  };
  TorrentMeta m("clip.mp4", folder, &server);
  // 393215 bytes are accepted; one byte more (393216) is refused.
  test::write_text(dir / "clip.mp4.torrent", padded(393215));
  EXPECT_EQ(m.load_file(), 0);
  test::write_text(dir / "clip.mp4.torrent", padded(393216));
  TorrentMeta m2("clip.mp4", folder, &server);
  EXPECT_EQ(m2.load_file(), -1);
  // A refused torrent leaves no metadata loaded, but the file is still reported as existing. A
  // missing file reports neither.
  EXPECT_FALSE(m2.has_torrent());
  TorrentMeta m3("missing.mp4", folder, &server);
  EXPECT_EQ(m3.load_file(), -1);
  EXPECT_FALSE(m3.torrent_exists());
  EXPECT_TRUE(m2.torrent_exists());
}

TEST_F(TorrentMetaTest, ResumeFileOnlyWhenExact) {
  // Ten pieces, the last 100 bytes short: 16284 bytes.
  std::string t = torrent(info_single(10 * 16384 - 100, 16384, 10));
  test::write_text(dir / "clip.mp4.torrent", t);
  {
    TorrentMeta m("clip.mp4", folder, &server);
    ASSERT_EQ(m.load_file(), 0);
    EXPECT_EQ(m.mark_piece(0), 0);
    EXPECT_EQ(m.mark_piece(9), 0);
    EXPECT_EQ(m.mark_piece(9), 0);   // already set: nothing changes
    EXPECT_EQ(m.mark_piece(10), -1);
    // Piece 0 (16384 bytes) plus piece 9 (16284 bytes); marking piece 9 again adds nothing, and
    // piece 10 is out of range.
    EXPECT_EQ(m.have_bytes, 16384 + 16384 - 100);
    EXPECT_EQ(m.bytes_gained, m.have_bytes);
  }
  // The `.mem` layout: an 8-byte prefix, 2 bitfield bytes with the high bit first (piece 0 is 0x80
  // of byte 0, piece 9 is 0x40 of byte 1), and 8 have bytes.
  std::string mem = test::read_text(dir / "clip.mp4.mem");
  ASSERT_EQ(mem.size(), 8u + 2 + 8);
  EXPECT_EQ(static_cast<uint8_t>(mem[8]), 0x80);
  EXPECT_EQ(static_cast<uint8_t>(mem[9]), 0x40);
  // The stored have bytes are not trusted: they follow from the bitfield.
  mem[10] = 0x7F;
  test::write_text(dir / "clip.mp4.mem", mem);
  {
    TorrentMeta m("clip.mp4", folder, &server);
    ASSERT_EQ(m.load_file(), 0);
    EXPECT_TRUE(m.has_piece(0));
    EXPECT_TRUE(m.has_piece(9));
    EXPECT_FALSE(m.has_piece(1));
    EXPECT_EQ(m.have_bytes, 2 * 16384 - 100);
    EXPECT_EQ(m.bytes_gained, 0);
  }
  // A short file (bitfield without have bytes) or one for another length is deleted.
  for (const std::string& bad : {mem.substr(0, 10), std::string(8, '\1') + mem.substr(8)}) {
    test::write_text(dir / "clip.mp4.mem", bad);
    TorrentMeta m("clip.mp4", folder, &server);
    ASSERT_EQ(m.load_file(), 0);
    EXPECT_FALSE(m.has_piece(0));
    EXPECT_EQ(m.have_bytes, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "clip.mp4.mem"));
  }
}

TEST_F(TorrentMetaTest, MarkAllAndBusyBits) {
  TorrentMeta m("clip.mp4", folder, &server);
  ASSERT_EQ(load(m, torrent(info_single(10 * 16384, 16384, 10))), 0);
  EXPECT_FALSE(m.is_complete());
  // Marking a piece clears its busy bit.
  m.set_busy(3);
  EXPECT_TRUE(m.is_busy(3));
  m.mark_piece(3);
  EXPECT_FALSE(m.is_busy(3));
  std::string mem = test::read_text(dir / "clip.mp4.mem");
  m.mark_all_pieces();
  // Ten bits set: all of the first byte and the top two bits of the second (0xC0). The spare bits
  // stay clear, so piece 10 is not reported as held.
  EXPECT_EQ(m.have_copy(), (std::vector<uint8_t>{0xFF, 0xC0}));
  EXPECT_TRUE(m.is_complete());
  EXPECT_FALSE(m.has_piece(10));
  EXPECT_EQ(test::read_text(dir / "clip.mp4.mem"), mem);  // marking all writes no resume file
}

TEST(RateMeter, WindowAndRates) {
  RateMeter r;
  r.add(1000, 500);
  r.add(6000, 500);
  // The window is 10,000 ms, inclusive at its edge; samples that fall outside are dropped only
  // when the next sample is added.
  r.add(11000, 1000);  // the first sample is exactly 10,000 ms old: it stays
  EXPECT_EQ(r.samples(), 3u);
  EXPECT_EQ(r.sum(), 2000u);
  r.add(11001, 0);  // now it is older than the window
  EXPECT_EQ(r.sum(), 1500u);
  // 1500 bytes between 6000 and 12000: 250 bytes per second.
  EXPECT_EQ(r.rate(12000, 2), 250u);
  RateMeter one;
  EXPECT_EQ(one.rate(5000, 1), 0u);  // a window without width
  one.add(5000, 100);
  EXPECT_EQ(one.rate(5000, 2), 0u);
  RateMeter up;
  EXPECT_EQ(up.rate(0xFFFFFF00u, 2), 0u);  // a single sample is not enough for the upload rate
  up.add(0xFFFFFF00u, 1000);
  // 0xFFFFFF00 + 1000 wraps the 32-bit tick, yet the span is still read as 1000 ms, so 1000 bytes
  // give 1000 bytes per second.
  EXPECT_EQ(up.rate(0xFFFFFF00u + 1000, 2), 1000u);  // across the tick wrap
}

TEST_F(TorrentMetaTest, MetersAddToUploadTotals) {
  TorrentMeta m("clip.mp4", "", &server);
  // Each upload is added to every entry of upload_totals (100+50=150), while downloads go to
  // download_meter only.
  m.add_upload(100);
  m.add_upload(50);
  m.add_download(10);
  for (uint64_t t : m.upload_totals) EXPECT_EQ(t, 150u);
  EXPECT_EQ(m.download_meter.sum(), 10u);
}

}  // namespace
}  // namespace wexa
