#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <filesystem>
#include <thread>

#include "content/piece_store.h"
#include "content/resume_format.h"
#include "piece_test_util.h"

namespace wexa {
namespace {

using test::bytes;
using test::exists;
using test::make_torrent;
using test::pattern;
using test::piece_hashes;
using test::read_bytes;
using test::span_bytes;
using test::TempDir;
using test::write_bytes;

constexpr uint32_t kPiece = 32768;  // two blocks per piece

// A task's records: its torrent metadata and content store, over a private data folder and
// media folder.
struct Task {
  Task(const std::string& data_folder, const std::string& folder, const std::string& key,
       bool no_save = false)
      : meta(key, data_folder), store(meta, folder, no_save) {}
  TorrentMeta meta;
  PieceStore store;
};

class PieceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_folder = dir / "Data/";
    folder = dir / "media/";
    std::filesystem::create_directories(data_folder);
    std::filesystem::create_directories(folder);
  }

  // A single-file task "clip.mp4" of `content`, its torrent stored in the data folder.
  std::string single_torrent(const std::vector<uint8_t>& content, const std::string& key = "clip.mp4") {
    std::string t = make_torrent(key, {{"", static_cast<uint32_t>(content.size())}}, kPiece,
                                 piece_hashes(content, kPiece));
    write_bytes(data_folder + key + ".torrent", bytes(t));
    return t;
  }

  static TaskHash table_hash(const std::vector<uint8_t>& content) {
    std::string h = piece_hashes(content, kPiece);
    return sha1(h.data(), h.size());
  }

  // Delivers piece `p` of `content` block by block (each block `block` bytes, 16 KiB normally)
  // and returns the result of the last store.
  static PieceStore::Store deliver(PieceStore& s, uint32_t p, const std::vector<uint8_t>& content,
                                   bool corrupt = false) {
    Lock g(s.lock());
    PieceBuffer* b = s.open_buffer(p);
    if (!b) return PieceStore::Store::kIgnored;
    const uint32_t len = b->length();
    std::vector<uint8_t> piece(content.begin() + int64_t{p} * kPiece,
                               content.begin() + int64_t{p} * kPiece + len);
    if (corrupt) piece[len / 2] ^= 0xFF;
    PieceStore::Store last = PieceStore::Store::kIgnored;
    for (uint32_t off = 0; off < len; off += kBlockSize)
      last = s.store_block(p, off, piece.data() + off, std::min(kBlockSize, len - off));
    return last;
  }

  TempDir dir;
  std::string data_folder;
  std::string folder;
};

