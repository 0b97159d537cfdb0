#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "common/bytes.h"
#include "peers/framing.h"

namespace wexa {
namespace {

using Bytes = std::vector<uint8_t>;

// A message with the given id and payload size; the payload is a pattern that depends on
// the id so that mixed-up messages show.
Bytes message(uint8_t id, size_t payload) {
  Bytes m(5 + payload);
  store_be32(m.data(), static_cast<uint32_t>(1 + payload));
  m[4] = id;
  for (size_t i = 0; i < payload; ++i) m[5 + i] = static_cast<uint8_t>(i * 7 + id);
  return m;
}

Bytes header(uint32_t length, uint8_t id) {
  Bytes m(5);
  store_be32(m.data(), length);
  m[4] = id;
  return m;
}

// Receives bytes the way a connection does: into space(), at most `chunk` per read.
// False when the reader has no room although bytes remain.
bool receive(FrameReader& r, const Bytes& in, size_t chunk, size_t* pos) {
  while (*pos < in.size()) {
    std::span<uint8_t> s = r.space();
    if (s.empty()) return false;
    size_t n = std::min({chunk, s.size(), in.size() - *pos});
    std::memcpy(s.data(), in.data() + *pos, n);
    r.commit(n);
    *pos += n;
  }
  return true;
}

// Everything the reader yields until it needs more.
std::vector<Bytes> drain(FrameReader& r, FrameStatus* last) {
  std::vector<Bytes> out;
  Frame f;
  while ((*last = r.next(&f)) == FrameStatus::kMessage) out.emplace_back(f.data, f.data + f.size);
  return out;
}

TEST(Framing, TwoMessagesAndHalfOfAThirdKeepTheRest) {
  Bytes have = message(msg::kHave, 4), req = message(msg::kRequest, 12),
        piece = message(msg::kPiece, 8 + 16384);
  Bytes in = have;
  in.insert(in.end(), req.begin(), req.end());
  in.insert(in.end(), piece.begin(), piece.begin() + 1000);
  FrameReader r;
  size_t pos = 0;
  ASSERT_TRUE(receive(r, in, in.size(), &pos));
  FrameStatus st;
  auto got = drain(r, &st);
  EXPECT_EQ(st, FrameStatus::kNeedMore);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], have);
  EXPECT_EQ(got[1], req);
  EXPECT_EQ(r.buffered(), 1000u);
  Bytes rest(piece.begin() + 1000, piece.end());
  pos = 0;
  ASSERT_TRUE(receive(r, rest, rest.size(), &pos));
  got = drain(r, &st);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], piece);
  EXPECT_EQ(r.buffered(), 0u);
}

TEST(Framing, KeepAlivesAreConsumedSilently) {
  Bytes in = {0, 0, 0, 0, 0, 0, 0, 0};
  Bytes m = message(msg::kInterested, 0);
  in.insert(in.end(), m.begin(), m.end());
  in.insert(in.end(), {0, 0, 0, 0});
  FrameReader r;
  size_t pos = 0;
  ASSERT_TRUE(receive(r, in, in.size(), &pos));
  FrameStatus st;
  auto got = drain(r, &st);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], m);
  EXPECT_EQ(r.buffered(), 0u);
}

