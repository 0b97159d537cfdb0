// Percent-encoding of URL text, written and read in one place: the links the server's tools
// and the manager hand out, the tracker's announce request and the gateway's reading of a
// request's file name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wexa {

// Which bytes stay as they are; every other byte becomes "%XX" (upper-case hex digits).
enum class PercentKeep {
  kAlnum,       // letters and digits only: the tracker's binary hashes and ids
  kUnreserved,  // letters, digits and "-._~": one path segment (a file name in a link)
};
std::string percent_encode(std::string_view bytes, PercentKeep keep);

// Decodes "%XX" (hex digits of either case) into its byte; a '%' without two hex digits after
// it stays as it is. Writes at most `cap` bytes to out and answers how many it wrote. The
// result is a byte string: it may hold '/', "..", NUL or line breaks, so a caller must never
// use it as a path or copy it into a header.
size_t percent_decode(std::string_view text, char* out, size_t cap);

}  // namespace wexa
