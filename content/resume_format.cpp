/*
 * Encodes, decodes, reads and writes the resume file, and checks a resume bitfield against the
 * data files on disk. load_resume_file reads no more than the expected size. decode_resume then
 * accepts only the exact size and the same total length, and rebuilds have bytes from the
 * bitfield. Any untrusted file is deleted. drop_pieces_not_on_disk walks the pieces in order with
 * one forward-moving file cursor.
 */
#include "content/resume_format.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "content/file_ops.h"

namespace wexa {

namespace {

// Low 32 bits first, then high; the unsigned cast lets negative values round-trip through
// load_le64.
void store_le64(uint8_t* p, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  store_le32(p, static_cast<uint32_t>(u));
  store_le32(p + 4, static_cast<uint32_t>(u >> 32));
}

int64_t load_le64(const uint8_t* p) {
  return static_cast<int64_t>(uint64_t{load_le32(p)} | uint64_t{load_le32(p + 4)} << 32);
}

}  // namespace

int64_t PieceLayout::piece_size(uint32_t i) const {
  if (piece_length <= 0 || total_length <= 0 || i >= piece_count) return 0;
  // Covers a piece count larger than the content needs: total 10, length 4 gives last index
  // (10-1)/4 = 2, so piece 3 is 0.
  if (int64_t{i} > (total_length - 1) / piece_length) return 0;  // starts past the end
  int64_t start = int64_t{i} * piece_length;
  int64_t left = total_length - start;
  // Same example: piece 2 starts at 8, left is 2, so its size is 2.
  return left < piece_length ? left : piece_length;
}

int64_t bytes_in_bitfield(const uint8_t* bitfield, const PieceLayout& layout) {
  int64_t sum = 0;
  for (uint32_t i = 0; i < layout.piece_count; ++i)
    if (bitfield[i / 8] & (0x80 >> (i % 8))) sum += layout.piece_size(i);
  return sum;
}

int64_t drop_pieces_not_on_disk(uint8_t* bitfield, const PieceLayout& layout, const std::vector<FileExtent>& files) {
  int64_t dropped = 0;
  size_t f = 0;          // the file holding the piece's first byte
  int64_t f_start = 0;   // its content offset
  for (uint32_t i = 0; i < layout.piece_count; ++i) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    const int64_t size = layout.piece_size(i);
    if ((bitfield[i / 8] & mask) == 0 || size == 0) continue;
    const int64_t start = layout.piece_start(i);
    const int64_t end = start + size;
    while (f < files.size() && f_start + files[f].length <= start) f_start += files[f++].length;
    // Every file the piece touches must hold its part of the piece.
    bool present = f < files.size();
    int64_t at = f_start;
    // Since on_disk counts a file's first bytes, each overlapped file must hold everything from
    // its start up to the piece's end within it: file 0..100, piece 40..60 needs 60.
    for (size_t k = f; present && k < files.size() && at < end; at += files[k++].length) {
      const int64_t need = std::min(end, at + files[k].length) - at;
      present = files[k].on_disk >= need;
    }
    // at < end here means the file list ran out inside the piece.
    if (present && at < end) present = false;  // the files end before the piece does
    if (!present) {
      bitfield[i / 8] &= static_cast<uint8_t>(~mask);
      dropped += size;
    }
  }
  return dropped;
}

std::vector<uint8_t> encode_resume(int64_t total_length, const uint8_t* bitfield,
                                   uint32_t bitfield_bytes, int64_t have_bytes) {
  // 8 bytes of total length, the bitfield, then 8 bytes of have bytes.
  std::vector<uint8_t> out(16 + size_t{bitfield_bytes});
  store_le64(out.data(), total_length);
  if (bitfield_bytes > 0) std::memcpy(out.data() + 8, bitfield, bitfield_bytes);
  store_le64(out.data() + 8 + bitfield_bytes, have_bytes);
  return out;
}

ResumeDecode decode_resume(const uint8_t* data, size_t n, const PieceLayout& layout,
                           uint8_t* bitfield, int64_t* have_bytes) {
  const size_t b = layout.bitfield_bytes();
  if (n != 16 + b) return ResumeDecode::kWrongSize;
  if (load_le64(data) != layout.total_length) return ResumeDecode::kOtherContent;
  if (b > 0) {
    std::memcpy(bitfield, data + 8, b);
    // Clears spare bits: 10 pieces give b = 2 and mask 0xFF << 6 = 0xC0, keeping only pieces 8 and
    // 9.
    if (layout.piece_count % 8) bitfield[b - 1] &= static_cast<uint8_t>(0xFF << (8 - layout.piece_count % 8));
  }
  *have_bytes = bytes_in_bitfield(bitfield, layout);
  return ResumeDecode::kOk;
}

ResumeLoad load_resume_file(const std::string& path, const PieceLayout& layout, uint8_t* bitfield,
                            int64_t* have_bytes) {
  if (!files::can_open(path)) return ResumeLoad::kAbsent;
  // read_all refuses anything longer than a good file, so a long file is never trusted.
  const size_t want = 16 + size_t{layout.bitfield_bytes()};
  std::vector<uint8_t> bytes;
  bool read = files::read_all(path, want, bytes);
  if (read && decode_resume(bytes.data(), bytes.size(), layout, bitfield, have_bytes) ==
                  ResumeDecode::kOk)
    return ResumeLoad::kLoaded;
  // A failed read, wrong size or other total length all end here.
  files::remove(path);
  return ResumeLoad::kDiscarded;
}

bool save_resume_file(const std::string& path, int64_t total_length, const uint8_t* bitfield,
                      uint32_t bitfield_bytes, int64_t have_bytes) {
  std::vector<uint8_t> bytes = encode_resume(total_length, bitfield, bitfield_bytes, have_bytes);
  return files::replace_atomically(path, bytes.data(), bytes.size());
}

}  // namespace wexa
