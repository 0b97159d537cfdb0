// The 68-byte handshake that opens every peer connection, over TCP and UDP alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/digest.h"
#include "common/settings.h"
#include "peers/peer_info.h"

namespace wexa {

constexpr size_t kHandshakeSize = 68;
constexpr uint8_t kHandshakeLead = 19;  // first byte: length of the protocol name field

// Layout: 0 lead byte 19, 1 protocol name (19 bytes), 20 reserved (8), 28 task hash (20),
// 48 peer id (20).
struct Handshake {
  std::array<uint8_t, 19> protocol{};
  std::array<uint8_t, 8> reserved{};
  TaskHash task_hash{};
  PeerId peer_id{};

  // Bytes 1..13 read "WEXA protocol": the sender is one of ours whatever its id says.
  bool speaks_wexa() const;
  // Reserved bytes 0-1 read "ex", the mark we put there ourselves: the network's own players
  // that speak "BitTorrent protocol" send it and understand the extension messages 160-162.
  bool marks_extensions() const;
};

// Our handshake towards a peer of the given kind: "WEXA protocol" with zero reserved bytes
// for peers of this network, "BitTorrent protocol" with reserved "ex" for the others.
std::array<uint8_t, kHandshakeSize> encode_handshake(PeerKind kind, const TaskHash& task,
                                                     const PeerId& peer_id);

// The id we put into a handshake. Speaking first, or towards one of ours, it is our own;
// answering another BitTorrent peer it is that peer's own id with the last byte 'W'.
PeerId handshake_peer_id(bool answering, PeerKind kind, const PeerId& own, const PeerId& remote);

enum class HandshakeStatus {
  kOk,
  kNeedMore,  // fewer than 68 bytes so far, and the lead byte is right
  kBadLead,   // first byte is not 19: not a handshake at all
};

// Reads a handshake from the start of [p, p+n). Only the lead byte is checked: the protocol
// name and reserved bytes are for the caller to judge.
HandshakeStatus parse_handshake(const uint8_t* p, size_t n, Handshake* out);

}  // namespace wexa
