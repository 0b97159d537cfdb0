#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "content/data_file.h"
#include "piece_test_util.h"

namespace wexa {
namespace {

using test::exists;
using test::pattern;
using test::read_bytes;
using test::span_bytes;
using test::TempDir;

TEST(DataFile, WritesPartialFileCreatingFoldersThenFinishes) {
  TempDir dir;
  const std::string path = dir / "a/b/clip.mp4";
  DataFile f(path, 40000);
  auto data = pattern(40000);
  EXPECT_EQ(f.write(16384, data.data() + 16384, 23616), 23616);
  EXPECT_TRUE(f.partial());
  EXPECT_TRUE(exists(path + ".!mv"));
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(f.write(0, data.data(), 16384), 16384);

  std::vector<uint8_t> back(40000);
  EXPECT_EQ(f.read(0, back.data(), 40000), 40000);
  EXPECT_EQ(back, data);

  EXPECT_EQ(f.finish(), 0);
  EXPECT_FALSE(f.partial());
  EXPECT_FALSE(exists(path + ".!mv"));
  EXPECT_EQ(read_bytes(path), data);
  // Complete files are opened per read, and still serve.
  std::fill(back.begin(), back.end(), 0);
  EXPECT_EQ(f.read(100, back.data(), 1000), 1000);
  EXPECT_EQ(0, std::memcmp(back.data(), data.data() + 100, 1000));
}

// A fetched file is created as the umask allows (and keeps that mode once finished), so a web
// server or a second user of the media folder can read it.
TEST(DataFile, CreatedAsTheUmaskAllows) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  for (const Case c : {Case{022, 0644}, Case{002, 0664}, Case{077, 0600}}) {
    TempDir dir;
    const std::string path = dir / "clip.mp4";
    const mode_t old = ::umask(c.umask);
    DataFile f(path, 10);
    auto data = pattern(10);
    EXPECT_EQ(f.write(0, data.data(), 10), 10);
    ::umask(old);
    struct stat st{};
    ASSERT_EQ(::stat((path + ".!mv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << std::oct << c.umask;
    EXPECT_EQ(f.finish(), 0);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << std::oct << c.umask;
  }
}

TEST(DataFile, ClampsAndRefuses) {
  TempDir dir;
  DataFile f(dir / "x.mp3", 10);
  auto data = pattern(20);
  EXPECT_EQ(f.write(11, data.data(), 1), DataFile::kRefused);  // offset past the length
  EXPECT_EQ(f.write(6, data.data(), 20), 4);                   // clamped to the length
  EXPECT_EQ(f.write(0, data.data(), 6), 6);
  uint8_t buf[20];
  EXPECT_EQ(f.read(8, buf, 20), 2);  // a read past the end is clamped to the file
  EXPECT_EQ(f.read(11, buf, 1), DataFile::kFailed);
  f.close();
  EXPECT_EQ(f.read(0, buf, 1), DataFile::kRefused);
  EXPECT_EQ(f.write(0, data.data(), 1), DataFile::kRefused);
}

TEST(DataFile, ReadOfMissingFileOrHoleFails) {
  TempDir dir;
  DataFile missing(dir / "none.mp4", 100);
  uint8_t buf[100];
  EXPECT_EQ(missing.read(0, buf, 10), DataFile::kFailed);

  DataFile f(dir / "short.mp4", 100);
  auto data = pattern(10);
  ASSERT_EQ(f.write(0, data.data(), 10), 10);
  // Bytes past what was ever written are not there: a short read is a failure.
  EXPECT_EQ(f.read(5, buf, 20), DataFile::kFailed);
}

TEST(DataFile, FinishReplacesAnOlderCompleteFile) {
  TempDir dir;
  const std::string path = dir / "v.wmv";
  test::write_bytes(path, pattern(5, 7));
  DataFile f(path, 5);
  auto data = pattern(5, 9);
  // The partial file wins over the complete one while it exists.
  ASSERT_EQ(f.write(0, data.data(), 5), 5);
  EXPECT_EQ(f.finish(), 0);
  EXPECT_EQ(read_bytes(path), data);
  EXPECT_FALSE(exists(path + ".!mv"));
}

TEST(DataFile, FinishWithoutHandleStillRenames) {
  TempDir dir;
  const std::string path = dir / "w.avi";
  test::write_bytes(path + ".!mv", pattern(8));
  DataFile f(path, 8);
  EXPECT_EQ(f.finish(), -1);
  EXPECT_TRUE(exists(path));
  EXPECT_FALSE(exists(path + ".!mv"));
}

TEST(DataFile, ResumesIntoAnExistingPartialFile) {
  TempDir dir;
  const std::string path = dir / "r.mp4";
  auto data = pattern(300);
  {
    DataFile f(path, 300);
    ASSERT_EQ(f.write(0, data.data(), 100), 100);
  }
  DataFile f(path, 300);
  ASSERT_EQ(f.write(100, data.data() + 100, 200), 200);
  uint8_t buf[300];
  ASSERT_EQ(f.read(0, buf, 300), 300);
  EXPECT_EQ(0, std::memcmp(buf, data.data(), 300));
}

// A file between 2 and 4 GiB: every offset past 2^31 must read and write. The file is sparse,
// so only the bytes near the end take disk space.
TEST(DataFile, SparseFileAboveTwoGiBToItsLastByte) {
  TempDir dir;
  const std::string path = dir / "big.mp4";
  const uint32_t len = 0xC0000123u;  // a little over 3 GiB
  DataFile f(path, len);
  auto tail = pattern(70000, 3);
  const uint64_t at = len - tail.size();
  ASSERT_EQ(f.write(at, tail.data(), static_cast<uint32_t>(tail.size())),
            static_cast<int64_t>(tail.size()));
  ASSERT_EQ(f.finish(), 0);
  EXPECT_EQ(std::filesystem::file_size(path), len);

  std::vector<uint8_t> back(tail.size() + 10);
  EXPECT_EQ(f.read(at, back.data(), static_cast<uint32_t>(back.size())),
            static_cast<int64_t>(tail.size()));
  EXPECT_EQ(0, std::memcmp(back.data(), tail.data(), tail.size()));
  uint8_t last = 0;
  EXPECT_EQ(f.read(len - 1, &last, 1), 1);
  EXPECT_EQ(last, tail.back());
  EXPECT_EQ(f.read(len, &last, 1), 0);
}

TEST(DataFile, SpansKeepReadingTheirFileAcrossFinishAndClose) {
  TempDir dir;
  const std::string path = dir / "clip.rmvb";
  auto data = pattern(40000);
  DataFile f(path, 40000);
  ASSERT_EQ(f.write(0, data.data(), 40000), 40000);
  FileSpan partial;
  ASSERT_TRUE(f.span(1000, 5000, &partial));
  EXPECT_EQ(f.finish(), 0);
  FileSpan complete;
  ASSERT_TRUE(f.span(39000, 5000, &complete));
  EXPECT_EQ(complete.length, 1000u) << "clamped like a read";
  FileSpan past;
  EXPECT_FALSE(f.span(40001, 1, &past));
  f.close();
  EXPECT_FALSE(f.span(0, 1, &past));
  EXPECT_EQ(span_bytes(partial), std::vector<uint8_t>(data.begin() + 1000, data.begin() + 6000));
  EXPECT_EQ(span_bytes(complete), std::vector<uint8_t>(data.begin() + 39000, data.end()));
}

TEST(DataFile, SpanKeepsACompleteFileOpenUntilReleased) {
  TempDir dir;
  const std::string path = dir / "clip.rmvb";
  auto older = pattern(100, 1), newer = pattern(100, 2);
  test::write_bytes(path, older);
  DataFile f(path, 100);
  FileSpan s;
  ASSERT_TRUE(f.span(0, 100, &s));
  // The file is replaced on disk: the handle kept for serving still reads the old one.
  test::write_bytes(dir / "next", newer);
  ASSERT_EQ(std::rename((dir / "next").c_str(), path.c_str()), 0);
  std::vector<uint8_t> back(100);
  ASSERT_EQ(f.read(0, back.data(), 100), 100);
  EXPECT_EQ(back, older);
  f.release();
  ASSERT_EQ(f.read(0, back.data(), 100), 100);
  EXPECT_EQ(back, newer) << "reopened per read once released";
  EXPECT_EQ(span_bytes(s), older);
}

TEST(HeadCachedFile, KeepsTheHeadInMemory) {
  TempDir dir;
  const std::string path = dir / "ns.rmvb";
  HeadCachedFile f(path, 100000);
  EXPECT_EQ(f.head_size(), 65535u);
  EXPECT_EQ(f.length(), 100000u);
  auto data = pattern(100000);
  // One write across the boundary, one inside the head, one inside the file part.
  ASSERT_EQ(f.write(60000, data.data() + 60000, 20000), 20000);
  ASSERT_EQ(f.write(0, data.data(), 60000), 60000);
  ASSERT_EQ(f.write(80000, data.data() + 80000, 30000), 20000);

  auto on_disk = read_bytes(path + ".!mv");
  ASSERT_EQ(on_disk.size(), 34465u);
  EXPECT_EQ(0, std::memcmp(on_disk.data(), data.data() + 65535, 34465));

  std::vector<uint8_t> back(100000);
  ASSERT_EQ(f.read(0, back.data(), 100000), 100000);
  EXPECT_EQ(back, data);
  ASSERT_EQ(f.read(65530, back.data(), 10), 10);
  EXPECT_EQ(0, std::memcmp(back.data(), data.data() + 65530, 10));

  // Only bytes wholly past the head can be sent from the file.
  FileSpan s;
  EXPECT_FALSE(f.span(65000, 100, &s));
  ASSERT_TRUE(f.span(70000, 100, &s));
  EXPECT_EQ(span_bytes(s), std::vector<uint8_t>(data.begin() + 70000, data.begin() + 70100));

  EXPECT_EQ(f.finish(), -1);  // never finished
  EXPECT_TRUE(exists(path + ".!mv"));
  EXPECT_FALSE(exists(path));
}

TEST(HeadCachedFile, SmallFileNeverTouchesTheDisk) {
  TempDir dir;
  const std::string path = dir / "small.mp3";
  HeadCachedFile f(path, 1000);
  auto data = pattern(1000);
  ASSERT_EQ(f.write(0, data.data(), 1000), 1000);
  std::vector<uint8_t> back(1000);
  ASSERT_EQ(f.read(0, back.data(), 1000), 1000);
  EXPECT_EQ(back, data);
  EXPECT_FALSE(exists(path + ".!mv"));
  f.close();
  EXPECT_EQ(f.read(0, back.data(), 1), DataFile::kRefused);
}

}  // namespace
}  // namespace wexa
