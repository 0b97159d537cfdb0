/*
 * Holds the display rules the manager pages share: which files count as media, how byte counts and
 * rates become short texts with a unit, and how two cells of a sorted column compare. The size and
 * speed texts pick the largest unit from B, KB and MB that keeps the value at 1 or more and
 * truncate to a whole number. From 1 GB they switch to two decimals. The cell comparison chooses
 * numeric, date or locale text order by looking only at the first cell.
 */
#include "manager/core/media_format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wexa::manager {

namespace {

// Fills a fixed 64-byte buffer with printf-style output; snprintf cuts longer output at the
// buffer's end.
template <class... A>
std::string format(const char* f, A... a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a...);
  return buf;
}

constexpr uint64_t kKB = 1024, kMB = 1024 * 1024, kGB = 1024 * 1024 * 1024;

// An empty view passes the loop untouched and counts as numeric.
bool numeric_text(std::string_view s) {
  for (char c : s) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return true;
}

bool date_text(std::string_view s) {
  if (s.size() != 10 || s[2] != '/' || s[5] != '/') return false;
  for (size_t i : {0, 1, 3, 4, 6, 7, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Packs dd/mm/yyyy as yyyy × 10000 + mm × 100 + dd, so plain integer order is year, then month,
// then day; text that is not a date gives 0.
int date_key(std::string_view s) {
  if (!date_text(s)) return 0;
  auto num = [&](size_t at, size_t n) { return std::atoi(std::string(s.substr(at, n)).c_str()); };
  return num(6, 4) * 10000 + num(3, 2) * 100 + num(0, 2);
}

template <class T>
int three_way(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

bool media_name(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return std::string_view(kMediaExtensions).find(name.substr(dot)) != std::string_view::npos;
}

bool media_file(std::string_view name, uint64_t size) { return size > kMediaMinSize && media_name(name); }

// Only the low 32 bits of the size reach the test, so 4 GB + 100 bytes (truncated to 100) fails
// the minimum, while 4 GB + 100000 passes.
bool media_file_low32(std::string_view name, uint64_t size) {
  return media_file(name, static_cast<uint32_t>(size));
}

// For example 1536 gives "1 KB", since the division rounds down, and 3 × 2^30 gives "3.00 GB".
std::string size_text(uint64_t v, ByteForm form) {
  if (v < kKB) {
    const char* f = form == ByteForm::kB ? "%d B" : form == ByteForm::kBYTE ? "%d BYTE" : "%d 字节";
    return format(f, static_cast<int>(v));
  }
  if (v < kMB) return format("%d KB", static_cast<int>(v / kKB));
  if (v < kGB) return format("%d MB", static_cast<int>(v / kMB));
  return format("%.2f GB", static_cast<double>(v) / kGB);
}

std::string speed_text(uint64_t v) {
  if (v < kKB) return format("%d B/s", static_cast<int>(v));
  if (v < kMB) return format("%d KB/s", static_cast<int>(v / kKB));
  if (v < kGB) return format("%d MB/s", static_cast<int>(v / kMB));
  return format("%.2f GB/s", static_cast<double>(v) / kGB);
}

std::string kb_speed_text(uint64_t v) { return format("%llu KB/s", static_cast<unsigned long long>(v / kKB)); }

std::string peer_speed_text(uint64_t v) {
  if (v > 1023) return kb_speed_text(v);
  return format("%d B/s", static_cast<int>(v));
}

// The second cell is parsed the same way as the first even when it is not of that kind; atof of
// non-numeric text gives 0, and a non-date gives key 0.
int compare_cells(std::string_view a, std::string_view b) {
  if (numeric_text(a)) {
    return three_way(std::atof(std::string(a).c_str()), std::atof(std::string(b).c_str()));
  }
  if (date_text(a)) return three_way(date_key(a), date_key(b));
  const int c = std::strcoll(std::string(a).c_str(), std::string(b).c_str());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace wexa::manager
