/*
 * Splits a connection's received bytes into whole peer-wire messages held in one growable buffer.
 * Bytes come in by receiving into space() and then commit(), or by append(); take_handshake()
 * first removes the 68-byte handshake, and next() then hands out frames that point into the
 * buffer. head_ marks the first unread byte and fill_ the end of received ones. space() sizes the
 * buffer from the message at the head, growing it only for a torrent message and shrinking it back
 * afterwards.
 */
#include "peers/framing.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"

namespace wexa {

// Each minimum counts L with the id included: a have is the id plus a 4-byte index, so 5; a
// request or cancel is the id plus three 4-byte fields, so 13.
uint32_t min_message_length(uint8_t id) {
  switch (id) {
    case msg::kHave: return 5;               // index
    case msg::kRequest:
    case msg::kCancel: return 13;            // index, begin, length
    case msg::kPiece: return 9;              // index, begin, data
    case msg::kTorrentRequest: return 21;    // task hash
    case msg::kTorrent: return 2;            // at least one byte of torrent
    case msg::kExtensionHello: return 13;
    case msg::kExtensionPeerId: return 37;
    default: return 1;
  }
}

size_t max_frame_size(uint8_t id) {
  return id == msg::kTorrent ? kMaxTorrentFrame : kReceiveBufferSize;
}

void FrameReader::compact() {
  if (head_ == 0) return;
  size_t n = fill_ - head_;
  // memmove, because the unread bytes can overlap their new place at the front.
  if (n > 0) std::memmove(buf_.get(), buf_.get() + head_, n);
  head_ = 0;
  fill_ = n;
}

bool FrameReader::reserve(size_t need) {
  if (need == cap_) return true;
  // Callers compact first, so fill_ is then the count of unread bytes, and a size below it would
  // lose data.
  if (need < fill_) return false;
  std::unique_ptr<uint8_t[]> b(new uint8_t[need]);
  if (fill_ > head_) std::memcpy(b.get(), buf_.get() + head_, fill_ - head_);
  fill_ -= head_;
  head_ = 0;
  buf_ = std::move(b);
  cap_ = need;
  return true;
}

size_t FrameReader::wanted_capacity() const {
  size_t n = fill_ - head_;
  // Until the handshake is taken, the buffer holds just 68 bytes, or more only if more is already
  // buffered.
  if (expect_handshake_) return std::max(n, kHandshakeSize);
  // The head message decides: only a torrent message may need more than the usual buffer.
  if (n >= 5) {
    const uint8_t* p = buf_.get() + head_;
    uint64_t frame = uint64_t{load_be32(p)} + 4;
    // A torrent frame with L = 200,000 gives 200,004, above 90,112 and within its limit, so
    // exactly that is wanted; any other id so long keeps 90,112 and next() rejects it.
    if (frame > kReceiveBufferSize && frame <= max_frame_size(p[4])) return frame;
  }
  return kReceiveBufferSize;
}

std::span<uint8_t> FrameReader::space() {
  compact();
  size_t want = wanted_capacity();
  // Grow for a torrent message; shrink back once it has been consumed.
  if (cap_ < want || (cap_ > want && fill_ <= want)) reserve(want);
  return {buf_.get() + fill_, cap_ - fill_};
}

// Clamped, so a count larger than the room offered cannot move fill_ past cap_.
void FrameReader::commit(size_t n) { fill_ += std::min(n, cap_ - fill_); }

bool FrameReader::append(const uint8_t* p, size_t n) {
  if (n == 0) return true;
  size_t have = fill_ - head_;
  // Written as a subtraction so that have + n cannot overflow.
  if (n > max_append_ || have > max_append_ - n) return false;
  if (cap_ - fill_ < n) {
    compact();
    if (cap_ - fill_ < n) {
      // Example: from an empty reader, appending 100 bytes gives min(max(0, 90,112), max_append_),
      // so 90,112.
      size_t grown = std::min(std::max(cap_ * 2, kReceiveBufferSize), max_append_);
      reserve(std::max(grown, have + n));
    }
  }
  std::memcpy(buf_.get() + fill_, p, n);
  fill_ += n;
  return true;
}

HandshakeStatus FrameReader::take_handshake(Handshake* out) {
  HandshakeStatus s = parse_handshake(buf_.get() + head_, fill_ - head_, out);
  if (s == HandshakeStatus::kOk) {
    head_ += kHandshakeSize;
    expect_handshake_ = false;
  }
  return s;
}

FrameStatus FrameReader::next(Frame* out) {
  // Once a frame has failed, every later call returns the same error without reading.
  if (error_ != FrameStatus::kNeedMore) return error_;
  for (;;) {
    size_t n = fill_ - head_;
    if (n < 4) return FrameStatus::kNeedMore;
    const uint8_t* p = buf_.get() + head_;
    // 64-bit so that a length near 2^32 cannot wrap when the prefix is added.
    uint64_t frame = uint64_t{load_be32(p)} + 4;
    if (frame == 4) {  // keep-alive
      head_ += 4;
      continue;
    }
    // Checked before the id is read, so a huge length fails with only four bytes buffered.
    if (frame > kMaxTorrentFrame) return error_ = FrameStatus::kTooLong;
    if (n < 5) return FrameStatus::kNeedMore;
    uint8_t id = p[4];
    if (frame > max_frame_size(id)) return error_ = FrameStatus::kTooLong;
    // frame - 4 is L: a request with L = 5 is below 13 and fails as too short.
    if (frame - 4 < min_message_length(id)) return error_ = FrameStatus::kTooShort;
    if (n < frame) return FrameStatus::kNeedMore;
    out->data = p;
    out->size = static_cast<size_t>(frame);
    out->id = id;
    head_ += out->size;
    return FrameStatus::kMessage;
  }
}

void FrameReader::release_if_empty() {
  if (head_ != fill_) return;
  buf_.reset();
  cap_ = head_ = fill_ = 0;
}

}  // namespace wexa
