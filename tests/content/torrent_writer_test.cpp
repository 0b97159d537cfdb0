/*
 * Checks the torrent writer end to end: the piece-length and file-name rules, the exact bencoded
 * bytes written for one file and for a folder, and piece hashing with and without the pause flag.
 * It also checks the refusals for bad names, missing or shrunk files, 4 GiB files and file counts,
 * the folder scan, and rewriting the ad URL in place. Written torrents are read back through
 * TorrentMeta::load_file. Hashes are compared as raw 20-byte strings against SHA-1 of slices of
 * the same content.
 */
#include "content/torrent_writer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/digest.h"
#include "content/folder_scan.h"
#include "content/torrent_meta.h"
#include "content_fixture.h"
#include "platform/sysinfo.h"

namespace wexa {
namespace {

namespace fs = std::filesystem;
using test::bs;

// Fills n bytes from a 32-bit xorshift generator (shifts 13, 17, 5) whose state is offset by seed;
// each byte keeps the low 8 bits of the state. Equal arguments always give equal bytes, so content
// can be rebuilt for comparison.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Returns the raw 20-byte digest rather than hex, so it compares directly with the pieces string
// in the torrent text and with piece_hash().
std::string sha1_of(const std::string& s) {
  Sha1Digest d = sha1(s.data(), s.size());
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

class TorrentWriterTest : public test::ContentTest {
 protected:
  // Loads <dir>/<stem>.torrent as a task would.
  int load(TorrentMeta& m) { return m.load_file(); }
};

// Each case pins one input against its expected piece length, with the size streamed on failure.
// For example, 2097153 still gives 16384 while 104857600 gives 131072, and the largest uint32
// value gives 524288.
TEST(TorrentWriter, PieceLengthRule) {
  const struct {
    uint32_t size, piece;
  } cases[] = {
      {0, 16384},          {1000000, 16384},       {2097152, 16384},
      {2097153, 16384},    {104857600, 131072},    {1073741824, 524288},
      {4294967295u, 524288}, {16 * 1048576, 65536},
  };
  for (const auto& c : cases) EXPECT_EQ(piece_length_for(c.size), c.piece) << c.size;
}

// Extensions match without regard to case ("clip.RMVB", "song.Mp3"), only the last extension
// counts ("a.b.mov" passes, "clip.rmvb.!mv" fails), a bare name fails, and "clip." passes.
TEST(TorrentWriter, ExtensionFilter) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"clip.RMVB", true},  {"clip.mp4", true},      {"song.Mp3", true},  {"x.rm", true},
      {"a.b.mov", true},    {"clip.txt", false},     {"clip", false},     {"clip.rmvb.!mv", false},
      {"clip.mpeg4", false}, {"clip.", true},         {"clip.mp4x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(publishable_name(c.name), c.ok) << c.name;
}

TEST_F(TorrentWriterTest, SingleFileLayoutAndLoad) {
  const std::string content = "hello";
  test::write_text(dir / "a.mp3", content);
  // Torrents are written to stem + ".torrent", so this stem yields a.mp3.torrent beside the file,
  // which TorrentMeta("a.mp3", folder) then loads.
  const std::string stem = folder + "a.mp3";
  ASSERT_EQ(write_single_file_torrent(folder + "a.mp3", stem, "a.mp3", "http://127.0.0.1:6969", "http://ad/", false), 0);
  std::string t = test::read_text(stem + ".torrent");
  const std::string enc = code_page_name();
  // Five bytes fit in one 16384-byte piece, so the pieces string is exactly one 20-byte SHA-1.
  std::string head = "d8:encoding" + bs(enc) + "4:infod6:lengthi5e4:name5:a.mp312:piece lengthi16384e6:pieces20:";
  ASSERT_EQ(t.substr(0, head.size()), head);
  EXPECT_EQ(t.substr(head.size(), 20), sha1_of(content));
  std::string tail = t.substr(head.size() + 20);
  std::string tail_head = "e8:announce30:http://127.0.0.1:6969/announce5:adurl10:http://ad/13:creation date10:";
  ASSERT_EQ(tail.substr(0, tail_head.size()), tail_head);
  // What is left after the prefix is the 10 date characters plus the 'e' that closes the outer
  // dictionary.
  EXPECT_EQ(tail.size(), tail_head.size() + 10 + 1);
  EXPECT_EQ(tail.back(), 'e');

  TorrentMeta m("a.mp3", folder, &server);
  ASSERT_EQ(load(m), 0);
  EXPECT_EQ(m.total_length, 5);
  EXPECT_EQ(m.adurl, "http://ad/");
  EXPECT_GT(m.creation_date, 1700000000);
  // The span runs from the start of the info dictionary through the 20 hash bytes and the info
  // dictionary's closing 'e'.
  EXPECT_EQ(m.info_bytes(), t.substr(t.find("d6:length"), head.size() + 20 + 1 - t.find("d6:length")));
}

TEST_F(TorrentWriterTest, PiecesHashTheFileInOrder) {
  // Three and a bit pieces of 16 KiB; pausing does not change the result.
  const std::string content = pattern(3 * 16384 + 100, 1);
  test::write_text(dir / "v.avi", content);
  for (bool pause : {false, true}) {
    // The torrent's stem equals the file path, so the second pass overwrites v.avi.torrent, and
    // the load that follows sees that pass's output.
    ASSERT_EQ(write_single_file_torrent(folder + "v.avi", folder + "v.avi", "v.avi", "http://127.0.0.1", "", pause), 0);
    TorrentMeta m("v.avi", folder, &server);
    ASSERT_EQ(load(m), 0);
    ASSERT_EQ(m.piece_count, 4u);
    for (uint32_t i = 0; i < 4; ++i)
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.piece_hash(i)), 20),
                sha1_of(content.substr(size_t{i} * 16384, 16384)));
  }
}

