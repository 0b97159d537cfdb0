// The torrent reader: one pass over the bencoded text that recognises a fixed set of keys
// wherever they occur and keeps only their values. Not a general decoder.
//
// Every read is bounded by the buffer; lengths and integers that are negative or do not fit
// 64 bits fail the walk, and so does nesting deeper than kMaxBencodeDepth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content/torrent_meta.h"
#include "content/tracker_url.h"

namespace wexa {

constexpr int kMaxBencodeDepth = 64;
// Tracker URLs looked up per torrent; further ones are dropped like unresolvable ones.
constexpr int kMaxTrackerLookups = 32;

// What a walk found. Offsets are into the walked buffer.
struct TorrentFields {
  bool has_info = false;
  size_t info_offset = 0;
  size_t info_length = 0;
  bool has_pieces = false;
  size_t pieces_offset = 0;
  uint32_t piece_count = 0;
  int64_t piece_length = 0;
  int64_t total_length = 0;
  int64_t creation_date = 0;
  std::string name;
  std::string adurl;
  std::vector<FileEntry> files;
  // Resolved trackers in the order met; primary is the last "announce" that resolved.
  std::vector<TrackerEntry> trackers;
  bool has_primary = false;
  uint32_t primary_ip_net = 0;
  uint16_t primary_port_net = 0;
};

// Walks a torrent (a dictionary). 0 on success, -1 on failure. Tracker URLs go through
// `resolver` (none are kept when it is null).
int walk_torrent(const uint8_t* data, size_t n, const TrackerResolver* resolver, TorrentFields* out);

// A name or path component that may become part of a file path: not empty, not "." or "..",
// without '/', '\' or NUL.
bool safe_path_component(std::string_view s);

// Finds the string value of `key` in the top-level dictionary: [*value_begin, *value_end) spans
// its "N:bytes" text. False when the text is not a dictionary or has no such string.
bool find_top_level_string(const uint8_t* data, size_t n, std::string_view key, size_t* value_begin,
                           size_t* value_end);

}  // namespace wexa
