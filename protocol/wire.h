// Framing and field access shared by every control message: the 8-byte header (length and
// command code, both big-endian), bounded readers over received bytes and a writer that
// builds a message in one buffer. Failures are WireError values, never exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest.h"

namespace wexa::control {

inline constexpr size_t kHeaderSize = 8;
// The server reads one request with a single read of at most this many bytes.
inline constexpr size_t kMaxRequestSize = 1024;

enum class WireError {
  kOk = 0,
  kTruncated,       // fewer bytes than the fixed fields need
  kTooLong,         // more than the message or its buffer may hold
  kUnknownCommand,  // a code the server does not handle (outside 1025..1048, or 1047)
  kBadField,        // a field's content is not valid (hex digits, '|' fields, NUL in a string)
  kBadLength,       // a reply whose length word disagrees with what it must hold
  kWrongCode,       // a reply whose code is not the one the request expects
};

const char* wire_error_text(WireError e);

template <class T>
struct Result {
  WireError error = WireError::kOk;
  T value{};
  bool ok() const { return error == WireError::kOk; }
};

struct Header {
  uint32_t length = 0;  // total message length, header included
  uint32_t code = 0;
};

// The header at the start of a message; false when fewer than 8 bytes are there.
bool read_header(std::span<const uint8_t> msg, Header* h);

// Reads fields front to back without ever passing the end of the bytes it was given.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes, size_t pos = 0) : b_(bytes), pos_(pos) {}

  size_t remaining() const { return pos_ < b_.size() ? b_.size() - pos_ : 0; }
  size_t position() const { return pos_; }

  bool u8(uint8_t* v);
  bool be16(uint16_t* v);
  bool be32(uint32_t* v);
  bool le16(uint16_t* v);
  // n raw bytes; false (and nothing consumed) when fewer remain.
  bool bytes(uint8_t* out, size_t n);
  bool skip(size_t n);
  // 40 hexadecimal digits of either case as 20 bytes. kTruncated when fewer than 40 bytes
  // remain, kBadField on another character (40 bytes are consumed either way).
  WireError hex_hash(TaskHash* out);
  // A NUL-terminated string: the bytes up to the NUL (which is consumed), or every remaining
  // byte when there is no NUL. An exhausted reader gives "".
  std::string cstr();

 private:
  std::span<const uint8_t> b_;
  size_t pos_;
};

// Builds one message: the header first (length patched by finish()), then the fields.
class Writer {
 public:
  explicit Writer(uint32_t code);

  Writer& u8(uint8_t v);
  Writer& be16(uint16_t v);
  Writer& be32(uint32_t v);
  Writer& le16(uint16_t v);
  Writer& bytes(const uint8_t* p, size_t n);
  Writer& zeros(size_t n);
  // The string and its terminating zero.
  Writer& cstr(std::string_view s);
  // 20 bytes as 40 upper-case hexadecimal digits, no terminator.
  Writer& hex_hash(const TaskHash& h);

  size_t size() const { return buf_.size(); }
  // Writes the total length into the header and hands the bytes over.
  std::vector<uint8_t> finish();

 private:
  std::vector<uint8_t> buf_;
};

// The part of s before its first NUL: what a NUL-terminated field can carry of it.
std::string_view up_to_nul(std::string_view s);

}  // namespace wexa::control
