/*
 * Turns a RankingState into the bytes of its state file and back, and counts days for calendar
 * dates. encode_ranking_state writes a 20-byte header, then each path with its three period counts
 * in map order, then a SHA-1 of everything before it. decode_ranking_state checks the size, the
 * magic and the digest before it reads anything else. It then parses the entries and refuses any
 * that are cut short, listed twice or followed by stray bytes. Both sides share the header
 * offsets: the date at 8, the count at 16 and the entries from 20.
 */
#include "server/statistics_state.h"

#include <cstring>

#include "common/bytes.h"
#include "common/digest.h"

namespace wexa {

namespace {

constexpr char kMagic[8] = {'W', 'X', 'R', 'A', 'N', 'K', 'S', '1'};
// Magic, the date block with its padding, and the entry count; the first entry starts at this
// offset.
constexpr size_t kHeaderSize = 8 + 8 + 4;
constexpr size_t kDigestSize = 20;

// Lowest byte first: 0x0102 is written as 02 01 00 00 00 00 00 00.
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  // Works from the last byte down, so p[0] ends up as the lowest byte, which undoes put_u64.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

int64_t days_since_epoch(const LocalDate& d) {
  // Counted from 1 March so that the leap day ends a year.
  const int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  // Rounds toward minus infinity, so a year before 0 falls in the era below it, not in era 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (d.month + (d.month > 2 ? -3 : 9)) + 2) / 5 + d.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y=1969, era 4, yoe 369, doy 306 and doe 135080; 4*146097+135080 is
  // 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

std::vector<uint8_t> encode_ranking_state(const RankingState& s) {
  // Magic, date (8 bytes, the last three zero) and the count, laid out in one go.
  uint8_t head[8 + 8 + 4] = {};
  std::memcpy(head, kMagic, 8);
  store_le16(head + 8, static_cast<uint16_t>(s.saved.year));
  head[10] = static_cast<uint8_t>(s.saved.month);
  head[11] = static_cast<uint8_t>(s.saved.day);
  head[12] = static_cast<uint8_t>(s.saved.weekday);
  // Bytes 13 to 15 stay zero from the initializer.
  store_le32(head + 16, static_cast<uint32_t>(s.counts.size()));
  std::vector<uint8_t> out(head, head + sizeof head);
  for (const auto& [path, c] : s.counts) {
    uint8_t len[2];
    store_le16(len, static_cast<uint16_t>(path.size()));
    out.insert(out.end(), len, len + 2);
    out.insert(out.end(), path.begin(), path.end());
    for (uint64_t v : c) put_u64(out, v);
  }
  // The digest covers the header and the entries, which is exactly the span the reader hashes as
  // body.
  const Sha1Digest d = sha1(out.data(), out.size());
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

std::optional<RankingState> decode_ranking_state(std::span<const uint8_t> b, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<RankingState> {
    if (why) *why = reason;
    return std::nullopt;
  };
  // Checked first, so that input over the cap is never hashed.
  if (b.size() > kMaxStateBytes) return fail("larger than a state file can be");
  if (b.size() < kHeaderSize + kDigestSize || std::memcmp(b.data(), kMagic, 8) != 0)
    return fail("not a ranking state file");
  // Everything but the trailing digest; the entries must fill it exactly.
  const size_t body = b.size() - kDigestSize;
  const Sha1Digest d = sha1(b.data(), body);
  if (std::memcmp(d.data(), b.data() + body, kDigestSize) != 0) return fail("its check sum does not match");
  RankingState s;
  const uint8_t* date = b.data() + 8;
  s.saved.year = load_le16(date);
  s.saved.month = date[2];
  s.saved.day = date[3];
  s.saved.weekday = date[4];
  if (s.saved.month < 1 || s.saved.month > 12 || s.saved.day < 1 || s.saved.day > 31 || s.saved.weekday > 6)
    return fail("its date is not a date");
  const uint32_t n = load_le32(b.data() + 16);
  if (n > kMaxStateEntries) return fail("too many entries");
  size_t at = kHeaderSize;
  for (uint32_t i = 0; i < n; ++i) {
    // The loop never moves at past body, so this subtraction cannot wrap.
    if (body - at < 2) return fail("cut short");
    const size_t len = load_le16(b.data() + at);
    at += 2;
    if (len == 0 || len > kMaxStatePath) return fail("a path of a length no path has");
    // The path bytes plus the three u64 counts of 8 bytes each.
    if (body - at < len + 24) return fail("cut short");
    std::string path(reinterpret_cast<const char*>(b.data() + at), len);
    at += len;
    PeriodCounts c;
    for (uint64_t& v : c) {
      v = get_u64(b.data() + at);
      at += 8;
    }
    // emplace keeps the first value of a key and reports false for a repeat, so a duplicate path
    // is caught here.
    if (!s.counts.emplace(std::move(path), c).second) return fail("a path listed twice");
  }
  if (at != body) return fail("bytes after the last entry");
  return s;
}

}  // namespace wexa
