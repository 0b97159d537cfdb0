// What the server knows about one task from its torrent: names, sizes, piece hashes, trackers,
// the advertisement URL, plus the task's have/busy bitfields and traffic meters.
//
// Locks (order: task lock, then bitfield_lock, then any file lock):
//   bitfield_lock  both bitfields, have_bytes, bytes_gained and the .mem resume file
//   upload_lock    upload meter and upload totals
//   download_lock  download meter
// The torrent fields (raw .. trackers) change only while a load runs, on the thread that starts
// the task or received the torrent; other threads read them once the task has a torrent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest.h"
#include "common/rate_meter.h"
#include "platform/sync.h"

namespace wexa {

struct FileExtent;
struct ProcessState;

// Largest torrent accepted, in bytes.
constexpr size_t kMaxTorrentBytes = 393215;
// Largest piece length a task accepts (64 MiB): a piece is held in memory while it arrives.
constexpr int64_t kMaxPieceLength = int64_t{64} << 20;

struct FileEntry {
  std::string path;     // "/a/b": every component prefixed with '/'; appended to folder + name
  uint32_t length = 0;  // bytes (files of 4 GiB or more are refused at load)
};

struct TrackerEntry {
  std::string url;
  uint32_t ip_net = 0;    // IPv4, network order
  uint16_t port_net = 0;  // network order
};

class TorrentMeta {
 public:
  // key: the published file's name with its extension; names <data_folder><key>.torrent/.mem
  // (the stem is the key until a caller gives the task another one).
  // data_folder ends in '/'; empty means the task keeps no files there (no .mem is written).
  // server: whose index server the network's own tracker stands for when a torrent loads
  // (it decides the task hash); none: that tracker stands for nothing.
  TorrentMeta(std::string key, std::string data_folder, const ProcessState* server = nullptr);
  TorrentMeta(const TorrentMeta&) = delete;
  TorrentMeta& operator=(const TorrentMeta&) = delete;

  // Loads <data_folder><stem>.torrent. 0 on success, -1 on failure.
  int load_file();
  // Loads a torrent received from a peer (a private copy is kept). 0 on success, -1 on failure.
  // Trackers already known are kept; everything else comes from the new torrent.
  int load_memory(const uint8_t* data, size_t n);
  // On failure both loads leave the record exactly as it was and touch no file. Success needs
  // a well-formed torrent with an "info" dictionary, a safe name (and safe file paths), a
  // positive piece length and ceil(total length / piece length) piece hashes.

  bool has_torrent() const { return !raw.empty(); }

  // 20-byte hash of piece i (callers check i < piece_count); null without a torrent.
  const uint8_t* piece_hash(uint32_t i) const {
    return raw.empty() ? nullptr : raw.data() + pieces_offset + size_t{i} * 20;
  }
  // The info dictionary's bencoded bytes ("d...e"), empty without a torrent.
  std::string_view info_bytes() const {
    return {reinterpret_cast<const char*>(raw.data()) + info_offset, info_length};
  }
  // SHA-1 over the piece table (piece_count * 20 bytes).
  Sha1Digest piece_table_digest() const;
  // SHA-1 over the info dictionary: the usual info-hash.
  Sha1Digest info_hash() const;
  // The task hash, fixed at load: piece-table digest when the primary tracker is the
  // network's own (its address is the index server's), else the info-hash.
  const TaskHash& task_hash() const { return task_hash_; }

  // Bytes in piece i: piece_length, or less for the last piece; 0 past the end.
  uint32_t piece_size(uint32_t i) const;
  // Content offset where piece i starts (64-bit).
  int64_t piece_offset(uint32_t i) const { return int64_t{i} * piece_length; }