TEST_F(PieceStoreTest, AcceptsGoodPiecesRefusesBadOnesAndFinishes) {
  auto content = pattern(3 * kPiece + 1000);  // 4 pieces, the last 1000 bytes
  std::string torrent = single_torrent(content);
  Task t(data_folder, folder, "clip.mp4");
  ASSERT_EQ(t.meta.load_memory(reinterpret_cast<const uint8_t*>(torrent.data()), torrent.size()), 0);
  ASSERT_EQ(t.store.create_fetched_file(), 0);

  // A piece that fails its hash: nothing on disk, not busy, buffer gone.
  {
    Lock g(t.store.lock());
    ASSERT_NE(t.store.open_buffer(1), nullptr);
    EXPECT_TRUE(t.store.pick_blocks(1, 4, 0).last);
    EXPECT_TRUE(t.meta.is_busy(1));
  }
  EXPECT_EQ(deliver(t.store, 1, content, true), PieceStore::Store::kRejected);
  EXPECT_FALSE(t.meta.is_busy(1));
  EXPECT_FALSE(t.meta.has_piece(1));
  EXPECT_EQ(t.store.buffer_count(), 0u);
  EXPECT_FALSE(exists(folder + "clip.mp4.!mv"));
  EXPECT_FALSE(exists(data_folder + "clip.mp4.mem"));

  EXPECT_EQ(deliver(t.store, 1, content), PieceStore::Store::kAccepted);
  EXPECT_TRUE(t.meta.has_piece(1));
  EXPECT_EQ(t.meta.have_bytes, kPiece);
  EXPECT_EQ(t.store.cursor(), 0);  // piece 0 still missing
  EXPECT_EQ(read_bytes(data_folder + "clip.mp4.mem").size(), 16u + 1);
  // A block for a piece already held is ignored.
  EXPECT_EQ(deliver(t.store, 1, content), PieceStore::Store::kIgnored);

  EXPECT_EQ(deliver(t.store, 0, content), PieceStore::Store::kAccepted);
  EXPECT_EQ(t.store.cursor(), 2 * kPiece);  // first missing piece after 0 and 1
  EXPECT_EQ(deliver(t.store, 3, content), PieceStore::Store::kAccepted);
  EXPECT_EQ(t.store.cursor(), 2 * kPiece);
  EXPECT_FALSE(exists(folder + "clip.mp4"));
  EXPECT_EQ(deliver(t.store, 2, content), PieceStore::Store::kAccepted);
  EXPECT_TRUE(t.meta.is_complete());
  EXPECT_EQ(t.store.cursor(), 0);
  // Complete: the partial file took its final name and holds the content.
  EXPECT_FALSE(exists(folder + "clip.mp4.!mv"));
  EXPECT_EQ(read_bytes(folder + "clip.mp4"), content);
  std::vector<uint8_t> back(5000);
  EXPECT_EQ(t.store.read_range(3 * kPiece - 100, back.data(), 5000), 1100);
  EXPECT_EQ(0, std::memcmp(back.data(), content.data() + 3 * kPiece - 100, 1100));
}

TEST_F(PieceStoreTest, ResumesFromTheMemFileOnlyWhenItIsExact) {
  auto content = pattern(5 * kPiece, 4);  // 5 pieces, B = 1
  single_torrent(content);
  const TaskHash hash = table_hash(content);
  {
    Task t(data_folder, folder, "clip.mp4");
    ASSERT_EQ(t.store.start_fetch(hash), PieceStore::FetchStart::kFresh);
    std::string torrent = single_torrent(content);  // fresh start deleted the stale one
    ASSERT_EQ(t.meta.load_memory(reinterpret_cast<const uint8_t*>(torrent.data()), torrent.size()), 0);
    ASSERT_EQ(t.store.create_fetched_file(), 0);
    ASSERT_EQ(deliver(t.store, 0, content), PieceStore::Store::kAccepted);
    ASSERT_EQ(deliver(t.store, 2, content), PieceStore::Store::kAccepted);
  }
  const auto good = read_bytes(data_folder + "clip.mp4.mem");
  ASSERT_EQ(good.size(), 17u);
  auto lying = good;
  lying[9] = 0xFF;  // have bytes claim far more than the bitfield holds

  struct Case {
    const char* name;
    std::vector<uint8_t> mem;
    bool trusted;
  } cases[] = {
      {"good", good, true},
      {"lying have bytes", lying, true},
      {"short", {good.begin(), good.end() - 1}, false},
      {"long", [&] { auto v = good; v.push_back(0); return v; }(), false},
  };
  for (const auto& c : cases) {
    write_bytes(data_folder + "clip.mp4.mem", c.mem);
    Task t(data_folder, folder, "clip.mp4");
    ASSERT_EQ(t.store.start_fetch(hash), PieceStore::FetchStart::kResume) << c.name;
    EXPECT_EQ(t.meta.has_piece(0), c.trusted) << c.name;
    EXPECT_EQ(t.meta.has_piece(2), c.trusted) << c.name;
    EXPECT_FALSE(t.meta.has_piece(1)) << c.name;
    EXPECT_EQ(t.meta.have_bytes, c.trusted ? 2 * kPiece : 0) << c.name;
    EXPECT_EQ(exists(data_folder + "clip.mp4.mem"), c.trusted) << c.name;
    EXPECT_FALSE(t.meta.is_complete()) << c.name;
    if (c.trusted) {
      EXPECT_EQ(t.store.cursor(), kPiece);
      // Resumed pieces serve from the partial file.
      std::vector<uint8_t> back(kPiece);
      ASSERT_EQ(t.store.read_range(2 * kPiece, back.data(), kPiece), kPiece);
      EXPECT_EQ(0, std::memcmp(back.data(), content.data() + 2 * kPiece, kPiece));
      // And the rest can still be fetched and finished.
      for (uint32_t p : {1u, 3u, 4u}) EXPECT_EQ(deliver(t.store, p, content), PieceStore::Store::kAccepted);
      EXPECT_TRUE(t.meta.is_complete());
      EXPECT_EQ(read_bytes(folder + "clip.mp4"), content);
      std::filesystem::rename(folder + "clip.mp4", folder + "clip.mp4.!mv");  // for the next case
    }
  }
}

