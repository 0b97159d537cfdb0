// A task's content: its data files in torrent order, the pieces being fetched, the cursor from
// which content is wanted and the file a player streams. Seeding tasks only read through it;
// fetching tasks store blocks, accept verified pieces and finish their files.
//
// Locks, in order: the task lock (lock()), then TorrentMeta::bitfield_lock, then the lock of a
// DataFile. The task lock guards the piece buffers, the accept sequence and stream reads. The
// list of data files has a reader/writer lock of its own, taken after the task lock and before
// the bitfield lock, so that uploads read files without the task lock.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "content/data_file.h"
#include "content/piece_buffer.h"
#include "content/torrent_meta.h"
#include "platform/sync.h"

namespace wexa {

class PieceStore {
 public:
  // meta outlives the store (the task owns both). folder: the task's folder, ending in '/'.
  PieceStore(TorrentMeta& meta, std::string folder, bool no_save);
  PieceStore(const PieceStore&) = delete;
  PieceStore& operator=(const PieceStore&) = delete;

  // Also taken by readers of a const task (the torrent it installs replaces sizes and dates).
  CriticalSection& lock() const { return lock_; }
  TorrentMeta& meta() { return meta_; }
  const std::string& folder() const { return folder_; }
  bool no_save() const { return no_save_; }

  // --- starting a task ---
  enum class FetchStart {
    kComplete,  // the content is there and matches: seed it
    kResume,    // a partial file matches: go on from its resume state
    kFresh,     // nothing usable: the torrent comes from peers
    kFailed,    // the content cannot be used (a complete file without a matching torrent, or a
                // partial file of a no-save task, which is deleted)
  };
  // A fetching task that knows its task hash; the content is folder + key.
  FetchStart start_fetch(const TaskHash& hash);
  // A published task (seeding): the torrent in the data folder is (re)written from the
  // content at folder + key when it is missing, does not load, or no longer matches the
  // content's size (announce = tracker_url + "/announce"); then every piece is marked, the
  // task hash is offered to `duplicate` and the data files are created. 0; -1 when no usable
  // torrent can be had; -2 when `duplicate` says another task has the hash (no files then).
  // `pause` is the writer's disk-friendly pause between pieces.
  int start_seed(const std::string& tracker_url, const std::string& adurl,
                 const std::function<bool(const TaskHash&)>& duplicate, bool pause = true);
  // A task that opens a local torrent (a published file, or a fetch without a known hash):
  // the torrent must exist and load. 0, or -1. The caller then refuses a duplicate task hash
  // and calls create_files().
  int open_local_torrent();
  // One data file per file of the torrent (folder + torrent name + file path), or one at
  // folder + key with the total length. -1 (and no files) when there is no torrent or a
  // name would leave the task's folder.
  int create_files();
  // The one content file of a torrent fetched from peers: folder + key with the total
  // length, a HeadCachedFile for a no-save task. -1 as above, or when the content is 4 GiB
  // or more.
  int create_fetched_file();

  // A resume file is trusted only as far as the data files on disk go: it may have outlived
  // its data, or come from another folder's task of the same name; a no-save task, whose
  // head lived in memory, trusts none of it. A task left complete (stopped between its last
  // piece and the rename) has its files finished. Call once the data files are set.
  void trust_resume_on_disk();

  // --- data files ---
  size_t file_count() const;
  uint64_t file_length(size_t i) const;
  // The content offset where file i starts.
  int64_t file_start(size_t i) const;
  void close_files();
  // A seeding task's files, closed for good by close_files() when it was stopped, opened anew
  // for serving again. False (nothing changed) when a file is missing or shorter than its
  // length: there would be nothing to serve.
  bool reopen_seed_files();
  // Renames every partial file to its final name (never for a no-save task).
  void finish_files();
  void clear_files();

  // Reads count bytes from the content offset on across the files, clamped to the content.
  // Bytes read, or -1 when the offset is past the content or a file read fails.
  int64_t read_range(int64_t offset, uint8_t* buffer, uint32_t count);
  // Writes across the files; bytes written, or -1 when the offset is past the content or a
  // file write fails.
  int64_t write_range(int64_t offset, const uint8_t* data, uint32_t count);
  // The count bytes at the content offset as a span of one data file, for a send that takes
  // them straight from the file (the file then stays open until release_files()). False
  // when they are not all in one file on disk: the caller copies them with read_range().
  bool span_range(int64_t offset, uint32_t count, FileSpan* out);
  // Lets go of the complete files' handles that spans kept open (nobody left to serve).
  void release_files();