// Any split of the stream into reads yields the same messages, including a torrent message
// that needs the buffer to grow and the handshake in front.
TEST(Framing, SplitAndMergedReadsYieldTheSameMessages) {
  TaskHash task{};
  task[0] = 1;
  PeerId id{};
  id.fill('7');
  auto hs = encode_handshake(PeerKind::kNetwork, task, id);
  std::vector<Bytes> msgs = {message(msg::kBitfield, 40), message(msg::kUnchoke, 0),
                             message(msg::kPiece, 8 + 65536), message(msg::kTorrent, 300000),
                             message(msg::kHave, 4), message(msg::kPiece, 8 + 16384)};
  Bytes stream(hs.begin(), hs.end());
  for (const Bytes& m : msgs) stream.insert(stream.end(), m.begin(), m.end());

  std::mt19937 rng(7);
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{1460}, size_t{65536}, stream.size()}) {
    FrameReader r;
    bool have_hs = false;
    std::vector<Bytes> got;
    // Reads of random sizes up to `chunk`; messages are taken whenever the buffer is full
    // and after every read, as a connection does.
    auto take = [&]() {
      if (!have_hs) {
        Handshake h;
        HandshakeStatus s = r.take_handshake(&h);
        EXPECT_NE(s, HandshakeStatus::kBadLead);
        if (s != HandshakeStatus::kOk) return;
        have_hs = true;
        EXPECT_EQ(h.task_hash, task);
      }
      FrameStatus st;
      for (Bytes& m : drain(r, &st)) got.push_back(std::move(m));
      EXPECT_EQ(st, FrameStatus::kNeedMore);
    };
    size_t pos = 0;
    while (pos < stream.size()) {
      size_t step = chunk == 1 ? 1 : 1 + rng() % chunk;
      size_t until = std::min(stream.size(), pos + step);
      while (pos < until) {
        std::span<uint8_t> sp = r.space();
        if (sp.empty()) {
          take();
          sp = r.space();
          ASSERT_FALSE(sp.empty()) << chunk;
        }
        size_t n = std::min(sp.size(), until - pos);
        std::memcpy(sp.data(), stream.data() + pos, n);
        r.commit(n);
        pos += n;
      }
      take();
    }
    EXPECT_TRUE(have_hs) << chunk;
    EXPECT_EQ(got, msgs) << chunk;
    EXPECT_EQ(r.buffered(), 0u);
    r.space();  // the next receive
    EXPECT_LE(r.capacity(), kReceiveBufferSize) << "shrinks after the torrent message";
  }
}

TEST(Framing, HandshakeInTwoSegmentsWaitsForTheRest) {
  TaskHash task{};
  PeerId id{};
  auto hs = encode_handshake(PeerKind::kBitTorrent, task, id);
  FrameReader r;
  Handshake h;
  ASSERT_TRUE(r.append(hs.data(), 40));
  EXPECT_EQ(r.take_handshake(&h), HandshakeStatus::kNeedMore);
  ASSERT_TRUE(r.append(hs.data() + 40, 28));
  EXPECT_EQ(r.take_handshake(&h), HandshakeStatus::kOk);
  EXPECT_EQ(r.buffered(), 0u);

  FrameReader bad;
  const uint8_t junk[] = {'G', 'E', 'T', ' '};
  ASSERT_TRUE(bad.append(junk, sizeof junk));
  EXPECT_EQ(bad.take_handshake(&h), HandshakeStatus::kBadLead);
}

// A connection that has sent only part of a handshake holds 68 bytes, not the 90 KiB buffer
// of the framing that follows it.
TEST(Framing, BeforeTheHandshakeOnlyItsBytesAreBuffered) {
  PeerId id{};
  auto hs = encode_handshake(PeerKind::kNetwork, TaskHash{}, id);
  Bytes have = message(msg::kHave, 4);
  FrameReader r;
  r.expect_handshake();
  std::span<uint8_t> room = r.space();
  EXPECT_EQ(room.size(), kHandshakeSize);
  room[0] = hs[0];
  r.commit(1);
  EXPECT_EQ(r.capacity(), kHandshakeSize);
  std::memcpy(r.space().data(), hs.data() + 1, kHandshakeSize - 1);
  r.commit(kHandshakeSize - 1);
  Handshake h;
  ASSERT_EQ(r.take_handshake(&h), HandshakeStatus::kOk);
  room = r.space();
  EXPECT_EQ(r.capacity(), kReceiveBufferSize);
  std::memcpy(room.data(), have.data(), have.size());
  r.commit(have.size());
  Frame f;
  ASSERT_EQ(r.next(&f), FrameStatus::kMessage);
  EXPECT_EQ(f.id, msg::kHave);
}

