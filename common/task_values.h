// What a task is, how it runs and what its flags byte says, named once for the engine, the
// configuration's job records, the control protocol and the HTTP gateway. Each value is also
// its byte in job records and control messages; to_byte() and the from-byte conversions are
// the only places that cross between the two.
#pragma once

#include <cstdint>

namespace wexa {

// A task's category, which is also the kind of its job record.
enum class TaskCategory : uint8_t {
  kFromHash = 1,           // fetching, created from a task hash
  kFromTorrent = 2,        // fetching, created from a torrent file
  kPublished = 3,          // a published file (the source limit applies)
  kPublishedTracked = 4,   // published, its torrent names an outside tracker
};

enum class RunState : uint8_t {
  kStopped = 0,
  kActive = 1,
  kPaused = 2,
  kStopping = 4,  // on its way out: its links no longer hand it messages
};

// Bits of a task's flags byte.
enum class TaskFlag : uint8_t {
  kKeycode = 1,  // gateway requests need the day's keycode (anti-leech)
  kNoSave = 2,   // plain clients do not get the file directly, nothing is saved (anti-download)
};

template <typename E>
constexpr uint8_t to_byte(E v) {
  return static_cast<uint8_t>(v);
}

constexpr bool has_flag(uint8_t flags, TaskFlag f) { return (flags & to_byte(f)) != 0; }

// A category from a job record's kind byte; false for a byte that names none.
constexpr bool category_from_byte(uint8_t b, TaskCategory* out) {
  if (b < to_byte(TaskCategory::kFromHash) || b > to_byte(TaskCategory::kPublishedTracked)) return false;
  *out = static_cast<TaskCategory>(b);
  return true;
}

}  // namespace wexa