TEST_F(PieceStoreTest, FetchStartDecidesFromWhatIsOnDisk) {
  auto content = pattern(2 * kPiece + 10, 5);
  const TaskHash hash = table_hash(content);
  TaskHash other = hash;
  other[0] ^= 1;
  const std::string data = folder + "clip.mp4", torrent = data_folder + "clip.mp4.torrent",
                    mem = data_folder + "clip.mp4.mem";
  struct Case {
    const char* name;
    bool complete_file, partial_file, torrent_file, no_save;
    const TaskHash* hash;
    PieceStore::FetchStart want;
    bool torrent_kept, partial_kept, mem_kept = false;
  } cases[] = {
      {"complete, matching", true, false, true, false, &hash, PieceStore::FetchStart::kComplete, true, false},
      {"complete, no torrent", true, false, false, false, &hash, PieceStore::FetchStart::kFailed, false, false, true},
      {"complete, other hash", true, false, true, false, &other, PieceStore::FetchStart::kFailed, true, false},
      {"partial, matching", false, true, true, false, &hash, PieceStore::FetchStart::kResume, true, true},
      {"partial, other hash", false, true, true, false, &other, PieceStore::FetchStart::kFresh, false, false},
      {"partial, no torrent", false, true, false, false, &hash, PieceStore::FetchStart::kFresh, false, false},
      {"partial, no-save", false, true, true, true, &hash, PieceStore::FetchStart::kFailed, false, false},
      {"nothing, stale torrent", false, false, true, false, &hash, PieceStore::FetchStart::kFresh, false, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(data);
    std::filesystem::remove(data + ".!mv");
    std::filesystem::remove(torrent);
    write_bytes(mem, {1, 2, 3});
    if (c.complete_file) write_bytes(data, content);
    if (c.partial_file) write_bytes(data + ".!mv", {content.begin(), content.begin() + 100});
    if (c.torrent_file) single_torrent(content);

    Task t(data_folder, folder, "clip.mp4", c.no_save);
    EXPECT_EQ(t.store.start_fetch(*c.hash), c.want) << c.name;
    EXPECT_EQ(exists(torrent), c.torrent_kept) << c.name;
    EXPECT_EQ(exists(data + ".!mv"), c.partial_kept) << c.name;
    EXPECT_EQ(exists(mem), c.mem_kept) << c.name;  // a 3-byte file is never trusted
    EXPECT_EQ(exists(data), c.complete_file) << c.name;  // complete content is never deleted
    const bool usable = c.want == PieceStore::FetchStart::kComplete || c.want == PieceStore::FetchStart::kResume;
    EXPECT_EQ(t.meta.has_torrent(), usable) << c.name;  // a stranger's torrent is not kept
    EXPECT_EQ(t.store.file_count(), usable ? 1u : 0u) << c.name;
    if (c.want == PieceStore::FetchStart::kComplete) {
      EXPECT_TRUE(t.meta.is_complete());
      std::vector<uint8_t> back(content.size());
      EXPECT_EQ(t.store.read_range(0, back.data(), static_cast<uint32_t>(back.size())),
                static_cast<int64_t>(content.size()));
      EXPECT_EQ(back, content);
    }
  }
}

TEST_F(PieceStoreTest, SeedStartWritesOrRewritesTheTorrentAndMarksEverything) {
  auto content = pattern(3 * 16384 + 5, 13);  // 16 KiB pieces for content this small
  write_bytes(folder + "clip.mp4", content);
  const std::string torrent = data_folder + "clip.mp4.torrent";
  int asked = 0;
  auto unique = [&](const TaskHash&) { ++asked; return false; };
  {
    Task t(data_folder, folder, "clip.mp4");
    ASSERT_EQ(t.store.start_seed("http://127.0.0.1:1", "", unique, false), 0);
    EXPECT_TRUE(exists(torrent));
    EXPECT_EQ(t.meta.total_length, static_cast<int64_t>(content.size()));
    EXPECT_TRUE(t.meta.is_complete());
    EXPECT_EQ(asked, 1);
    std::vector<uint8_t> back(content.size());
    ASSERT_EQ(t.store.read_range(0, back.data(), static_cast<uint32_t>(back.size())),
              static_cast<int64_t>(content.size()));
    EXPECT_EQ(back, content);
  }
  // The content grew: the stored torrent no longer fits and is written again.
  content = pattern(5 * 16384, 14);
  write_bytes(folder + "clip.mp4", content);
  {
    Task t(data_folder, folder, "clip.mp4");
    ASSERT_EQ(t.store.start_seed("http://127.0.0.1:1", "", unique, false), 0);
    EXPECT_EQ(t.meta.total_length, 5 * 16384);
    EXPECT_EQ(t.meta.piece_count, 5u);
    EXPECT_TRUE(t.store.verify_piece(content.data() + 4 * 16384, 16384, 4));
  }
  // Another task has the hash: no files.
  Task t(data_folder, folder, "clip.mp4");
  EXPECT_EQ(t.store.start_seed("http://127.0.0.1:1", "", [](const TaskHash&) { return true; }, false), -2);
  EXPECT_EQ(t.store.file_count(), 0u);
  // No content and no torrent: nothing to seed.
  Task none(data_folder, folder, "gone.mp4");
  EXPECT_EQ(none.store.start_seed("http://127.0.0.1:1", "", unique, false), -1);
}

TEST_F(PieceStoreTest, NamesThatWouldLeaveTheFolderAreRefused) {
  auto content = pattern(100);
  for (const char* key : {"../evil.mp4", "a/b.mp4", "..", ""}) {
    Task t(data_folder, folder, key);
    std::string torrent = make_torrent("clip.mp4", {{"", 100}}, kPiece, piece_hashes(content, kPiece));
    ASSERT_EQ(t.meta.load_memory(reinterpret_cast<const uint8_t*>(torrent.data()), torrent.size()), 0);
    EXPECT_EQ(t.store.create_files(), -1) << key;
    EXPECT_EQ(t.store.create_fetched_file(), -1) << key;
    EXPECT_EQ(t.store.start_fetch(table_hash(content)), PieceStore::FetchStart::kFailed) << key;
    EXPECT_EQ(t.store.file_count(), 0u);
  }
  EXPECT_FALSE(exists(dir / "evil.mp4.!mv"));
}

// Files of 10, 5 and 20 bytes with 8-byte pieces... scaled up: 40000, 3, 60000 bytes with
// 32 KiB pieces, so pieces and blocks straddle file boundaries.
class MultiFileTest : public PieceStoreTest {
 protected:
  void SetUp() override {
    PieceStoreTest::SetUp();
    task = std::make_unique<Task>(data_folder, folder, "show");
    content = pattern(40000 + 3 + 60000, 6);
    std::string torrent = make_torrent("show", {{"a/one.mp4", 40000}, {"two.mp3", 3}, {"b/three.avi", 60000}},
                                       kPiece, piece_hashes(content, kPiece));
    write_bytes(data_folder + "show.torrent", bytes(torrent));
    ASSERT_EQ(task->store.open_local_torrent(), 0);
    ASSERT_EQ(task->store.create_files(), 0);
  }
  void publish() {
    Task& t = *task;
    write_bytes(folder + "show/a/one.mp4", {content.begin(), content.begin() + 40000});
    write_bytes(folder + "show/two.mp3", {content.begin() + 40000, content.begin() + 40003});
    std::filesystem::create_directories(folder + "show/b");
    write_bytes(folder + "show/b/three.avi", {content.begin() + 40003, content.end()});
    t.meta.mark_all_pieces();
  }

  std::vector<uint8_t> content;
  std::unique_ptr<Task> task;
};

TEST_F(MultiFileTest, RangesCrossFileBoundaries) {
  Task& t = *task;
  std::filesystem::create_directories(folder + "show/a");
  publish();
  ASSERT_EQ(t.store.file_count(), 3u);
  EXPECT_EQ(t.store.file_start(2), 40003);
  struct Case {
    int64_t offset;
    uint32_t count;
    int64_t want;
    bool one_file;  // also sendable as a span of one file
  } cases[] = {
      {40000 - 3, 10, 10, false},      // 3 bytes of file 1, all of file 2, 4 of file 3
      {0, 200000, 100003, false},      // clamped to the content
      {100002, 5, 1, false},           // the last byte
      {100003, 1, -1, false},          // past the content
      {40001, 2, 2, true},             // inside the 3-byte file
      {40003, 60000, 60000, true},     // all of the last file
      {39000, 1000, 1000, true},       // up to the end of the first
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> back(c.count);
    EXPECT_EQ(t.store.read_range(c.offset, back.data(), c.count), c.want) << c.offset;
    if (c.want > 0) {
      EXPECT_EQ(0, std::memcmp(back.data(), content.data() + c.offset, c.want)) << c.offset;
    }
    FileSpan s;
    ASSERT_EQ(t.store.span_range(c.offset, c.count, &s), c.one_file) << c.offset;
    if (c.one_file) {
      EXPECT_EQ(span_bytes(s), std::vector<uint8_t>(content.begin() + c.offset, content.begin() + c.offset + c.count))
          << c.offset;
    }
  }
}

TEST_F(MultiFileTest, StreamReadsStopAtPieceAndFileEnds) {
  Task& t = *task;
  std::filesystem::create_directories(folder + "show/a");
  publish();
  EXPECT_EQ(t.store.select_stream_file(3), 1);  // only files 0 to 2
  ASSERT_EQ(t.store.select_stream_file(2), 0);
  EXPECT_EQ(t.store.cursor(), 0);  // everything is present
  uint8_t buf[70000];
  // File 2 starts at content offset 40003, inside piece 1 (32768..65535).
  struct Case {
    int64_t file_offset;
    uint32_t count;
    int64_t want;
  } cases[] = {
      {0, 70000, 65536 - 40003},           // up to the end of piece 1
      {65536 - 40003, 70000, 32768},       // piece 2 whole
      {98304 - 40003, 70000, 100003 - 98304},  // the last piece ends with the file
      {60000 - 1, 10, 1},
      {60000, 10, 0},                      // at the end of the file
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.store.stream_read(c.file_offset, buf, c.count), c.want) << c.file_offset;
    if (c.want > 0) {
      EXPECT_EQ(0, std::memcmp(buf, content.data() + 40003 + c.file_offset, c.want)) << c.file_offset;
    }
  }
  ASSERT_EQ(t.store.select_stream_file(1), 0);
  EXPECT_EQ(t.store.stream_read(0, buf, 100), 3);  // the 3-byte file inside piece 1
  EXPECT_EQ(0, std::memcmp(buf, content.data() + 40000, 3));
}