  // --- piece bookkeeping (each takes bitfield_lock) ---
  // Nonzero if piece i is present; 0 for i >= piece_count or without a bitfield.
  bool has_piece(uint32_t i);
  // Sets bit i, clears its busy bit, adds its size to have_bytes and bytes_gained and rewrites
  // the .mem file. -1 for i out of range or no bitfield; 0 otherwise (also when already set).
  int mark_piece(uint32_t i);
  // A published file is complete by construction: every bit set, have_bytes = total length.
  // Spare bits of the last byte are set too; the .mem file is not written.
  void mark_all_pieces();
  // Total length nonzero and have_bytes equal to it.
  bool is_complete();
  bool is_busy(uint32_t i);
  void set_busy(uint32_t i);
  void clear_busy(uint32_t i);
  // Copy of the have bitfield (bitfield_bytes long; empty without a torrent).
  std::vector<uint8_t> have_copy();
  // <data_folder><stem>.torrent can be opened for reading.
  bool torrent_exists() const;

  // --- trackers ---
  // URL of the tracker with that address and port (network order), or "".
  std::string tracker_url(uint32_t ip_net, uint16_t port_net) const;
  // Inserts an entry; an entry with the same URL is kept. Used when a tracker redirects.
  void add_tracker(const TrackerEntry& e);

  // --- meters (each takes its own lock) ---
  uint32_t upload_rate();    // bytes per second; needs two samples in the window
  uint32_t download_rate();  // bytes per second
  void add_upload(uint32_t bytes);
  void add_download(uint32_t bytes);

  // --- resume file <data_folder><stem>.mem (caller holds bitfield_lock) ---
  // Reads it into the zeroed bitfield; a file of the wrong size or for another total length
  // is deleted and the task starts empty.
  void load_resume();
  // Rewrites it whole and atomically; nothing happens without a data folder. False on failure.
  bool save_resume();
  std::string resume_path() const { return data_folder + stem + ".mem"; }
  // Keeps only the pieces whose bytes are in the data files on disk (takes bitfield_lock);
  // the resume file is rewritten, or removed once no piece is left, when any piece went.
  // Returns the bytes of the pieces dropped.
  int64_t keep_pieces_on_disk(const std::vector<FileExtent>& extents);
  std::string torrent_path() const { return data_folder + stem + ".torrent"; }

  // --- identity of the record ---
  std::string key;
  // What the torrent and resume files in the data folder are named after: the key, or for a
  // second published file of one name (another folder) a stem of its own. Set before start.
  std::string stem;
  std::string data_folder;
  const ProcessState* server;

  // --- from the torrent ---
  std::vector<uint8_t> raw;        // the whole torrent text as loaded
  uint32_t info_offset = 0;        // span of the "info" value inside raw
  uint32_t info_length = 0;
  uint32_t pieces_offset = 0;      // piece table inside raw: piece_count * 20 bytes
  uint32_t piece_count = 0;
  uint32_t bitfield_size = 0;      // ceil(piece_count / 8)
  int64_t piece_length = 0;        // positive, at most INT32_MAX
  int64_t total_length = 0;
  int64_t creation_date = 0;
  std::string name;
  std::string adurl;
  std::vector<FileEntry> files;    // multi-file torrents only, in torrent order
  uint32_t primary_ip_net = 0;     // primary tracker (last "announce" that resolved)
  uint16_t primary_port_net = 0;
  std::map<std::string, TrackerEntry> trackers;  // by URL, byte-wise order

  // --- piece state (bitfield_lock) ---
  std::vector<uint8_t> have;       // bitfield_size bytes
  std::vector<uint8_t> busy;       // bitfield_size bytes: pieces a download is fetching
  int64_t have_bytes = 0;          // bytes of verified pieces
  int64_t bytes_gained = 0;        // bytes added to `have` since the record was created

  // --- traffic ---
  RateMeter upload_meter;          // upload_lock
  RateMeter download_meter;        // download_lock
  std::array<uint64_t, 4> upload_totals{};  // upload_lock; every upload adds to all four

  CriticalSection bitfield_lock;
  CriticalSection upload_lock;
  CriticalSection download_lock;

 private:
  int load_bytes(std::vector<uint8_t> bytes, bool keep_trackers);

  TaskHash task_hash_{};
};

}  // namespace wexa
