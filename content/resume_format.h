// The resume file "<data folder><key>.mem" of a task (little-endian, written whole):
//   0      8  total length of the task's content (64-bit)
//   8      B  have bitfield, B = ceil(piece count / 8)
//   8 + B  8  have bytes (64-bit), the summed lengths of the pieces in the bitfield
// A file is trusted only when it is exactly 16 + B bytes and names the same total length;
// the have bytes are then recomputed from the bitfield rather than taken from the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wexa {

// The piece layout of a task's content, as its torrent gives it.
struct PieceLayout {
  int64_t total_length = 0;
  int64_t piece_length = 0;
  uint32_t piece_count = 0;

  uint32_t bitfield_bytes() const { return (piece_count + 7) / 8; }
  // Bytes in piece i: the piece length, less for the last piece, 0 outside the content.
  int64_t piece_size(uint32_t i) const;
  // Content offset where piece i starts (64-bit).
  int64_t piece_start(uint32_t i) const { return int64_t{i} * piece_length; }
};

// Sum of the sizes of the pieces whose bits are set (bits past the piece count ignored).
int64_t bytes_in_bitfield(const uint8_t* bitfield, const PieceLayout& layout);

std::vector<uint8_t> encode_resume(int64_t total_length, const uint8_t* bitfield,
                                   uint32_t bitfield_bytes, int64_t have_bytes);

enum class ResumeDecode {
  kOk,
  kWrongSize,      // not exactly 16 + B bytes: cut short, or written for another layout
  kOtherContent,   // the stored total length differs: the torrent changed
};

// Checks a resume file's bytes against the layout. On kOk the bitfield (B bytes, spare bits
// cleared) and the recomputed have bytes are stored; otherwise nothing is written.
ResumeDecode decode_resume(const uint8_t* data, size_t n, const PieceLayout& layout,
                           uint8_t* bitfield, int64_t* have_bytes);

// One data file of a task as it is on disk: its length in the torrent, and how many of its
// first bytes exist (the size of its partial or complete file, 0 when there is neither).
struct FileExtent {
  int64_t length = 0;
  int64_t on_disk = 0;
};

// Clears the bits of the pieces whose bytes are not all on disk, the files laid end to end
// in torrent order (a resume file may outlive its data, or belong to another folder's task of
// the same name). Returns the bytes of the pieces cleared.
int64_t drop_pieces_not_on_disk(uint8_t* bitfield, const PieceLayout& layout, const std::vector<FileExtent>& files);

enum class ResumeLoad { kAbsent, kLoaded, kDiscarded };

// Reads the resume file into bitfield and have bytes (both left alone unless kLoaded). A file
// that is not trusted is deleted, so the task starts without pieces.
ResumeLoad load_resume_file(const std::string& path, const PieceLayout& layout, uint8_t* bitfield,
                            int64_t* have_bytes);

// Replaces the resume file atomically; false when it could not be written.
bool save_resume_file(const std::string& path, int64_t total_length, const uint8_t* bitfield,
                      uint32_t bitfield_bytes, int64_t have_bytes);

}  // namespace wexa