TEST_F(MultiFileTest, FetchedPiecesLandInTheRightFiles) {
  Task& t = *task;
  // Piece 1 covers the end of file 1, the whole of file 2 and the start of file 3.
  EXPECT_EQ(deliver(t.store, 1, content), PieceStore::Store::kAccepted);
  auto one = read_bytes(folder + "show/a/one.mp4.!mv");
  ASSERT_EQ(one.size(), 40000u);
  EXPECT_EQ(0, std::memcmp(one.data() + kPiece, content.data() + kPiece, 40000 - kPiece));
  EXPECT_EQ(read_bytes(folder + "show/two.mp3.!mv"),
            std::vector<uint8_t>(content.begin() + 40000, content.begin() + 40003));
  for (uint32_t p : {0u, 2u, 3u}) EXPECT_EQ(deliver(t.store, p, content), PieceStore::Store::kAccepted);
  EXPECT_TRUE(t.meta.is_complete());
  EXPECT_EQ(read_bytes(folder + "show/b/three.avi"),
            std::vector<uint8_t>(content.begin() + 40003, content.end()));
  EXPECT_FALSE(exists(folder + "show/b/three.avi.!mv"));
}

TEST_F(PieceStoreTest, StreamReadServesOnlyBlocksThatArrived) {
  auto content = pattern(3 * kPiece, 7);
  std::string torrent = single_torrent(content);
  Task t(data_folder, folder, "clip.mp4");
  ASSERT_EQ(t.store.open_local_torrent(), 0);
  ASSERT_EQ(t.store.create_fetched_file(), 0);
  ASSERT_EQ(deliver(t.store, 0, content), PieceStore::Store::kAccepted);
  t.store.stream_start(kPiece + 100);
  EXPECT_EQ(t.store.cursor(), kPiece);

  std::vector<uint8_t> piece1(content.begin() + kPiece, content.begin() + 2 * kPiece);
  uint8_t buf[kPiece];
  {
    Lock g(t.store.lock());
    ASSERT_NE(t.store.open_buffer(1), nullptr);
    // The second block of piece 1 arrives whole; the first only in part (a short block).
    ASSERT_EQ(t.store.store_block(1, kBlockSize, piece1.data() + kBlockSize, kBlockSize), PieceStore::Store::kStored);
    ASSERT_EQ(t.store.store_block(1, 0, piece1.data(), 1000), PieceStore::Store::kStored);
  }
  EXPECT_EQ(t.store.stream_read(kPiece + 10, buf, 100), 0);  // short block: never served
  EXPECT_EQ(t.store.stream_read(kPiece + kBlockSize + 10, buf, kPiece), kBlockSize - 10);
  EXPECT_EQ(0, std::memcmp(buf, piece1.data() + kBlockSize + 10, kBlockSize - 10));
  EXPECT_EQ(t.store.stream_read(2 * kPiece, buf, 100), 0);  // piece 2: nothing yet
  EXPECT_EQ(t.store.stream_read(kPiece - 10, buf, 100), 10);  // piece 0 up to its end
  EXPECT_EQ(t.store.stream_read(3 * kPiece, buf, 100), 0);    // past the file
}

