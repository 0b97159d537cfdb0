/*
 * Tracks one piece being fetched as a row of 16 KiB blocks. Each block is missing, requested or
 * received, and carries the tick of its last request. pick turns missing blocks into a requested
 * run, or, when none are missing, asks again for a stale or the oldest request. expire and release
 * turn requested blocks back into missing ones. store copies bytes in and marks the blocks they
 * fully cover as received. The byte buffer is allocated on the first store only.
 */
#include "content/piece_buffer.h"

#include <cstring>

namespace wexa {

// The block count rounds up. Example: length 40000 gives 3 blocks, the last one 7232 bytes long.
PieceBuffer::PieceBuffer(uint32_t index, uint32_t length)
    : index_(index),
      length_(length),
      states_((uint64_t{length} + kBlockSize - 1) / kBlockSize, State::kMissing),
      ticks_(states_.size(), 0) {}

// Clamped so the short last block ends at the piece end. Example: block 2 of a 40000-byte piece
// ends at 40000, not 49152.
uint32_t PieceBuffer::block_end(uint32_t block) const {
  uint64_t end = (uint64_t{block} + 1) * kBlockSize;
  return end < length_ ? static_cast<uint32_t>(end) : length_;
}

bool PieceBuffer::stale(uint32_t block, uint32_t now) const {
  // The unsigned subtraction keeps the age right across a wrap of the tick counter.
  return states_[block] == State::kRequested && now - ticks_[block] > kRequestTimeoutMs;
}

// Example: with states R M M M R and wanted 2, the run is blocks 1 and 2. Block 3 is still
// missing, so last is false.
BlockRun PieceBuffer::pick(uint32_t wanted, uint32_t now) {
  BlockRun run;
  const uint32_t n = block_count();
  if (n == 0) return run;
  if (wanted == 0) wanted = 1;

  uint32_t i = 0;
  while (i < n && states_[i] != State::kMissing) ++i;
  if (i < n) {
    run.first = i;
    while (run.count < wanted && i < n && states_[i] == State::kMissing) {
      states_[i] = State::kRequested;
      ticks_[i] = now;
      ++run.count;
      ++i;
    }
    // Blocks before the run were not missing; the run is now requested. The piece is fully
    // asked for when the run reached the last block or nothing after it is missing either.
    while (i < n && states_[i] != State::kMissing) ++i;
    run.last = i == n;
    return run;
  }

  // Nothing missing: every block is received or requested.
  run.last = true;
  // Returns the first stale block, stamped anew but still requested. last stays true only when no
  // later block is stale too.
  for (uint32_t b = 0; b < n; ++b) {
    if (!stale(b, now)) continue;
    ticks_[b] = now;
    run.first = b;
    run.count = 1;
    for (uint32_t c = b + 1; c < n; ++c) {
      if (stale(c, now)) {
        run.last = false;
        break;
      }
    }
    return run;
  }

  // Re-ask the oldest outstanding request (the first one on ties).
  bool found = false;
  uint32_t oldest = 0;
  for (uint32_t b = 0; b < n; ++b) {
    if (states_[b] != State::kRequested) continue;
    // Keeps the largest age. The strict > keeps the first block on equal ages. When every block is
    // received, count stays 0.
    if (!found || now - ticks_[b] > now - ticks_[oldest]) oldest = b;
    found = true;
  }
  if (found) {
    ticks_[oldest] = now;
    run.first = oldest;
    run.count = 1;
  }
  return run;
}

// Frees at most one stale block per call.
bool PieceBuffer::expire(uint32_t now) {
  for (uint32_t b = 0; b < block_count(); ++b) {
    if (stale(b, now)) {
      states_[b] = State::kMissing;
      return true;
    }
  }
  return false;
}

bool PieceBuffer::release(uint32_t first, uint32_t count) {
  bool any = false;
  // Written as b - first < count so that first + count cannot overflow. Received or missing blocks
  // in the range are left as they are.
  for (uint32_t b = first; b < block_count() && b - first < count; ++b) {
    if (states_[b] != State::kRequested) continue;
    states_[b] = State::kMissing;
    any = true;
  }
  return any;
}

bool PieceBuffer::store(uint32_t offset, const uint8_t* bytes, uint32_t count) {
  // Compares count with length_ - offset so that offset + count cannot overflow.
  if (offset > length_ || count > length_ - offset) return false;
  if (data_.empty()) data_.resize(length_);
  if (count > 0) std::memcpy(data_.data() + offset, bytes, count);
  uint64_t end = uint64_t{offset} + count;
  // Starts at the first block beginning at or after offset and stops at the first block that ends
  // past the data. Example: storing bytes 0..20000 marks block 0 only, since block 1 ends at
  // 32768.
  for (auto b = static_cast<uint32_t>((uint64_t{offset} + kBlockSize - 1) / kBlockSize);
       b < block_count(); ++b) {
    if (block_end(b) > end) break;
    states_[b] = State::kReceived;
  }
  return true;
}

bool PieceBuffer::complete() const {
  for (State s : states_)
    if (s != State::kReceived) return false;
  return true;
}

bool PieceBuffer::has_byte(uint32_t offset) const {
  return offset < length_ && states_[offset / kBlockSize] == State::kReceived;
}

}  // namespace wexa
