/*
 * Encodes bytes as "%XX" unless the chosen set keeps them, and decodes "%XX" back into a caller's
 * buffer of bounded size.
 */
#include "common/percent_encoding.h"

#include "common/bytes.h"

namespace wexa {
namespace {

bool kept(unsigned char b, PercentKeep keep) {
  if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) return true;
  return keep == PercentKeep::kUnreserved && (b == '-' || b == '.' || b == '_' || b == '~');
}

}  // namespace

std::string percent_encode(std::string_view bytes, PercentKeep keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (kept(b, keep)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

size_t percent_decode(std::string_view text, char* out, size_t cap) {
  size_t n = 0;
  // Decoding ends once cap bytes are written; input beyond that point is not decoded, and the
  // returned count shows how much fit.
  for (size_t i = 0; i < text.size() && n < cap; ++i) {
    int hi = -1, lo = -1;
    // i + 2 < size requires both digits to be present: "%4" at the end stays literal, while "%41"
    // becomes 'A'.
    if (text[i] == '%' && i + 2 < text.size() && (hi = hex_value(text[i + 1])) >= 0 &&
        (lo = hex_value(text[i + 2])) >= 0) {
      out[n++] = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out[n++] = text[i];
    }
  }
  return n;
}

}  // namespace wexa