// Uploads and the gateway read while pieces arrive on another thread: every byte served is the
// content's byte, and reads never see a piece before it is on disk.
TEST_F(PieceStoreTest, ReadersSeeOnlyWholePiecesWhilePiecesArrive) {
  auto content = pattern(16 * kPiece, 12);
  std::string torrent = single_torrent(content);
  Task t(data_folder, folder, "clip.mp4");
  ASSERT_EQ(t.store.open_local_torrent(), 0);
  ASSERT_EQ(t.store.create_fetched_file(), 0);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, served{0};
  auto reader = [&](bool stream) {
    std::vector<uint8_t> buf(kPiece);
    for (uint32_t round = 0; !done && round < 200000; ++round) {
      uint32_t p = round % 16;
      int64_t at = int64_t{p} * kPiece + (round * 977) % kPiece;
      int64_t n = 0;
      if (stream) {
        n = t.store.stream_read(at, buf.data(), kPiece);
      } else if (t.meta.has_piece(p)) {
        // Within the piece: the next one may not be there yet.
        auto want = static_cast<uint32_t>(std::min<int64_t>(4096, int64_t{p + 1} * kPiece - at));
        n = t.store.read_range(at, buf.data(), want);
      }
      if (n < 0 || (n > 0 && std::memcmp(buf.data(), content.data() + at, n) != 0)) ++bad;
      if (n > 0) ++served;
    }
  };
  std::thread a(reader, false), b(reader, true);
  for (uint32_t p : {3u, 0u, 15u, 7u, 1u, 2u, 4u, 5u, 6u, 8u, 9u, 10u, 11u, 12u, 13u, 14u})
    ASSERT_EQ(deliver(t.store, p, content), PieceStore::Store::kAccepted);
  done = true;
  a.join();
  b.join();
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(t.meta.is_complete());
  EXPECT_EQ(read_bytes(folder + "clip.mp4"), content);
}

