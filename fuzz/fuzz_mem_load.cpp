// The resume-file loader on arbitrary bytes: the first 12 bytes choose the piece layout
// (piece count, piece length), the rest is the ".mem" file. Half of the inputs take their
// total length from the file itself so that the trusted path is reached too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "content/resume_format.h"

using namespace wexa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  PieceLayout layout;
  layout.piece_count = load_le32(data) % 70000;  // a torrent holds at most 19,660 hashes
  layout.piece_length = static_cast<int32_t>(load_le32(data + 4));
  const bool own_total = data[8] & 1;
  data += 12;
  size -= 12;
  if (own_total && size >= 8) {
    layout.total_length =
        static_cast<int64_t>(uint64_t{load_le32(data)} | uint64_t{load_le32(data + 4)} << 32);
  } else {
    layout.total_length = layout.piece_length * int64_t{layout.piece_count};
  }

  std::vector<uint8_t> bits(layout.bitfield_bytes(), 0);
  int64_t have = 0;
  if (decode_resume(data, size, layout, bits.data(), &have) == ResumeDecode::kOk) {
    // What was accepted must be consistent: spare bits clear, have bytes within the content.
    if (layout.piece_count % 8 && (bits.back() & (0xFF >> (layout.piece_count % 8)))) __builtin_trap();
    if (have < 0 || (layout.total_length >= 0 && have > layout.total_length && layout.piece_length > 0))
      __builtin_trap();
    auto again = encode_resume(layout.total_length, bits.data(), layout.bitfield_bytes(), have);
    if (again.size() != size) __builtin_trap();
  }
  return 0;
}
