/*
 * Encodes and decodes each peer-wire message at fixed offsets: bytes 0-3 hold L, byte 4 the id,
 * fields start at 5. Fixed-size messages are built into arrays of their whole frame size, with L
 * being that size less 4; variable-length ones go through with_payload into a vector. Each decoder
 * first checks with holds() that the frame carries the expected id and is long enough for its
 * fields, and only then reads them.
 */
#include "peers/peer_wire.h"

#include <cstring>

#include "common/bytes.h"

namespace wexa::peer_wire {

namespace {

// Length field (L counts the id and what follows it) and id.
void put_head(uint8_t* p, uint32_t length, uint8_t id) {
  store_be32(p, length);
  p[4] = id;
}

// A message of its id and the bytes after it, of any length.
std::vector<uint8_t> with_payload(uint8_t id, std::span<const uint8_t> payload) {
  std::vector<uint8_t> b(kHeadSize + payload.size());
  // L counts the id byte too: a 3-byte bitfield gives L = 4 and an 8-byte frame.
  put_head(b.data(), static_cast<uint32_t>(payload.size() + 1), id);
  if (!payload.empty()) std::memcpy(b.data() + kHeadSize, payload.data(), payload.size());
  return b;
}

// The frame is of this id and holds its fixed fields.
bool holds(const uint8_t* p, size_t n, uint8_t id, size_t min) { return n >= min && n >= kHeadSize && p[4] == id; }

}  // namespace

std::array<uint8_t, kHeadSize> encode_bare(uint8_t id) {
  std::array<uint8_t, kHeadSize> b{};
  // L = 1: the id alone.
  put_head(b.data(), 1, id);
  return b;
}

std::array<uint8_t, kHaveSize> encode_have(uint32_t piece) {
  std::array<uint8_t, kHaveSize> b{};
  // kHaveSize - 4 = 5: the id and the 4-byte index.
  put_head(b.data(), kHaveSize - 4, msg::kHave);
  store_be32(b.data() + 5, piece);
  return b;
}

bool decode_have(const uint8_t* p, size_t n, uint32_t* piece) {
  if (!holds(p, n, msg::kHave, kHaveSize)) return false;
  *piece = load_be32(p + 5);
  return true;
}

namespace {
// Request and cancel share one layout and differ only in the id; L = 13.
std::array<uint8_t, kRequestSize> encode_block_request(uint8_t id, const BlockRequest& r) {
  std::array<uint8_t, kRequestSize> b{};
  put_head(b.data(), kRequestSize - 4, id);
  store_be32(b.data() + 5, r.piece);
  store_be32(b.data() + 9, r.begin);
  store_be32(b.data() + 13, r.length);
  return b;
}
}  // namespace

std::array<uint8_t, kRequestSize> encode_request(const BlockRequest& r) {
  return encode_block_request(msg::kRequest, r);
}

std::array<uint8_t, kRequestSize> encode_cancel(const BlockRequest& r) {
  return encode_block_request(msg::kCancel, r);
}

bool decode_request(const uint8_t* p, size_t n, BlockRequest* r) {
  // A cancel passes as well as a request, so the caller tells them apart by the id at p[4].
  if (!holds(p, n, msg::kRequest, kRequestSize) && !holds(p, n, msg::kCancel, kRequestSize)) return false;
  r->piece = load_be32(p + 5);
  r->begin = load_be32(p + 9);
  r->length = load_be32(p + 13);
  return true;
}

std::array<uint8_t, kPieceHeadSize> encode_piece_head(uint32_t piece, uint32_t begin, uint32_t length) {
  std::array<uint8_t, kPieceHeadSize> b{};
  // L counts the id, the index and begin fields, and the block: 9 + length, so a 16,384-byte block
  // gives L = 16,393.
  put_head(b.data(), length + 9, msg::kPiece);
  store_be32(b.data() + 5, piece);
  store_be32(b.data() + 9, begin);
  return b;
}

bool decode_piece(const uint8_t* p, size_t n, Block* b) {
  if (!holds(p, n, msg::kPiece, kPieceHeadSize)) return false;
  b->piece = load_be32(p + 5);
  b->begin = load_be32(p + 9);
  // The block is whatever follows the 13-byte head, so its size comes from n rather than a field;
  // a frame of exactly 13 bytes yields an empty block.
  b->data = {p + kPieceHeadSize, n - kPieceHeadSize};
  return true;
}

std::vector<uint8_t> encode_bitfield(std::span<const uint8_t> have) { return with_payload(msg::kBitfield, have); }

bool decode_bitfield(const uint8_t* p, size_t n, std::span<const uint8_t>* have) {
  // A bitfield frame with no bytes after the id (L = 1) is accepted and yields an empty span.
  if (!holds(p, n, msg::kBitfield, kHeadSize)) return false;
  *have = {p + kHeadSize, n - kHeadSize};
  return true;
}

std::array<uint8_t, kTorrentRequestSize> encode_torrent_request(const TaskHash& hash) {
  std::array<uint8_t, kTorrentRequestSize> b{};
  put_head(b.data(), kTorrentRequestSize - 4, msg::kTorrentRequest);
  // The 20-byte hash fills offsets 5 to 24, making the 25-byte frame.
  std::memcpy(b.data() + 5, hash.data(), hash.size());
  return b;
}

bool decode_torrent_request(const uint8_t* p, size_t n, TaskHash* hash) {
  if (!holds(p, n, msg::kTorrentRequest, kTorrentRequestSize)) return false;
  std::memcpy(hash->data(), p + 5, hash->size());
  return true;
}

std::vector<uint8_t> encode_torrent(std::span<const uint8_t> file) { return with_payload(msg::kTorrent, file); }

bool decode_torrent(const uint8_t* p, size_t n, std::span<const uint8_t>* file) {
  // A torrent message without a single byte of torrent is not one.
  if (!holds(p, n, msg::kTorrent, kHeadSize + 1)) return false;
  *file = {p + kHeadSize, n - kHeadSize};
  return true;
}

std::array<uint8_t, kExtensionListSize> encode_extension_list() {
  std::array<uint8_t, kExtensionListSize> b{};
  put_head(b.data(), kExtensionListSize - 4, msg::kExtensionList);
  // Five ids after the 5-byte head make the 10-byte frame, with L = 6.
  const uint8_t ids[] = {msg::kExtensionList, msg::kExtensionHello, msg::kExtensionPeerId, 165, 166};
  std::memcpy(b.data() + 5, ids, sizeof ids);
  return b;
}

std::array<uint8_t, kExtensionHelloSize> encode_extension_hello() {
  std::array<uint8_t, kExtensionHelloSize> b{};
  put_head(b.data(), kExtensionHelloSize - 4, msg::kExtensionHello);
  // Offsets 5-8 and 13-16 stay zero from the array's initialisation; the value 28 sits at 9-12.
  store_be32(b.data() + 9, 28);
  return b;
}

std::array<uint8_t, kExtensionPeerIdSize> encode_extension_peer_id(const PeerId& remote, uint16_t peer_port) {
  std::array<uint8_t, kExtensionPeerIdSize> b{};
  put_head(b.data(), kExtensionPeerIdSize - 4, msg::kExtensionPeerId);
  store_be32(b.data() + 9, 28);
  const PeerId id = answer_id(remote);
  // The id fills offsets 13-32, 33-36 stay zero, the port takes 37-38 and 39-40 stay zero: 41
  // bytes.
  std::memcpy(b.data() + 13, id.data(), id.size());
  store_be16(b.data() + 37, peer_port);
  return b;
}

PeerId answer_id(const PeerId& remote) {
  PeerId id = remote;
  // Only the last of the 20 bytes changes; since same_peer compares the last 12, an answer id
  // matches its source only when that already ended in 'W'.
  id[id.size() - 1] = 'W';
  return id;
}

}  // namespace wexa::peer_wire
