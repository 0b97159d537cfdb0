/*
 * Builds and reads the 68-byte handshake, whose fields sit at fixed offsets: lead byte, 19-byte
 * protocol name, 8 reserved bytes, task hash, peer id.
 */
#include "peers/handshake.h"

#include <cstring>

#include "peers/peer_wire.h"

namespace wexa {

namespace {
constexpr char kWexaName[] = "WEXA protocol";       // 13 bytes, zero-padded to 19
constexpr char kBitTorrentName[] = "BitTorrent protocol";  // exactly 19 bytes
}  // namespace

bool Handshake::speaks_wexa() const {
  // Only the 13 name bytes are compared (sizeof less its terminator); the padding after them is
  // not checked.
  return std::memcmp(protocol.data(), kWexaName, sizeof kWexaName - 1) == 0;
}

std::array<uint8_t, kHandshakeSize> encode_handshake(PeerKind kind, const TaskHash& task,
                                                     const PeerId& peer_id) {
  // Value-initialised, so the WEXA name's padding and the reserved bytes left unset are zero.
  std::array<uint8_t, kHandshakeSize> h{};
  h[0] = kHandshakeLead;
  if (kind == PeerKind::kNetwork) {
    std::memcpy(&h[1], kWexaName, sizeof kWexaName - 1);
  } else {
    std::memcpy(&h[1], kBitTorrentName, sizeof kBitTorrentName - 1);
    // Reserved bytes 0 and 1 are frame offsets 20 and 21.
    h[20] = 'e';
    h[21] = 'x';
  }
  std::memcpy(&h[28], task.data(), task.size());
  std::memcpy(&h[48], peer_id.data(), peer_id.size());
  return h;
}

bool Handshake::marks_extensions() const { return reserved[0] == 'e' && reserved[1] == 'x'; }

PeerId handshake_peer_id(bool answering, PeerKind kind, const PeerId& own, const PeerId& remote) {
  if (!answering || kind == PeerKind::kNetwork) return own;
  return peer_wire::answer_id(remote);
}

HandshakeStatus parse_handshake(const uint8_t* p, size_t n, Handshake* out) {
  if (n == 0) return HandshakeStatus::kNeedMore;
  // Judged on the first byte alone, so a stream that is no handshake fails before 68 bytes arrive.
  if (p[0] != kHandshakeLead) return HandshakeStatus::kBadLead;
  if (n < kHandshakeSize) return HandshakeStatus::kNeedMore;
  std::memcpy(out->protocol.data(), p + 1, 19);
  std::memcpy(out->reserved.data(), p + 20, 8);
  std::memcpy(out->task_hash.data(), p + 28, 20);
  std::memcpy(out->peer_id.data(), p + 48, 20);
  return HandshakeStatus::kOk;
}

}  // namespace wexa
