// Piece bitfields as they travel on the wire: bit i is 0x80 >> (i % 8) of byte i / 8, and the
// spare bits after the last piece are zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wexa {

inline uint32_t bitfield_bytes(uint32_t pieces) { return pieces / 8 + (pieces % 8 != 0); }

inline bool bit_is_set(const uint8_t* bits, uint32_t i) { return bits[i / 8] & (0x80u >> (i % 8)); }
inline void bit_set(uint8_t* bits, uint32_t i) { bits[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8)); }
inline void bit_clear(uint8_t* bits, uint32_t i) {
  bits[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
}

// Mask of the bits of the last byte that name pieces (0xFF when the count is a multiple of 8).
inline uint8_t bitfield_last_mask(uint32_t pieces) {
  return pieces % 8 ? static_cast<uint8_t>(0xFFu << (8 - pieces % 8)) : 0xFF;
}

// Number of bits set among the first `pieces` bits.
uint32_t bitfield_count(const uint8_t* bits, uint32_t pieces);

}  // namespace wexa
