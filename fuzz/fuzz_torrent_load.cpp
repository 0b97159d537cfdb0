// Torrents as peers send them: load-from-memory on arbitrary bytes, then the read side a task
// uses on whatever loaded. Host names never reach a name server here.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/netaddr.h"
#include "content/bencode_walk.h"
#include "content/torrent_meta.h"
#include "content/tracker_url.h"

using namespace wexa;

static bool numeric_only(const std::string& host, uint32_t* addr) { return parse_ipv4(host, addr); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = (set_tracker_host_lookup(numeric_only), true);
  (void)once;
  TorrentMeta meta("fuzz", "");  // no data folder: nothing is read or written on disk
  if (meta.load_memory(data, size) == 0) {
    // Everything a task reads from a loaded torrent stays inside it.
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < meta.piece_count; ++i) sink = sink ^ meta.piece_hash(i)[19];
    (void)meta.info_hash();
    (void)meta.task_hash();
    int64_t sum = 0;
    for (const FileEntry& f : meta.files) sum += f.length;
    if (!meta.files.empty() && sum != meta.total_length) __builtin_trap();
    if (meta.piece_size(meta.piece_count - 1) == 0) __builtin_trap();
    meta.mark_piece(meta.piece_count - 1);
    meta.mark_all_pieces();
    if (!meta.is_complete()) __builtin_trap();
  }
  size_t b = 0, e = 0;
  if (find_top_level_string(data, size, "adurl", &b, &e) && (b > e || e > size)) __builtin_trap();
  return 0;
}