TEST(Framing, MalformedMessagesAreRejected) {
  struct Case {
    const char* name;
    Bytes bytes;
    FrameStatus want;
  } cases[] = {
      // L + 4 wraps to 3 and to 0 in 32 bits.
      {"length 2^32-1", header(0xFFFFFFFF, msg::kPiece), FrameStatus::kTooLong},
      {"length 2^32-4", header(0xFFFFFFFC, msg::kPiece), FrameStatus::kTooLong},
      {"huge length, id not yet here", Bytes{0x7F, 0xFF, 0xFF, 0xFF}, FrameStatus::kTooLong},
      {"piece over the buffer", header(90109, msg::kPiece), FrameStatus::kTooLong},
      {"unknown id over the buffer", header(90109, 200), FrameStatus::kTooLong},
      {"torrent over its bound", header(393217, msg::kTorrent), FrameStatus::kTooLong},
      {"have without index", header(4, msg::kHave), FrameStatus::kTooShort},
      {"request short", header(12, msg::kRequest), FrameStatus::kTooShort},
      {"cancel short", header(12, msg::kCancel), FrameStatus::kTooShort},
      {"piece without begin", header(8, msg::kPiece), FrameStatus::kTooShort},
      {"torrent request short", header(20, msg::kTorrentRequest), FrameStatus::kTooShort},
      {"empty torrent", header(1, msg::kTorrent), FrameStatus::kTooShort},
      {"extension hello short", header(12, msg::kExtensionHello), FrameStatus::kTooShort},
      {"extension peer id short", header(36, msg::kExtensionPeerId), FrameStatus::kTooShort},
  };
  for (const Case& c : cases) {
    FrameReader r;
    // A good message first: it is still delivered, then the bad one stops the stream.
    Bytes in = message(msg::kUnchoke, 0);
    in.insert(in.end(), c.bytes.begin(), c.bytes.end());
    ASSERT_TRUE(r.append(in.data(), in.size()));
    Frame f;
    ASSERT_EQ(r.next(&f), FrameStatus::kMessage) << c.name;
    EXPECT_EQ(r.next(&f), c.want) << c.name;
    EXPECT_EQ(r.next(&f), c.want) << c.name << " (final)";
  }
}

TEST(Framing, LargestMessagesFitExactly) {
  // An ordinary message up to the buffer's size, a torrent message up to 393,215 bytes.
  for (const Bytes& m : {message(msg::kPiece, kReceiveBufferSize - 5),
                         message(msg::kTorrent, kMaxTorrentBytes)}) {
    FrameReader r;
    size_t pos = 0;
    ASSERT_TRUE(receive(r, m, 1 << 20, &pos)) << m.size();
    FrameStatus st;
    auto got = drain(r, &st);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], m);
    EXPECT_EQ(st, FrameStatus::kNeedMore);
  }
  EXPECT_EQ(max_frame_size(msg::kTorrent), 393220u);
}

TEST(Framing, ReleasesItsBufferOnlyWhenEmpty) {
  FrameReader r;
  Bytes m = message(msg::kHave, 4);
  ASSERT_TRUE(r.append(m.data(), 3));
  r.release_if_empty();
  EXPECT_GT(r.capacity(), 0u);
  ASSERT_TRUE(r.append(m.data() + 3, m.size() - 3));
  Frame f;
  ASSERT_EQ(r.next(&f), FrameStatus::kMessage);
  r.release_if_empty();
  EXPECT_EQ(r.capacity(), 0u);
}

TEST(Framing, AppendIsBounded) {
  FrameReader r(1000);
  Bytes big(600);
  EXPECT_TRUE(r.append(big.data(), big.size()));
  EXPECT_FALSE(r.append(big.data(), big.size()));
  EXPECT_EQ(r.buffered(), 600u);
}
}  // namespace
}  // namespace wexa
