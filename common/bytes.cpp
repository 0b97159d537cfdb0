/*
 * Converts bytes to and from hexadecimal text and bounds C strings in fixed fields, reading no
 * more than the sizes given.
 */
#include "common/bytes.h"

#include <cstring>

namespace wexa {

std::string hex_upper(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 15];
  }
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool hex_decode(std::string_view text, uint8_t* out, size_t n) {
  // Only the first 2*n characters are read; longer text is accepted and the rest ignored.
  if (text.size() < 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For example, "3f" gives hi 3 and lo 15, so the byte 0x3F.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string_view bounded_cstr(const uint8_t* p, size_t n) {
  // With n zero no search runs, and the view is empty.
  const void* nul = n ? std::memchr(p, 0, n) : nullptr;
  size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : n;
  return {reinterpret_cast<const char*>(p), len};
}

}  // namespace wexa
