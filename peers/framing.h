// Framing of the peer wire after the handshake: each message is a 4-byte big-endian length
// L followed by L bytes, the first of which is the message id. The same reader serves the
// TCP stream and the in-order byte stream that the UDP reliability layer rebuilds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "content/torrent_meta.h"
#include "peers/handshake.h"
#include "peers/peer_wire.h"

namespace wexa {

// The receive buffer of a connection holds 90,112 bytes, so no ordinary message may exceed
// it. A torrent message carries a whole .torrent file (at most 393,215 bytes); the buffer
// grows for that one message and no further.
constexpr size_t kReceiveBufferSize = 90112;
constexpr size_t kMaxTorrentFrame = 4 + 1 + kMaxTorrentBytes;

// The smallest L (id included) a message with this id may have; fields are read only
// from messages at least this long. Unknown ids need just the id byte.
uint32_t min_message_length(uint8_t id);

// The largest whole message (length field included) accepted for this id.
size_t max_frame_size(uint8_t id);

enum class FrameStatus {
  kMessage,   // *out holds one whole message
  kNeedMore,  // no whole message buffered yet
  kTooLong,   // a length beyond what the id allows: close the connection
  kTooShort,  // shorter than its id's fields: close the connection
};

struct Frame {
  const uint8_t* data = nullptr;  // starts at the length field
  size_t size = 0;                // L + 4
  uint8_t id = 0;
  const uint8_t* payload() const { return data + 5; }
  size_t payload_size() const { return size - 5; }
};

class FrameReader {
 public:
  // max_append bounds what append() may hold at once (the UDP layer can release a burst of
  // reordered payloads in one go); receiving into space() is bounded by the frame limits.
  explicit FrameReader(size_t max_append = kMaxTorrentFrame) : max_append_(max_append) {}

  // Room to receive into, allocating or growing the buffer as the message at the head
  // needs. Empty when the buffer is full: drain messages with next() first.
  std::span<uint8_t> space();
  void commit(size_t n);

  // Copies bytes in; false when that would pass max_append.
  bool append(const uint8_t* p, size_t n);

  // Before framing starts: takes a whole handshake off the head.
  HandshakeStatus take_handshake(Handshake* out);
  // Until a handshake has been taken, space() offers only the handshake's 68 bytes, so that a
  // connection that never completes one costs no receive buffer (TCP; append() ignores it).
  void expect_handshake() { expect_handshake_ = true; }

  // The next whole message. Keep-alives (L = 0) are consumed silently. The frame stays
  // valid until the next call of any other member. An error is final.
  FrameStatus next(Frame* out);

  size_t buffered() const { return fill_ - head_; }
  // The unread bytes as they are, and dropping bytes off their front (to move a stream on).
  std::span<const uint8_t> peek() const { return {buf_.get() + head_, fill_ - head_}; }
  void consume(size_t n) { head_ += n < fill_ - head_ ? n : fill_ - head_; }
  size_t capacity() const { return cap_; }
  // Frees the buffer when nothing is waiting in it, so idle connections cost no memory.
  void release_if_empty();

 private:
  void compact();
  bool reserve(size_t need);
  size_t wanted_capacity() const;

  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t head_ = 0;  // start of unread bytes
  size_t fill_ = 0;  // end of received bytes
  size_t max_append_;
  bool expect_handshake_ = false;
  FrameStatus error_ = FrameStatus::kNeedMore;  // kTooLong / kTooShort once failed
};

}  // namespace wexa