  // --- pieces being fetched (call with lock() held) ---
  PieceBuffer* find_buffer(uint32_t piece);
  // The buffer of a piece, created with the piece's real size when missing; null for a piece
  // outside the torrent.
  PieceBuffer* open_buffer(uint32_t piece);
  size_t buffer_count() const { return buffers_.size(); }
  void drop_buffers();
  // Picks blocks of a piece that has a buffer; sets the piece's busy bit once every block of
  // it is asked for.
  BlockRun pick_blocks(uint32_t piece, uint32_t wanted, uint32_t now);
  // Gives up requests older than 32 s; a piece that had one is no longer busy.
  void expire_requests(uint32_t now);
  // Gives up the blocks of a request at once (its peer choked or went); the piece is no
  // longer busy when one of them was still outstanding.
  void release_blocks(uint32_t piece, uint32_t begin, uint32_t length);

  enum class Store {
    kIgnored,   // piece present already, no buffer, or the block does not fit
    kStored,    // kept; the piece still misses blocks
    kAccepted,  // the piece completed, verified and was written
    kRejected,  // the piece completed but failed its hash: dropped
    kWriteFailed,  // the piece completed and verified but could not be written: dropped
  };
  // Stores a block (takes the task lock) and accepts the piece once it is complete. With
  // kWriteFailed, *write_error (when given) is the system's error number (ENOSPC: disk full).
  Store store_block(uint32_t piece, uint32_t offset, const uint8_t* data, uint32_t count,
                    int* write_error = nullptr);
  // SHA-1 of the bytes against the piece table. A task without a torrent accepts anything.
  bool verify_piece(const uint8_t* data, uint32_t count, uint32_t piece);
  // Verifies, writes and marks a complete piece, moves the cursor and finishes the files once
  // the task is complete. True when accepted; otherwise the buffer is gone and the piece is
  // no longer busy, and *write_error (when given) is the error number of a failed write, or 0.
  bool accept_piece(uint32_t piece, int* write_error = nullptr);

  // --- cursor and streaming ---
  int64_t cursor() const { return cursor_.load(); }
  // The cursor becomes the start of the first missing piece at or after the offset's piece,
  // or 0 when there is none.
  void set_cursor(int64_t offset);
  size_t stream_file() const { return stream_file_.load(); }
  // 0, or 1 when there is no such file.
  int select_stream_file(uint8_t index);
  // A player starts at this offset of the stream file.
  void stream_start(int64_t file_offset);
  // Copies what is present at the stream file's offset: at most up to the end of its piece,
  // or of its 16 KiB block for a piece still being fetched, never past the file. 0 when
  // nothing is there (yet), -1 when a file read fails.
  int64_t stream_read(int64_t file_offset, uint8_t* buffer, uint32_t count);

  // Deletes the torrent and resume files and every partial content file; complete content
  // files stay.
  void delete_task_files();

 private:
  std::string content_path() const { return folder_ + meta_.key; }
  void set_files(std::vector<std::unique_ptr<DataFile>> files);
  bool content_matches_torrent() const;
  int64_t file_start_locked(size_t i) const;
  // The file that holds the content offset *off (made relative to that file); file_count()
  // when it is past the content. Caller holds files_lock_.
  size_t locate(uint64_t* off) const;
  // Hands part(file, file offset, bytes done) each file the range covers, in order; part
  // returns the bytes it handled or a negative value. Bytes done, or -1.
  template <class Part>
  int64_t across_files(int64_t offset, uint32_t count, Part&& part);

  TorrentMeta& meta_;
  const std::string folder_;
  const bool no_save_;

  mutable CriticalSection lock_;
  mutable std::shared_mutex files_lock_;
  std::vector<std::unique_ptr<DataFile>> files_;
  std::map<uint32_t, std::unique_ptr<PieceBuffer>> buffers_;
  std::atomic<int64_t> cursor_{0};
  std::atomic<size_t> stream_file_{0};
};

}  // namespace wexa
