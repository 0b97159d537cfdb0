/*
 * Reads and writes the fields of control messages, over a received byte span or a growing buffer.
 * Every Reader method checks remaining() before it touches the bytes, so a failed read leaves the
 * position where it was and a parse can stop at the first false. hex_hash is the one exception:
 * once its 40 bytes are there, they are consumed even when the digits are bad. A Writer starts
 * with eight zero header bytes and the code at offset 4, appends fields in call order, and
 * finish() writes the final size into the first four bytes and moves the buffer out.
 */
#include "protocol/wire.h"

#include <cstring>

#include "common/bytes.h"

namespace wexa::control {

const char* wire_error_text(WireError e) {
  switch (e) {
    case WireError::kOk: return "ok";
    case WireError::kTruncated: return "message cut short";
    case WireError::kTooLong: return "message too long";
    case WireError::kUnknownCommand: return "unknown command";
    case WireError::kBadField: return "invalid field";
    case WireError::kBadLength: return "inconsistent length";
    case WireError::kWrongCode: return "unexpected reply code";
  }
  // Reached only for a value outside the listed enumerators, such as one made by a cast.
  return "unknown error";
}

bool read_header(std::span<const uint8_t> msg, Header* h) {
  if (msg.size() < kHeaderSize) return false;
  h->length = load_be32(msg.data());
  h->code = load_be32(msg.data() + 4);
  return true;
}

bool Reader::u8(uint8_t* v) {
  if (remaining() < 1) return false;
  *v = b_[pos_++];
  return true;
}

bool Reader::be16(uint16_t* v) {
  if (remaining() < 2) return false;
  *v = load_be16(b_.data() + pos_);
  pos_ += 2;
  return true;
}

bool Reader::be32(uint32_t* v) {
  if (remaining() < 4) return false;
  *v = load_be32(b_.data() + pos_);
  pos_ += 4;
  return true;
}

bool Reader::le16(uint16_t* v) {
  if (remaining() < 2) return false;
  *v = load_le16(b_.data() + pos_);
  pos_ += 2;
  return true;
}

bool Reader::bytes(uint8_t* out, size_t n) {
  if (remaining() < n) return false;
  // The copy is skipped for zero bytes, so a null out is accepted when n is 0.
  if (n) std::memcpy(out, b_.data() + pos_, n);
  pos_ += n;
  return true;
}

bool Reader::skip(size_t n) {
  if (remaining() < n) return false;
  pos_ += n;
  return true;
}

WireError Reader::hex_hash(TaskHash* out) {
  constexpr size_t kDigits = 2 * sizeof(TaskHash);
  if (remaining() < kDigits) return WireError::kTruncated;
  std::string_view text(reinterpret_cast<const char*>(b_.data() + pos_), kDigits);
  // The position moves past all 40 digits before decoding, so a bad digit still consumes the whole
  // field.
  pos_ += kDigits;
  return hex_decode(text, out->data(), out->size()) ? WireError::kOk : WireError::kBadField;
}

std::string Reader::cstr() {
  if (remaining() == 0) return {};
  // bounded_cstr stops at the first NUL or at the end. The NUL is skipped only when one was
  // actually there: "ab\0" advances 3, while "ab" at the very end advances 2.
  std::string_view s = bounded_cstr(b_.data() + pos_, remaining());
  pos_ += s.size();
  if (pos_ < b_.size()) ++pos_;  // the terminating zero
  return std::string(s);
}

Writer::Writer(uint32_t code) : buf_(kHeaderSize, 0) { store_be32(buf_.data() + 4, code); }

Writer& Writer::u8(uint8_t v) {
  buf_.push_back(v);
  return *this;
}

Writer& Writer::be16(uint16_t v) {
  size_t at = buf_.size();
  buf_.resize(at + 2);
  store_be16(buf_.data() + at, v);
  return *this;
}

Writer& Writer::be32(uint32_t v) {
  size_t at = buf_.size();
  buf_.resize(at + 4);
  store_be32(buf_.data() + at, v);
  return *this;
}

Writer& Writer::le16(uint16_t v) {
  size_t at = buf_.size();
  buf_.resize(at + 2);
  store_le16(buf_.data() + at, v);
  return *this;
}

Writer& Writer::bytes(const uint8_t* p, size_t n) {
  buf_.insert(buf_.end(), p, p + n);
  return *this;
}

Writer& Writer::zeros(size_t n) {
  buf_.resize(buf_.size() + n, 0);
  return *this;
}

Writer& Writer::cstr(std::string_view s) {
  buf_.insert(buf_.end(), s.begin(), s.end());
  buf_.push_back(0);
  return *this;
}

Writer& Writer::hex_hash(const TaskHash& h) {
  std::string text = hex_upper(h.data(), h.size());
  buf_.insert(buf_.end(), text.begin(), text.end());
  return *this;
}

std::vector<uint8_t> Writer::finish() {
  // The length counts the header, so a message with no fields finishes as 8.
  store_be32(buf_.data(), static_cast<uint32_t>(buf_.size()));
  return std::move(buf_);
}

std::string_view up_to_nul(std::string_view s) {
  size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

}  // namespace wexa::control