TEST_F(PieceStoreTest, NoSaveTaskKeepsItsHeadInMemoryAndNeverFinishes) {
  auto content = pattern(100000, 8);
  std::string torrent = single_torrent(content, "ns.rmvb");
  Task t(data_folder, folder, "ns.rmvb", true);
  ASSERT_EQ(t.meta.load_memory(reinterpret_cast<const uint8_t*>(torrent.data()), torrent.size()), 0);
  ASSERT_EQ(t.store.create_fetched_file(), 0);
  for (uint32_t p = 0; p < 4; ++p) ASSERT_EQ(deliver(t.store, p, content), PieceStore::Store::kAccepted);
  EXPECT_TRUE(t.meta.is_complete());
  EXPECT_FALSE(exists(folder + "ns.rmvb"));
  auto disk = read_bytes(folder + "ns.rmvb.!mv");
  ASSERT_EQ(disk.size(), 34465u);
  EXPECT_EQ(0, std::memcmp(disk.data(), content.data() + 65535, disk.size()));
  std::vector<uint8_t> back(100000);
  ASSERT_EQ(t.store.read_range(0, back.data(), 100000), 100000);
  EXPECT_EQ(back, content);
  uint8_t buf[100];
  EXPECT_EQ(t.store.stream_read(65500, buf, 100), 36);  // head and file part; piece 1 ends at 65536
  EXPECT_EQ(0, std::memcmp(buf, content.data() + 65500, 36));
  EXPECT_EQ(t.store.stream_read(65530, buf, 10), 6);
  EXPECT_EQ(0, std::memcmp(buf, content.data() + 65530, 6));
}

