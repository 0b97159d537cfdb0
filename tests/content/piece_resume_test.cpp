/*
 * Tests the resume record kept beside a fetch. encode_resume writes the total length, the piece
 * bitfield and a have-byte count. decode_resume and load_resume_file accept only a record of
 * exactly that size whose total matches the layout. drop_pieces_not_on_disk clears each piece
 * whose bytes the files do not hold. A successful decode recomputes have bytes from the bitfield
 * rather than trusting the stored count.
 */
#include <gtest/gtest.h>

#include "common/process_state.h"
#include "content/resume_format.h"
#include "piece_test_util.h"

namespace wexa {
namespace {

using test::exists;
using test::TempDir;

// 10 pieces of 1000 bytes, the last one 500: total 9500, B = 2.
const PieceLayout kLayout{9500, 1000, 10};

// The last piece is 9500 - 9 * 1000 = 500, and index 10 is past the end, so it sizes to 0. The big
// layout spans 8192 * 524288 = 2^32 bytes less one, so its last piece is 524287 bytes, which needs
// 64-bit arithmetic.
TEST(ResumeFile, LayoutSizesPieces) {
  EXPECT_EQ(kLayout.bitfield_bytes(), 2u);
  EXPECT_EQ(kLayout.piece_size(0), 1000);
  EXPECT_EQ(kLayout.piece_size(9), 500);
  EXPECT_EQ(kLayout.piece_size(10), 0);
  const PieceLayout big{0xFFFFFFFFll, 524288, 8192};
  EXPECT_EQ(big.piece_start(8191), 8191ll * 524288);
  EXPECT_EQ(big.piece_size(8191), 0xFFFFFFFFll - 8191ll * 524288);
}

TEST(ResumeFile, EncodesLittleEndian) {
  const uint8_t bits[2] = {0x81, 0x40};
  auto bytes = encode_resume(9500, bits, 2, 2500);
  // 9500 is 0x251C and 2500 is 0x09C4, each written as 8 little-endian bytes, with the 2 bitfield
  // bytes between them: 18 bytes in all for B = 2.
  const std::vector<uint8_t> want = {0x1C, 0x25, 0, 0, 0, 0, 0, 0, 0x81, 0x40,
                                     0xC4, 0x09, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes, want);
}

TEST(ResumeFile, DecodeTrustsOnlyExactFilesAndRecomputesHaveBytes) {
  const uint8_t bits[2] = {0x81, 0x7F};  // pieces 0, 7, 9 and six spare bits
  auto good = encode_resume(9500, bits, 2, 123456789);  // have bytes that lie
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ResumeDecode want;
  } cases[] = {
      {"good", good, ResumeDecode::kOk},
      {"short", {good.begin(), good.end() - 1}, ResumeDecode::kWrongSize},
      {"only length", {good.begin(), good.begin() + 8}, ResumeDecode::kWrongSize},
      {"empty", {}, ResumeDecode::kWrongSize},
      {"long", [&] { auto v = good; v.push_back(0); return v; }(), ResumeDecode::kWrongSize},
      {"other total", encode_resume(9501, bits, 2, 0), ResumeDecode::kOtherContent},
  };
  for (const auto& c : cases) {
    uint8_t out[2] = {0xEE, 0xEE};
    int64_t have = -7;
    EXPECT_EQ(decode_resume(c.bytes.data(), c.bytes.size(), kLayout, out, &have), c.want)
        << c.name;
    // Pieces 0, 7 and 9 give 1000 + 1000 + 500 bytes, whatever the record claimed; a rejected
    // record leaves both sentinels as they were.
    if (c.want == ResumeDecode::kOk) {
      EXPECT_EQ(out[0], 0x81);
      EXPECT_EQ(out[1], 0x40);  // spare bits cleared
      EXPECT_EQ(have, 1000 + 1000 + 500);
    } else {
      EXPECT_EQ(out[0], 0xEE) << c.name;
      EXPECT_EQ(have, -7) << c.name;
    }
  }
}

TEST(ResumeFile, SaveIsAtomicAndLoadDeletesUntrustedFiles) {
  TempDir dir;
  const std::string path = dir / "clip.mp4.mem";
  const uint8_t bits[2] = {0xFF, 0xC0};
  ASSERT_TRUE(save_resume_file(path, 9500, bits, 2, 9500));
  EXPECT_FALSE(exists(path + ".tmp"));
  EXPECT_EQ(test::read_bytes(path).size(), 18u);

  uint8_t out[2] = {};
  int64_t have = 0;
  EXPECT_EQ(load_resume_file(path, kLayout, out, &have), ResumeLoad::kLoaded);
  EXPECT_EQ(have, 9500);
  EXPECT_EQ(out[1], 0xC0);

  // A cut-short file would claim everything if its have bytes were trusted.
  auto bytes = encode_resume(9500, bits, 2, 9500);
  // One byte short of 8 + 2 + 8, so the file is deleted and the zeroed outputs stay untouched.
  bytes.resize(17);
  test::write_bytes(path, bytes);
  out[0] = out[1] = 0;
  have = 0;
  EXPECT_EQ(load_resume_file(path, kLayout, out, &have), ResumeLoad::kDiscarded);
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(have, 0);
  EXPECT_EQ(out[0], 0);

  EXPECT_EQ(load_resume_file(path, kLayout, out, &have), ResumeLoad::kAbsent);
  // A record for a total of 1 describes other content and is deleted like a damaged one.
  test::write_bytes(path, encode_resume(1, bits, 2, 0));
  EXPECT_EQ(load_resume_file(path, kLayout, out, &have), ResumeLoad::kDiscarded);
  EXPECT_FALSE(exists(path));
}

// kLayout's 10 pieces over files of 2500, 4000 and 3000 bytes; every piece claimed.
TEST(ResumeFile, OnlyPiecesWhoseBytesAreOnDiskStay) {
  struct Case {
    const char* name;
    std::vector<FileExtent> files;
    uint8_t want[2];
  } cases[] = {
      {"all there", {{2500, 2500}, {4000, 4000}, {3000, 3000}}, {0xFF, 0xC0}},
      {"nothing there", {{2500, 0}, {4000, 0}, {3000, 0}}, {0x00, 0x00}},
      // Piece 2 (2000..2999) needs the first file whole and 500 bytes of the second.
      {"first file short by one", {{2500, 2499}, {4000, 4000}, {3000, 3000}}, {0xDF, 0xC0}},
      {"second file holds 500", {{2500, 2500}, {4000, 500}, {3000, 3000}}, {0xE1, 0xC0}},
      {"last file missing", {{2500, 2500}, {4000, 4000}, {3000, 0}}, {0xFC, 0x00}},
      {"one file, cut mid-piece", {{9500, 4200}}, {0xF0, 0x00}},
      {"files end before the content", {{2500, 2500}}, {0xC0, 0x00}},
  };
  // In the "second file holds 500" case the second file covers 2500..6499, so pieces 3 to 6 are
  // dropped (0xFF becomes 0xE1), while piece 7 lies in the third file and stays.
  for (const auto& c : cases) {
    uint8_t bits[2] = {0xFF, 0xC0};
    const int64_t before = bytes_in_bitfield(bits, kLayout);
    const int64_t dropped = drop_pieces_not_on_disk(bits, kLayout, c.files);
    EXPECT_EQ(bits[0], c.want[0]) << c.name;
    EXPECT_EQ(bits[1], c.want[1]) << c.name;
    // The return value counts the bytes of dropped pieces, so it must equal the fall in
    // bytes_in_bitfield.
    EXPECT_EQ(dropped, before - bytes_in_bitfield(bits, kLayout)) << c.name;
  }
}

}  // namespace
}  // namespace wexa