// Without the pause, pieces are hashed on several threads: many more pieces than buffers in
// flight, pieces that straddle files and a short last one still land in order.
TEST_F(TorrentWriterTest, HashingWithAndWithoutThePauseAgrees) {
  // The sizes sum to 596527 bytes, so there are 37 pieces and the last holds 6703 bytes. Piece 6
  // (bytes 98304–114687) crosses from p0 into p1 at byte 100000, and p1's 7 extra bytes move every
  // later boundary.
  const std::string parts[] = {pattern(100000, 2), pattern(16384 * 30 + 7, 3), pattern(5000, 4)};
  std::vector<HashSource> sources;
  std::string all;
  const char* const names[] = {"p0", "p1", "p2"};
  for (size_t i = 0; i < 3; ++i) {
    const std::string name = names[i];
    test::write_text(dir / name, parts[i]);
    sources.push_back({folder + name, static_cast<uint32_t>(parts[i].size())});
    all += parts[i];
  }
  std::vector<uint8_t> with_pause, without;
  ASSERT_EQ(hash_pieces(sources, 16384, true, &with_pause), 0);
  ASSERT_EQ(hash_pieces(sources, 16384, false, &without), 0);
  EXPECT_EQ(without, with_pause);
  const size_t pieces = (all.size() + 16383) / 16384;
  ASSERT_EQ(without.size(), pieces * 20);
  for (size_t i = 0; i < pieces; ++i)
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(without.data() + i * 20), 20),
              sha1_of(all.substr(i * 16384, 16384)));
}

TEST_F(TorrentWriterTest, HashingFailsOnMissingOrShrunkFiles) {
  test::write_text(dir / "a", pattern(40000, 5));
  std::vector<uint8_t> h;
  // 40000 bytes give 3 pieces, so 60 bytes of hashes.
  EXPECT_EQ(hash_pieces({{folder + "a", 40000}}, 16384, false, &h), 0);
  EXPECT_EQ(h.size(), 60u);
  // The three bad lists are a declared size one byte past the real one, a missing second file, and
  // a missing first file; each must give -1.
  for (const std::vector<HashSource>& bad :
       {std::vector<HashSource>{{folder + "a", 40001}}, {{folder + "a", 40000}, {folder + "gone", 1}},
        {{folder + "gone", 1}, {folder + "a", 40000}}}) {
    h.clear();
    EXPECT_EQ(hash_pieces(bad, 16384, false, &h), -1);
  }
}