TEST_F(PieceStoreTest, ExpiredRequestsMakeThePieceWantedAgain) {
  auto content = pattern(3 * kPiece, 9);
  single_torrent(content);
  Task t(data_folder, folder, "clip.mp4");
  ASSERT_EQ(t.store.open_local_torrent(), 0);
  Lock g(t.store.lock());
  ASSERT_NE(t.store.open_buffer(2), nullptr);
  EXPECT_EQ(t.store.open_buffer(3), nullptr);  // no such piece
  BlockRun r = t.store.pick_blocks(2, 1, 1000);
  EXPECT_FALSE(r.last);
  EXPECT_FALSE(t.meta.is_busy(2));
  r = t.store.pick_blocks(2, 1, 1000);
  EXPECT_TRUE(r.last);
  EXPECT_TRUE(t.meta.is_busy(2));
  t.store.expire_requests(1000 + 32000);
  EXPECT_TRUE(t.meta.is_busy(2));
  t.store.expire_requests(1000 + 32001);
  EXPECT_FALSE(t.meta.is_busy(2));
  EXPECT_EQ(t.store.find_buffer(2)->state(0), PieceBuffer::State::kMissing);
}

TEST_F(PieceStoreTest, DeletingTaskFilesKeepsCompleteContent) {
  auto content = pattern(2 * kPiece, 10);
  std::string torrent = single_torrent(content);
  {
    Task t(data_folder, folder, "clip.mp4");
    ASSERT_EQ(t.store.open_local_torrent(), 0);
    ASSERT_EQ(t.store.create_fetched_file(), 0);
    ASSERT_EQ(deliver(t.store, 0, content), PieceStore::Store::kAccepted);
    write_bytes(folder + "clip.mp4", {1, 2, 3});
    ASSERT_TRUE(exists(data_folder + "clip.mp4.mem"));
    t.store.delete_task_files();
    EXPECT_FALSE(exists(data_folder + "clip.mp4.mem"));
    EXPECT_FALSE(exists(data_folder + "clip.mp4.torrent"));
  }
  // Windows takes a removed file's name away only once its last handle (the task's) is closed.
  EXPECT_FALSE(exists(folder + "clip.mp4.!mv"));
  EXPECT_TRUE(exists(folder + "clip.mp4"));
}

