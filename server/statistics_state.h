// The ranking writers' running counts, kept in a small file of our own beside the rankings
// ("rankings.state" in the log folder) so that a restart keeps the counts of the day, week
// and month so far.
//
// Layout (little-endian), one codec for both ways:
//   "WXRANKS1"                       8 bytes, magic and version
//   year u16, month u8, day u8, weekday u8, 3 zero bytes   the local date of the save
//   entry count u32
//   per entry: path length u16 (1..kMaxStatePath), path bytes, then the day, week and month
//              counts, u64 each
//   SHA-1 of every byte before it    20 bytes
// The file is read whole and must end exactly after the digest: anything else is not ours,
// or damaged, and is not trusted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/statistics.h"

namespace wexa {

inline constexpr char kRankingStateFile[] = "rankings.state";
inline constexpr size_t kMaxStatePath = 4096;
inline constexpr size_t kMaxStateEntries = 200'000;
// The largest file the reader takes (200,000 entries of paths of 300 bytes on average).
inline constexpr size_t kMaxStateBytes = size_t{64} << 20;

// Bytes counted per period (index: StatsPeriod).
using PeriodCounts = std::array<uint64_t, 3>;

struct RankingState {
  LocalDate saved;                               // the local date of the save
  std::map<std::string, PeriodCounts> counts;    // by the task's full path
  bool operator==(const RankingState&) const = default;
};

std::vector<uint8_t> encode_ranking_state(const RankingState& s);
// Nothing, with the reason in *why, for bytes that are not a whole, intact state of ours.
std::optional<RankingState> decode_ranking_state(std::span<const uint8_t> bytes, std::string* why);

// Days since 1970-01-01 of a calendar date (proleptic Gregorian).
int64_t days_since_epoch(const LocalDate& d);

}  // namespace wexa
