/*
 * Builds and checks the server's peer ids: parse_hex reads the eight digits at characters 12 to
 * 19, peer_id_check_value mixes them into 16 bits, and set_check_digits writes those as four hex
 * digits at 8 to 11, so it must run after those characters are final.
 */
#include "server/peer_id.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace wexa {

uint32_t parse_hex(std::string_view s, size_t first, size_t last) {
  if (last < first || last >= s.size()) return 0;
  uint32_t v = 0;
  for (size_t i = first; i <= last; ++i) {
    char c = s[i];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      return 0;
    // Each digit shifts in four bits; eight digits fill 32 exactly, and any more would push the
    // first out.
    v = v << 4 | d;
  }
  return v;
}

static uint32_t rotl(uint32_t v, int s) { return v << s | v >> (32 - s); }

uint16_t peer_id_check_value(const PeerId& id) {
  std::string_view text(reinterpret_cast<const char*>(id.data()), id.size());
  const uint32_t x = parse_hex(text, 12, 19);
  // Four single MD5 steps, one per round function; only a changes.
  const uint32_t b = 0xEFCDAB89, c = 0x98BADCFE, d = 0x10325476;
  uint32_t a = 0x67452301;
  a = b + rotl(a + ((b & c) | (~b & d)) + x + 0xD76AA478, 7);
  a = b + rotl(a + ((b & d) | (c & ~d)) + x + 0xF61E2562, 5);
  a = b + rotl(a + (b ^ c ^ d) + x + 0xFFFA3942, 4);
  a = b + rotl(a + (c ^ (b | ~d)) + x + 0xF4292244, 6);
  // Folds the high half into the low half before the cast keeps 16 bits.
  const uint32_t v = a ^ (a >> 16);
  return static_cast<uint16_t>(v);
}

void set_check_digits(PeerId* id) {
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04X", peer_id_check_value(*id));
  std::memcpy(id->data() + 8, digits, 4);
}

void clear_peer_id_digits(PeerId* id) { std::memcpy(id->data() + 4, "0000", 4); }

PeerId generate_peer_id() {
  const auto counter = static_cast<uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  char text[40];
  // Prints "WEXA", then "0000", then at least twelve counter digits; characters 8 to 11 are
  // overwritten next, leaving 12 to 19 as the checked part.
  std::snprintf(text, sizeof text, "WEXA%04d%012" PRIX64, 0, counter);
  PeerId id{};
  std::memcpy(id.data(), text, id.size());
  set_check_digits(&id);
  return id;
}

}  // namespace wexa