// Content between 2 and 4 GiB streams and seeds to its last byte, and its last piece can be
// fetched. The files are sparse; only the last piece has a real hash.
TEST_F(PieceStoreTest, ContentAboveTwoGiBToItsLastByte) {
  const uint64_t total = 0xC0000000ull + 12345;  // 3 GiB and a bit
  const uint32_t plen = 524288;
  const uint32_t count = static_cast<uint32_t>((total + plen - 1) / plen);
  const uint32_t last_len = static_cast<uint32_t>(total - uint64_t{count - 1} * plen);
  auto tail = pattern(last_len, 11);
  std::string hashes(size_t{count - 1} * 20, 'x');
  Sha1Digest d = sha1(tail.data(), tail.size());
  hashes.append(reinterpret_cast<const char*>(d.data()), 20);
  std::string torrent = make_torrent("big.mp4", {{"", static_cast<uint32_t>(total)}}, plen, hashes);
  write_bytes(data_folder + "big.mp4.torrent", bytes(torrent));

  // Fetching: the last piece lands at its offset past 2^31 in the partial file.
  {
    Task t(data_folder, folder, "big.mp4");
    ASSERT_EQ(t.store.open_local_torrent(), 0);
    ASSERT_EQ(t.meta.piece_count, count);
    ASSERT_EQ(t.store.create_fetched_file(), 0);
    Lock g(t.store.lock());
    ASSERT_NE(t.store.open_buffer(count - 1), nullptr);
    PieceStore::Store s = PieceStore::Store::kIgnored;
    for (uint32_t off = 0; off < last_len; off += kBlockSize)
      s = t.store.store_block(count - 1, off, tail.data() + off, std::min(kBlockSize, last_len - off));
    ASSERT_EQ(s, PieceStore::Store::kAccepted);
    EXPECT_EQ(t.meta.have_bytes, last_len);
    EXPECT_EQ(t.store.cursor(), 0);
    EXPECT_EQ(std::filesystem::file_size(folder + "big.mp4.!mv"), total);
    uint8_t b[64];
    EXPECT_EQ(t.store.stream_read(static_cast<int64_t>(total) - 64, b, 64), 64);
    EXPECT_EQ(0, std::memcmp(b, tail.data() + last_len - 64, 64));
  }
  // Seeding the complete file: reads at the very end.
  std::filesystem::rename(folder + "big.mp4.!mv", folder + "big.mp4");
  Task t(data_folder, folder, "big.mp4");
  ASSERT_EQ(t.store.open_local_torrent(), 0);
  ASSERT_EQ(t.store.create_files(), 0);
  t.meta.mark_all_pieces();
  uint8_t b[100];
  EXPECT_EQ(t.store.read_range(static_cast<int64_t>(total) - 10, b, 100), 10);
  EXPECT_EQ(0, std::memcmp(b, tail.data() + last_len - 10, 10));
  EXPECT_EQ(t.store.stream_read(static_cast<int64_t>(total) - 1, b, 100), 1);
  EXPECT_EQ(b[0], tail.back());
  t.store.stream_start(static_cast<int64_t>(total) - 1);
  EXPECT_EQ(t.store.cursor(), 0);  // all present
}

}  // namespace
}  // namespace wexa
