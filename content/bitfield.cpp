/*
 * Counts the set bits of a wire bitfield and keeps a TorrentMeta's have and busy bitfields, with
 * each method under bitfield_lock. An empty bitfield makes the queries false and the changes do
 * nothing.
 */
#include "content/bitfield.h"

#include <bit>

#include "content/torrent_meta.h"

namespace wexa {

uint32_t bitfield_count(const uint8_t* bits, uint32_t pieces) {
  uint32_t n = 0;
  uint32_t whole = pieces / 8;
  for (uint32_t i = 0; i < whole; ++i) n += static_cast<uint32_t>(std::popcount(bits[i]));
  // Only the bits that name pieces are counted: for 10 pieces, byte 1 is masked with 0xC0.
  if (pieces % 8) n += static_cast<uint32_t>(std::popcount(static_cast<uint8_t>(bits[whole] & bitfield_last_mask(pieces))));
  return n;
}

bool TorrentMeta::has_piece(uint32_t i) {
  Lock g(bitfield_lock);
  return i < piece_count && !have.empty() && bit_is_set(have.data(), i);
}

int TorrentMeta::mark_piece(uint32_t i) {
  Lock g(bitfield_lock);
  if (i >= piece_count || have.empty()) return -1;
  // A piece already held returns 0 without adding its size again, so have_bytes counts each piece
  // once.
  if (bit_is_set(have.data(), i)) return 0;
  bit_set(have.data(), i);
  bit_clear(busy.data(), i);
  have_bytes += piece_size(i);
  bytes_gained += piece_size(i);
  save_resume();
  return 0;
}

void TorrentMeta::mark_all_pieces() {
  Lock g(bitfield_lock);
  if (have.empty()) return;
  std::fill(have.begin(), have.end(), 0xFF);
  // The spare bits stay zero, e.g. 0xC0 for 10 pieces.
  have.back() = bitfield_last_mask(piece_count);
  have_bytes = total_length;
}

bool TorrentMeta::is_complete() {
  Lock g(bitfield_lock);
  // A task whose total length is 0 never reports complete.
  return total_length != 0 && have_bytes == total_length;
}

bool TorrentMeta::is_busy(uint32_t i) {
  Lock g(bitfield_lock);
  return i < piece_count && !busy.empty() && bit_is_set(busy.data(), i);
}

void TorrentMeta::set_busy(uint32_t i) {
  Lock g(bitfield_lock);
  if (i < piece_count && !busy.empty()) bit_set(busy.data(), i);
}

void TorrentMeta::clear_busy(uint32_t i) {
  Lock g(bitfield_lock);
  if (i < piece_count && !busy.empty()) bit_clear(busy.data(), i);
}

std::vector<uint8_t> TorrentMeta::have_copy() {
  Lock g(bitfield_lock);
  return have;
}

}  // namespace wexa
