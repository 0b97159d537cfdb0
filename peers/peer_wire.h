// The peer wire's messages after the handshake, built and read here and nowhere else. Every
// message is a 4-byte big-endian length L (the id included) followed by L bytes, the first
// of which is the message id; numbers inside travel big-endian.
//
// Decoders take a whole frame from its length field, as FrameReader hands it out. They check
// the id and the fixed fields' length before they read a field and never read past n; they
// do not check the length field itself (the reader framed the bytes by it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/digest.h"
#include "common/settings.h"

namespace wexa {

namespace msg {
constexpr uint8_t kChoke = 0;
constexpr uint8_t kUnchoke = 1;
constexpr uint8_t kInterested = 2;
constexpr uint8_t kNotInterested = 3;
constexpr uint8_t kHave = 4;
constexpr uint8_t kBitfield = 5;
constexpr uint8_t kRequest = 6;
constexpr uint8_t kPiece = 7;
constexpr uint8_t kCancel = 8;
constexpr uint8_t kTorrentRequest = 9;
constexpr uint8_t kTorrent = 10;
constexpr uint8_t kExtensionList = 160;
constexpr uint8_t kExtensionHello = 161;
constexpr uint8_t kExtensionPeerId = 162;
}  // namespace msg

namespace peer_wire {

constexpr size_t kHeadSize = 5;  // length field and id
constexpr size_t kHaveSize = 9;
constexpr size_t kRequestSize = 17;
constexpr size_t kPieceHeadSize = 13;  // what precedes a block's bytes
constexpr size_t kTorrentRequestSize = 25;
constexpr size_t kExtensionListSize = 10;
constexpr size_t kExtensionHelloSize = 17;
constexpr size_t kExtensionPeerIdSize = 41;

// A message that is its id alone: choke, unchoke, interested, not interested.
std::array<uint8_t, kHeadSize> encode_bare(uint8_t id);

// 4: the sender now has this piece.
std::array<uint8_t, kHaveSize> encode_have(uint32_t piece);
bool decode_have(const uint8_t* p, size_t n, uint32_t* piece);

// 6 (and 8, cancel, the same fields): length bytes of a piece from offset begin.
struct BlockRequest {
  uint32_t piece = 0;
  uint32_t begin = 0;
  uint32_t length = 0;
  bool operator==(const BlockRequest&) const = default;
};
std::array<uint8_t, kRequestSize> encode_request(const BlockRequest& r);
std::array<uint8_t, kRequestSize> encode_cancel(const BlockRequest& r);
bool decode_request(const uint8_t* p, size_t n, BlockRequest* r);

// 7: a block. The head alone is built, so that the block's bytes can follow from a file or
// a buffer without a copy; its length field counts the length bytes that follow it.
std::array<uint8_t, kPieceHeadSize> encode_piece_head(uint32_t piece, uint32_t begin, uint32_t length);
struct Block {
  uint32_t piece = 0;
  uint32_t begin = 0;
  std::span<const uint8_t> data;  // points into the frame
};
bool decode_piece(const uint8_t* p, size_t n, Block* b);

// 5: the pieces the sender has, most significant bit first.
std::vector<uint8_t> encode_bitfield(std::span<const uint8_t> have);
bool decode_bitfield(const uint8_t* p, size_t n, std::span<const uint8_t>* have);

// 9: "send me the torrent of this task".
std::array<uint8_t, kTorrentRequestSize> encode_torrent_request(const TaskHash& hash);
bool decode_torrent_request(const uint8_t* p, size_t n, TaskHash* hash);

// 10: a whole .torrent file.
std::vector<uint8_t> encode_torrent(std::span<const uint8_t> file);
bool decode_torrent(const uint8_t* p, size_t n, std::span<const uint8_t>* file);

// The three extension messages that the network's players speaking "BitTorrent protocol"
// understand. 160 lists the extension ids we know; 161 is a fixed greeting (4 zero bytes,
// the 32-bit value 28, 4 zero bytes).
std::array<uint8_t, kExtensionListSize> encode_extension_list();
std::array<uint8_t, kExtensionHelloSize> encode_extension_hello();
// 162: 4 zero bytes, the value 28, the peer's own id with its last byte 'W', 4 zero bytes,
// our peer port (big-endian), 2 zero bytes.
std::array<uint8_t, kExtensionPeerIdSize> encode_extension_peer_id(const PeerId& remote, uint16_t peer_port);

// A peer's id with its last byte 'W': what we call a peer of another network when we answer
// it (in the handshake and in message 162).
PeerId answer_id(const PeerId& remote);

}  // namespace peer_wire
}  // namespace wexa