TEST_F(TorrentWriterTest, SingleFileRefusals) {
  test::write_text(dir / "notes.txt", "x");
  test::write_text(dir / "clip.rmvb.!mv", "x");
  EXPECT_EQ(write_single_file_torrent(folder + "notes.txt", folder + "n", "notes.txt", "http://h", "", false), -1);
  EXPECT_EQ(write_single_file_torrent(folder + "clip.rmvb.!mv", folder + "c", "clip.rmvb.!mv", "http://h", "", false), -1);
  EXPECT_EQ(write_single_file_torrent(folder + "missing.mp4", folder + "m", "missing.mp4", "http://h", "", false), -1);
  EXPECT_FALSE(fs::exists(dir / "n.torrent"));

  // 4 GiB (a sparse file): refused with a line on standard output, before any hashing.
  {
    // The stream is a temporary, so the byte is flushed and the file closed before resize_file
    // grows it to 2^32 bytes without writing data.
    std::ofstream(dir / "big.mp4").put('\0');
  }
  fs::resize_file(dir / "big.mp4", uint64_t{1} << 32);
  testing::internal::CaptureStdout();
  EXPECT_EQ(write_single_file_torrent(folder + "big.mp4", folder + "big", "big.mp4", "http://h", "", false), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("big.mp4"), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_FALSE(fs::exists(dir / "big.torrent"));

  // An empty file gives a torrent without pieces, which a task refuses.
  test::write_text(dir / "empty.mp4", "");
  ASSERT_EQ(write_single_file_torrent(folder + "empty.mp4", folder + "empty.mp4", "empty.mp4", "http://h", "", false), 0);
  // A zero-length file still writes a torrent, but its pieces string is empty and the info
  // dictionary closes right after it.
  EXPECT_NE(test::read_text(dir / "empty.mp4.torrent").find("6:pieces0:e"), std::string::npos);
  TorrentMeta m("empty.mp4", folder, &server);
  EXPECT_EQ(load(m), -1);
}

TEST_F(TorrentWriterTest, MultiFileLayoutAcrossFiles) {
  const std::string a = pattern(3, 2), b = pattern(20000, 3), c = pattern(16384, 4);
  test::write_text(dir / "show/b.mp4", a);
  test::write_text(dir / "show/sub/a.txt", b);
  test::write_text(dir / "show/sub/c.mov", c);
  test::write_text(dir / "show/.hidden", "x");
  test::write_text(dir / "show/.dotdir/x.mp4", "x");
  // A folder given to the single-file writer goes to the multi-file writer; the name is the
  // folder's.
  test::write_text(dir / "show.torrent", "stale");
  // The stale show.torrent must be overwritten. The name argument is unused because the torrent
  // takes the folder's name.
  ASSERT_EQ(write_single_file_torrent(folder + "show", folder + "show", "ignored", "http://127.0.0.1", "", false), 0);
  std::string t = test::read_text(dir / "show.torrent");
  // Entries are in path order, names starting with '.' are left out at any depth, and a.txt is
  // listed even though its extension would fail publishable_name. 3 + 20000 + 16384 = 36387 bytes
  // make 3 pieces, hence "pieces60:".
  std::string files = "5:filesld6:lengthi3e4:pathl5:b.mp4eed6:lengthi20000e4:pathl3:sub5:a.txteed6:lengthi16384e4:pathl3:sub5:c.moveee";
  EXPECT_NE(t.find("4:infod" + files + "4:name4:show12:piece lengthi16384e6:pieces60:"), std::string::npos);

  TorrentMeta m("show", folder, &server);
  ASSERT_EQ(load(m), 0);
  EXPECT_EQ(m.name, "show");
  EXPECT_EQ(m.total_length, 3 + 20000 + 16384);
  ASSERT_EQ(m.files.size(), 3u);
  // Loaded paths join the path list with '/' and start with one.
  EXPECT_EQ(m.files[1].path, "/sub/a.txt");
  std::string all = a + b + c;
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.piece_hash(i)), 20),
              sha1_of(all.substr(size_t{i} * 16384, 16384)));
}

