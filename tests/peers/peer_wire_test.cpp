// Byte-exact layouts of the peer wire's messages against hand-written bytes: encoding gives
// exactly these bytes and decoding them gives back the fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "peers/peer_wire.h"
#include "tests/support/wire_bytes.h"

namespace wexa::peer_wire {
namespace {

using namespace std::string_literals;

using test::counting_hash;
using test::text;

// The twenty bytes the torrent-request case expects after its 5-byte header, matching the encoding
// of counting_hash().
const std::string kCounting = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12\x13"s;

TEST(PeerWireLayouts, FixedMessages) {
  // Every frame starts with a 4-byte big-endian length that counts the id byte plus the payload.
  // For the request: 0x0D = 1 + 12. For the piece head: 0x6D = 109 = 1 + 4 (piece) + 4 (begin) +
  // 100 (block), yet only the 13-byte head is emitted, and the block's bytes go out after it.
  const struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"unchoke", text(encode_bare(msg::kUnchoke)), "\0\0\0\x01\x01"s},
      {"interested", text(encode_bare(msg::kInterested)), "\0\0\0\x01\x02"s},
      {"have", text(encode_have(0x01020304)), "\0\0\0\x05\x04\x01\x02\x03\x04"s},
      {"request", text(encode_request({7, 0x4000, 0x10000})),
       "\0\0\0\x0D\x06" "\0\0\0\x07" "\0\0\x40\0" "\0\x01\0\0"s},
      {"piece head counts the block", text(encode_piece_head(2, 0x8000, 100)),
       "\0\0\0\x6D\x07" "\0\0\0\x02" "\0\0\x80\0"s},
      {"bitfield", text(encode_bitfield(std::vector<uint8_t>{0xF0, 0x01})), "\0\0\0\x03\x05\xF0\x01"s},
      {"empty bitfield", text(encode_bitfield({})), "\0\0\0\x01\x05"s},
      {"torrent request", text(encode_torrent_request(counting_hash())), "\0\0\0\x15\x09"s + kCounting},
      {"torrent", text(encode_torrent(std::vector<uint8_t>{'d', 'e'})), "\0\0\0\x03\x0A" "de"s},
      {"extension list", text(encode_extension_list()), "\0\0\0\x06\xA0\xA0\xA1\xA2\xA5\xA6"s},
      {"extension hello", text(encode_extension_hello()), "\0\0\0\x0D\xA1" "\0\0\0\0" "\0\0\0\x1C" "\0\0\0\0"s},
  };
  // Each case holds an encoder's output and hand-written bytes, compared as strings.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(PeerWireLayouts, ExtensionPeerIdAnswersWithTheirIdAndOurPort) {
  PeerId remote;
  std::memcpy(remote.data(), "-XX1234-abcdefghijkl", 20);
  // Length 0x25 = 37 = 1 id byte + 36 payload bytes: 4 + 4 + the 20-byte echoed id + 4 + the port
  // 0x1F90, big-endian, + 2.
  EXPECT_EQ(text(encode_extension_peer_id(remote, 0x1F90)),
            "\0\0\0\x25\xA2" "\0\0\0\0" "\0\0\0\x1C" "-XX1234-abcdefghijkW" "\0\0\0\0" "\x1F\x90" "\0\0"s);
  EXPECT_EQ(text(answer_id(remote)), "-XX1234-abcdefghijkW");
}

TEST(PeerWireLayouts, DecodeGivesBackTheFields) {
  const auto req = encode_request({9, 16384, 65536});
  BlockRequest r;
  ASSERT_TRUE(decode_request(req.data(), req.size(), &r));
  EXPECT_EQ(r, (BlockRequest{9, 16384, 65536}));
  // A cancel carries the same fields.
  std::string cancel = text(req);
  // Byte 4 is the id, so overwriting it turns the request into a cancel. decode_request takes both
  // ids, and encode_cancel gives exactly these bytes.
  cancel[4] = static_cast<char>(msg::kCancel);
  ASSERT_TRUE(decode_request(reinterpret_cast<const uint8_t*>(cancel.data()), cancel.size(), &r));
  EXPECT_EQ(text(encode_cancel({9, 16384, 65536})), cancel);

  const auto have = encode_have(77);
  uint32_t piece = 0;
  ASSERT_TRUE(decode_have(have.data(), have.size(), &piece));
  EXPECT_EQ(piece, 77u);

  const auto head = encode_piece_head(3, 32768, 4);
  std::vector<uint8_t> frame(head.begin(), head.end());
  // The head already counts 4 block bytes, so appending exactly 4 completes the frame that
  // decode_piece reads.
  frame.insert(frame.end(), {1, 2, 3, 4});
  Block b;
  ASSERT_TRUE(decode_piece(frame.data(), frame.size(), &b));
  EXPECT_EQ(b.piece, 3u);
  EXPECT_EQ(b.begin, 32768u);
  EXPECT_EQ(std::vector<uint8_t>(b.data.begin(), b.data.end()), (std::vector<uint8_t>{1, 2, 3, 4}));

  const auto tr = encode_torrent_request(counting_hash());
  TaskHash h{};
  ASSERT_TRUE(decode_torrent_request(tr.data(), tr.size(), &h));
  EXPECT_EQ(h, counting_hash());

  const auto bf = encode_bitfield(std::vector<uint8_t>{0xAA});
  std::span<const uint8_t> bits;
  // The decoded span covers only the payload after the 5-byte header.
  ASSERT_TRUE(decode_bitfield(bf.data(), bf.size(), &bits));
  EXPECT_EQ(std::vector<uint8_t>(bits.begin(), bits.end()), std::vector<uint8_t>{0xAA});

  const auto t = encode_torrent(std::vector<uint8_t>{'d', 'e'});
  std::span<const uint8_t> file;
  ASSERT_TRUE(decode_torrent(t.data(), t.size(), &file));
  EXPECT_EQ(text(file), "de");
}

// Decoders refuse a frame of another id or one too short for its fields, and read nothing.
TEST(PeerWireLayouts, DecodersRefuseWrongIdsAndShortFrames) {
  const auto req = encode_request({1, 2, 3});
  const auto have = encode_have(1);
  const auto torrent_head = encode_bare(msg::kTorrent);
  BlockRequest r;
  uint32_t piece;
  Block b;
  TaskHash h;
  std::span<const uint8_t> s;
  // The request frame one byte short of its fields.
  EXPECT_FALSE(decode_request(req.data(), req.size() - 1, &r));
  // A whole frame, but with the have id.
  EXPECT_FALSE(decode_request(have.data(), have.size(), &r));
  EXPECT_FALSE(decode_have(have.data(), have.size() - 1, &piece));
  EXPECT_FALSE(decode_have(req.data(), req.size(), &piece));
  // Both too short for the piece head and of the request id.
  EXPECT_FALSE(decode_piece(req.data(), kPieceHeadSize - 1, &b));
  EXPECT_FALSE(decode_torrent_request(req.data(), req.size(), &h));
  // Only the have frame's 4-byte length prefix, with no id byte.
  EXPECT_FALSE(decode_bitfield(have.data(), 4, &s));
  // A torrent frame carrying no file bytes is refused.
  EXPECT_FALSE(decode_torrent(torrent_head.data(), torrent_head.size(), &s));
}

}  // namespace
}  // namespace wexa::peer_wire
