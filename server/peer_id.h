// The server's peer id: "WEXA", four zero digits, four check digits, eight hexadecimal
// digits. The check digits let the index server tell our ids from random bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/settings.h"

namespace wexa {

// Characters first..last (inclusive) of s as a hexadecimal number, most significant first.
// Only "0"-"9" and "A"-"F" count; any other character, an index past the end, or
// last < first gives 0.
uint32_t parse_hex(std::string_view s, size_t first, size_t last);

// The four check digits for characters 12 to 19 of id, as a 16-bit value.
uint16_t peer_id_check_value(const PeerId& id);

// Writes the check digits into characters 8 to 11 (upper-case hexadecimal).
void set_check_digits(PeerId* id);

// Forces characters 4 to 7 to "0000", as the configuration load does.
void clear_peer_id_digits(PeerId* id);

// A new id from the high-resolution counter, with its check digits.
PeerId generate_peer_id();

}  // namespace wexa
