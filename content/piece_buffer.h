// A piece being fetched: its bytes as 16 KiB blocks arrive, and which blocks are missing,
// requested or received. The task keeps at most one per piece index, under its task lock.
#pragma once

#include <cstdint>
#include <vector>

namespace wexa {

inline constexpr uint32_t kBlockSize = 16384;
// A request unanswered for longer than this is given up.
inline constexpr uint32_t kRequestTimeoutMs = 32000;

struct BlockRun {
  uint32_t first = 0;  // index of the first block
  uint32_t count = 0;  // blocks taken, 0 when the piece has nothing left to ask for
  // No block of the piece is left missing after this pick: the piece is fully asked for.
  bool last = false;
};

class PieceBuffer {
 public:
  enum class State : uint8_t { kMissing = 0, kReceived = 1, kRequested = 2 };

  PieceBuffer(uint32_t index, uint32_t length);

  uint32_t index() const { return index_; }
  uint32_t length() const { return length_; }
  uint32_t block_count() const { return static_cast<uint32_t>(states_.size()); }
  State state(uint32_t block) const { return states_[block]; }
  // Bytes of the piece, allocated on the first stored block; null before.
  const uint8_t* data() const { return data_.empty() ? nullptr : data_.data(); }

  // Chooses blocks to request (wanted >= 1) and stamps them with now (ms ticks).
  BlockRun pick(uint32_t wanted, uint32_t now);
  // Makes the first request older than the time-out missing again; true if there was one.
  bool expire(uint32_t now);
  // Makes the requested blocks among count blocks from first missing again (a request given
  // up before its time-out); true if there was one.
  bool release(uint32_t first, uint32_t count);

  // Copies a block in. False (and nothing changes) when it does not fit inside the piece.
  // Only blocks the data covers completely count as received.
  bool store(uint32_t offset, const uint8_t* bytes, uint32_t count);
  bool complete() const;
  // True when the block holding this piece offset has arrived.
  bool has_byte(uint32_t offset) const;

 private:
  uint32_t block_end(uint32_t block) const;
  bool stale(uint32_t block, uint32_t now) const;

  uint32_t index_;
  uint32_t length_;
  std::vector<uint8_t> data_;
  std::vector<State> states_;
  std::vector<uint32_t> ticks_;
};

}  // namespace wexa