TEST_F(TorrentWriterTest, MultiFileCountLimits) {
  fs::create_directories(dir / "none");
  // A folder with no files is refused; 100 files are refused, while 99 are accepted.
  EXPECT_EQ(write_multi_file_torrent(folder + "none", folder + "none", "", "http://h", "", false), -1);
  for (int i = 0; i < 100; ++i) test::write_text(dir / ("many/" + std::to_string(i) + ".mp3"), "x");
  EXPECT_EQ(write_multi_file_torrent(folder + "many", folder + "many", "", "http://h", "", false), -1);
  fs::remove(dir / "many/0.mp3");
  EXPECT_EQ(write_multi_file_torrent(folder + "many", folder + "many", "", "http://h", "", false), 0);
}

// Hidden names are passed over at any depth; a suffix is added to each path.
TEST_F(TorrentWriterTest, FolderScan) {
  test::write_text(dir / "m/b.mp4", "x");
  test::write_text(dir / "m/a.rmvb", "x");
  test::write_text(dir / "m/.secret.mp4", "x");
  test::write_text(dir / "m/d/e.mp3", "x");
  test::write_text(dir / "m/.git/f.mp3", "x");
  std::vector<std::string> out;
  // Results come out in name order with the folder prefix kept, and names starting with '.' are
  // skipped, both files and directories.
  ASSERT_EQ(scan_folder(folder + "m/", &out, ""), 0);
  const std::string m = folder + "m/";
  EXPECT_EQ(out, (std::vector<std::string>{m + "a.rmvb", m + "b.mp4", m + "d/e.mp3"}));
  out.clear();
  // A non-empty suffix is appended after '|'.
  ASSERT_EQ(scan_folder(folder + "m/d/", &out, "7"), 0);
  EXPECT_EQ(out, (std::vector<std::string>{m + "d/e.mp3|7"}));
  EXPECT_EQ(scan_folder(folder + "nowhere/", &out, ""), -1);
}

TEST_F(TorrentWriterTest, AdurlRewriteKeepsTaskHash) {
  // A torrent well past 90,000 bytes whose name contains the text the value is found by.
  std::vector<uint8_t> hashes(6000 * 20, 0x5A);
  // The name holds the same byte sequences that mark the adurl and pieces keys, and 6000 hashes
  // make 120000 bytes of pieces, so the rewrite must find the real adurl key rather than the first
  // match.
  const std::string name = "x5:adurl6:pieces.mp4";
  std::string t = torrent_text(name, 6000 * 16384, {}, 16384, hashes, "http://127.0.0.1/announce", "old", 1);
  test::write_text(dir / "k.torrent", t);
  TorrentMeta m("k", folder, &server);
  ASSERT_EQ(load(m), 0);
  const TaskHash before = m.task_hash();
  ASSERT_EQ(replace_adurl(m, "http://new.example/ad"), 0);
  EXPECT_EQ(m.adurl, "http://new.example/ad");
  std::string after = test::read_text(dir / "k.torrent");
  // "old" (3:old) becomes a 21-character URL (21:…): 18 more characters and one more length digit,
  // 19 bytes in all.
  EXPECT_EQ(after.size(), t.size() + 19);
  TorrentMeta m2("k", folder, &server);
  ASSERT_EQ(load(m2), 0);
  EXPECT_EQ(m2.adurl, "http://new.example/ad");
  EXPECT_EQ(m2.name, name);
  // The task hash is unchanged, so the rewrite leaves the info dictionary's bytes as they were.
  EXPECT_EQ(m2.task_hash(), before);

  test::write_text(dir / "no.torrent", "d4:infodee");
  TorrentMeta none("no", folder, &server);
  // A torrent without an adurl and a missing torrent both give 2, and the file is left byte for
  // byte as it was.
  EXPECT_EQ(replace_adurl(none, "x"), 2);
  EXPECT_EQ(test::read_text(dir / "no.torrent"), "d4:infodee");
  TorrentMeta missing("missing", folder, &server);
  EXPECT_EQ(replace_adurl(missing, "x"), 2);
}

}  // namespace
}  // namespace wexa
