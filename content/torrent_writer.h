// Making torrents for published files and folders, and changing the advertisement URL of a
// stored torrent. Sizes are 32-bit in the torrent format: content of 4 GiB or more is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wexa {

class TorrentMeta;

// The extensions a published file may have (a plain substring test, so ".rm" passes too).
extern const char* const kPublishableExtensions;

// The most files one multi-file torrent may hold.
constexpr size_t kMaxTorrentFiles = 99;

// 16 KiB up to 2 MiB, then 1 KiB times the highest power of two of floor(sqrt(size / 4096)),
// so 16 KiB to 512 KiB.
uint32_t piece_length_for(uint32_t size);

// The name's extension (from the last '.', at most 7 characters, lower-cased) is publishable;
// names without one or with a '!' in it (partial files) are not.
bool publishable_name(std::string_view name);

// One file of the content stream being hashed: exactly `length` bytes are read from it.
struct HashSource {
  std::string path;
  uint32_t length = 0;
};

// Hashes the files as one continuous stream cut into pieces, appending 20 bytes per piece.
// With `pause`, sleeps piece_length / 32768 ms after each piece to spare the disk; without it,
// hashes pieces on every core at once.
// 0 on success, -1 when a file cannot be opened or is shorter than its length.
int hash_pieces(const std::vector<HashSource>& files, uint32_t piece_length, bool pause,
                std::vector<uint8_t>* hashes);

struct TorrentFile {
  std::vector<std::string> components;  // path inside the published folder
  uint32_t length = 0;
};

// The torrent text. `files` empty: single-file torrent of `total` bytes; otherwise the "files"
// list. `announce` is written as is.
std::string torrent_text(const std::string& name, uint32_t total, const std::vector<TorrentFile>& files,
                         uint32_t piece_length, const std::vector<uint8_t>& hashes,
                         const std::string& announce, const std::string& adurl,
                         uint64_t creation_date);

// Writes <stem>.torrent for the file at data_path (announce = tracker_url + "/announce").
// A folder goes to the multi-file writer (after deleting an old <stem>.torrent). 0 or -1.
int write_single_file_torrent(const std::string& data_path, const std::string& stem,
                              const std::string& name, const std::string& tracker_url,
                              const std::string& adurl, bool pause = true);

// Writes <stem>.torrent for the 1 to 99 files found under the folder data_path, named after
// the folder. 0 or -1.
int write_multi_file_torrent(const std::string& data_path, const std::string& stem,
                             const std::string& name, const std::string& tracker_url,
                             const std::string& adurl, bool pause = true);

// Rewrites the "adurl" value of <data folder><key>.torrent (outside the info dictionary, so
// the task hash stays) and stores it in the record. 0, or 2 when the torrent cannot be read,
// has no adurl, or cannot be written.
int replace_adurl(TorrentMeta& meta, const std::string& adurl);

}  // namespace wexa
