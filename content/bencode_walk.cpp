/*
 * Reads a torrent in one recursive pass: Walker keeps a position and a nesting depth over the
 * buffer, and dict() reads each dictionary's keys, storing the value of each recognised key in the
 * TorrentFields. Nested dictionaries, including those inside unknown lists, go through dict()
 * again, so their keys count too. Tracker URLs are resolved as they are met. find_top_level_string
 * reuses only the generic readers (string, integer, skip_value) with no resolver and no output, so
 * nothing is recorded there.
 */
#include "content/bencode_walk.h"

#include <cstdint>
#include <limits>

namespace wexa {

namespace {

// Space, tab, line feed, vertical tab, form feed and carriage return.
bool is_blank(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Decimal number in [p, end): leading blanks and a sign allowed, stops at the first non-digit.
// False when it does not fit a signed 64-bit value.
bool read_decimal(const uint8_t* p, const uint8_t* end, int64_t* out) {
  while (p < end && is_blank(*p)) ++p;
  bool neg = false;
  if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
  uint64_t v = 0;
  // A negative number may reach 2^63 so that INT64_MIN can be read. The check refuses a digit that
  // would pass the limit: with limit INT64_MAX and v = 922337203685477580, digit 7 still fits and
  // 8 fails.
  const uint64_t limit = neg ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    uint64_t d = *p - '0';
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

class Walker {
 public:
  Walker(const uint8_t* data, size_t n, const TrackerResolver* resolver, TorrentFields* out)
      : p_(data), n_(n), resolver_(resolver), f_(out) {}

  bool top() { return dict(); }

  // Generic parts, also used by find_top_level_string.
  bool string(std::string_view* s);
  bool integer(int64_t* v);
  bool skip_value();
  size_t pos() const { return pos_; }
  bool at(uint8_t c) const { return pos_ < n_ && p_[pos_] == c; }
  bool open(uint8_t c) {
    if (!at(c) || depth_ >= kMaxBencodeDepth) return false;
    ++pos_;
    ++depth_;
    return true;
  }
  void close() {
    ++pos_;
    --depth_;
  }

 private:
  bool dict();
  bool list_skip();
  bool files();
  bool file_entry();
  bool path_list(std::string* path);
  bool tracker_list();
  void tracker(std::string_view url, bool primary);

  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  int depth_ = 0;
  int lookups_ = 0;
  const TrackerResolver* resolver_;
  TorrentFields* f_;
};

// "N:bytes". The length runs up to the first ':'; an 'e' before it fails.
bool Walker::string(std::string_view* s) {
  size_t i = pos_;
  while (i < n_ && p_[i] != ':' && p_[i] != 'e') ++i;
  if (i >= n_ || p_[i] != ':') return false;
  int64_t len = 0;
  if (!read_decimal(p_ + pos_, p_ + i, &len) || len < 0) return false;
  size_t start = i + 1;
  // The length may not run past the buffer: with 3 bytes left after ':', a length of 5 fails.
  if (static_cast<uint64_t>(len) > n_ - start) return false;
  *s = {reinterpret_cast<const char*>(p_ + start), static_cast<size_t>(len)};
  pos_ = start + static_cast<size_t>(len);
  return true;
}

// "i<number>...e": the number, then everything up to and including the next 'e'.
bool Walker::integer(int64_t* v) {
  size_t i = pos_ + 1;
  size_t e = i;
  while (e < n_ && p_[e] != 'e') ++e;
  if (e >= n_) return false;
  if (!read_decimal(p_ + i, p_ + e, v)) return false;
  pos_ = e + 1;
  return true;
}

// Passes over any value without taking anything from it.
bool Walker::skip_value() {
  if (pos_ >= n_) return false;
  uint8_t c = p_[pos_];
  if (c == 'i') {
    int64_t v;
    return integer(&v);
  }
  if (c == 'l' || c == 'd') {
    bool is_dict = c == 'd';
    if (!open(c)) return false;
    while (!at('e')) {
      if (pos_ >= n_) return false;
      std::string_view key;
      // Keys must be strings. The type bytes are refused first because string() would otherwise
      // read a key such as "d3:..." as an empty string, since no digits before ':' read as 0.
      if (is_dict && (p_[pos_] == 'd' || p_[pos_] == 'i' || p_[pos_] == 'l' || !string(&key)))
        return false;
      if (!skip_value()) return false;
    }
    close();
    return true;
  }
  // Any byte other than 'i', 'l' or 'd' is taken as the start of a string.
  std::string_view s;
  return string(&s);
}

void Walker::tracker(std::string_view url, bool primary) {
  if (!resolver_ || lookups_ >= kMaxTrackerLookups) return;
  // Each attempt counts, resolved or not, so at most kMaxTrackerLookups URLs are looked up.
  ++lookups_;
  TrackerEntry t;
  if (resolve_tracker_url(url, *resolver_, &t.ip_net, &t.port_net) != 0) return;
  t.url.assign(url);
  // A later "announce" that resolves replaces the primary tracker recorded earlier.
  if (primary) {
    f_->has_primary = true;
    f_->primary_ip_net = t.ip_net;
    f_->primary_port_net = t.port_net;
  }
  f_->trackers.push_back(std::move(t));
}

bool Walker::dict() {
  if (!open('d')) return false;
  while (!at('e')) {
    if (pos_ >= n_) return false;
    uint8_t k0 = p_[pos_];
    std::string_view key;
    if (k0 == 'd' || k0 == 'i' || k0 == 'l' || !string(&key)) return false;
    if (pos_ >= n_) return false;
    uint8_t c = p_[pos_];
    // Every dictionary value is walked by dict(), so keys inside "info" or deeper are recognised
    // as well.
    if (c == 'd') {
      size_t vstart = pos_;
      if (!dict()) return false;
      if (key == "info") {
        f_->has_info = true;
        f_->info_offset = vstart;
        // For example, a dictionary starting at byte 100 whose 'e' is byte 349 gives offset 100
        // and length 250.
        f_->info_length = pos_ - vstart;
      }
    } else if (c == 'l') {
      bool ok = key == "files" ? files() : key == "announce-list" ? tracker_list() : list_skip();
      if (!ok) return false;
    } else if (c == 'i') {
      int64_t v = 0;
      if (!integer(&v)) return false;
      if (key == "piece length") {
        f_->piece_length = v;
      } else if (key == "length") {
        if (v < 0) return false;
        // A "length" that differs from a nonzero total already found (an earlier "length" or
        // summed file lengths) fails the walk.
        if (f_->total_length != 0 && f_->total_length != v) return false;
        f_->total_length = v;
      }
    } else {
      std::string_view s;
      if (!string(&s)) return false;
      if (key == "pieces") {
        // Fewer than 20 bytes fail; a remainder is ignored, so 45 bytes give 2 pieces. The offset
        // points at the first hash byte, past the "N:" text.
        if (s.size() / 20 == 0) return false;
        f_->has_pieces = true;
        f_->pieces_offset = static_cast<size_t>(reinterpret_cast<const uint8_t*>(s.data()) - p_);
        f_->piece_count = static_cast<uint32_t>(s.size() / 20);
      } else if (key == "announce") {
        tracker(s, true);
      } else if (key == "name") {
        f_->name.assign(s);
      } else if (key == "adurl") {
        f_->adurl.assign(s);
      } else if (key == "creation date") {
        int64_t v = 0;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(s.data());
        // Read from a string value; text that does not fit 64 bits leaves 0.
        f_->creation_date = read_decimal(b, b + s.size(), &v) ? v : 0;
      }
    }
  }
  close();
  return true;
}

// A list under a key the walker does not know: dictionaries inside still count.
bool Walker::list_skip() {
  if (!open('l')) return false;
  while (!at('e')) {
    if (pos_ >= n_) return false;
    uint8_t c = p_[pos_];
    bool ok = c == 'd' ? dict() : c == 'l' ? list_skip() : skip_value();
    if (!ok) return false;
  }
  close();
  return true;
}

bool Walker::files() {
  // Every element must be a file dictionary; anything else fails in file_entry().
  if (!open('l')) return false;
  while (!at('e')) {
    if (!file_entry()) return false;
  }
  close();
  return true;
}

// One file dictionary: "path" list and "length"; other values are passed over.
bool Walker::file_entry() {
  if (!open('d')) return false;
  FileEntry entry;
  bool has_path = false;
  while (!at('e')) {
    if (pos_ >= n_) return false;
    uint8_t k0 = p_[pos_];
    std::string_view key;
    if (k0 == 'd' || k0 == 'i' || k0 == 'l' || !string(&key)) return false;
    if (pos_ >= n_) return false;
    uint8_t c = p_[pos_];
    if (c == 'l' && key == "path") {
      if (!path_list(&entry.path)) return false;
      has_path = true;
    } else if (c == 'l') {
      if (!list_skip()) return false;
    } else if (c == 'i' && key == "length") {
      int64_t v = 0;
      if (!integer(&v)) return false;
      // A content file holds at most 4 GiB - 1 bytes.
      if (v < 0 || v > int64_t{UINT32_MAX}) return false;
      // Keeps the running total inside int64 before adding.
      if (f_->total_length > INT64_MAX - v) return false;
      f_->total_length += v;
      entry.length = static_cast<uint32_t>(v);
    } else {
      // Dictionaries and other values here are passed over unread, so their keys are not
      // recognised.
      if (!skip_value()) return false;
    }
  }
  close();
  // A "path" list with no components yields an empty path and fails too.
  if (!has_path || entry.path.empty()) return false;
  f_->files.push_back(std::move(entry));
  return true;
}

// Path components joined as "/a/b"; each must be a safe component.
bool Walker::path_list(std::string* path) {
  if (!open('l')) return false;
  path->clear();
  while (!at('e')) {
    std::string_view s;
    if (pos_ >= n_ || p_[pos_] == 'd' || p_[pos_] == 'i' || p_[pos_] == 'l' || !string(&s)) return false;
    if (!safe_path_component(s)) return false;
    path->push_back('/');
    // ["a", "b.txt"] becomes "/a/b.txt".
    path->append(s);
  }
  close();
  return true;
}

// Every string of the list, at any depth, is a tracker URL; anything else fails.
bool Walker::tracker_list() {
  if (!open('l')) return false;
  while (!at('e')) {
    if (pos_ >= n_) return false;
    uint8_t c = p_[pos_];
    // Nested tiers such as [["u1", "u2"], ["u3"]] are walked to any depth; none of these URLs
    // becomes primary.
    if (c == 'l') {
      if (!tracker_list()) return false;
    } else if (c == 'd' || c == 'i') {
      return false;
    } else {
      std::string_view url;
      if (!string(&url)) return false;
      tracker(url, false);
    }
  }
  close();
  return true;
}

}  // namespace

bool safe_path_component(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

int walk_torrent(const uint8_t* data, size_t n, const TrackerResolver* resolver, TorrentFields* out) {
  *out = TorrentFields{};
  Walker w(data, n, resolver, out);
  return w.top() ? 0 : -1;
}

bool find_top_level_string(const uint8_t* data, size_t n, std::string_view key, size_t* value_begin,
                           size_t* value_end) {
  Walker w(data, n, nullptr, nullptr);
  if (!w.open('d')) return false;
  while (!w.at('e')) {
    if (w.pos() >= n) return false;
    uint8_t k0 = data[w.pos()];
    std::string_view k;
    if (k0 == 'd' || k0 == 'i' || k0 == 'l' || !w.string(&k)) return false;
    size_t begin = w.pos();
    if (begin >= n) return false;
    uint8_t c = data[begin];
    // A matching key whose value is not a string is passed over, and the search goes on.
    if (k == key && c != 'd' && c != 'l' && c != 'i') {
      std::string_view v;
      if (!w.string(&v)) return false;
      *value_begin = begin;
      *value_end = w.pos();
      return true;
    }
    if (!w.skip_value()) return false;
  }
  // The closing 'e' was reached without a match.
  return false;
}

}  // namespace wexa
