/*
 * Maps a torrent's piece space onto one or more data files and holds the pieces being fetched.
 * start_fetch, start_seed, create_files and create_fetched_file decide from what is on disk which
 * DataFile objects to build. set_files swaps those objects in under files_lock_, which readers
 * hold shared while walking files_. Blocks go through store_block into a PieceBuffer. A complete
 * buffer is hashed, written across the files, marked in meta_ and dropped, and the cursor moves
 * past the present pieces. stream_read, store_block, accept_piece and finish_files take lock_
 * before files_lock_.
 */
#include "content/piece_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "content/bencode_walk.h"
#include "content/file_ops.h"
#include "content/resume_format.h"
#include "content/torrent_writer.h"

namespace wexa {

namespace {

// Every '/'-separated component of a torrent file path ("/a/b") may become part of a path.
bool safe_relative_path(const std::string& path) {
  // A leading '/' is required. Example: "/a/b" checks "a" and then "b"; a doubled or trailing '/'
  // passes an empty part to safe_path_component.
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  for (;;) {
    size_t end = path.find('/', start);
    std::string_view part(path.data() + start, (end == std::string::npos ? path.size() : end) - start);
    if (!safe_path_component(part)) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace

// folder_ ends in '/' unless it is empty, so paths are built by plain joining.
PieceStore::PieceStore(TorrentMeta& meta, std::string folder, bool no_save)
    : meta_(meta),
      folder_(folder.empty() || folder.back() == '/' ? folder : folder + "/"),
      no_save_(no_save) {}

// --- starting a task ---

PieceStore::FetchStart PieceStore::start_fetch(const TaskHash& hash) {
  if (!safe_path_component(meta_.key)) return FetchStart::kFailed;
  const std::string data = content_path();
  // Tells whether the stored torrent is the task's, without loading a stranger into meta_.
  auto torrent_matches = [&] {
    // A separate TorrentMeta reads the stored torrent, so meta_ stays untouched when that torrent
    // belongs to another task. Lengths above UINT32_MAX are refused because the single data file
    // is built with a 32-bit length.
    TorrentMeta probe(meta_.key, meta_.data_folder, meta_.server);
    return probe.load_file() == 0 && probe.piece_table_digest() == hash &&
           probe.total_length <= int64_t{UINT32_MAX};
  };
  // The torrent and resume files live in the data folder; without one there are none.
  auto delete_torrent_state = [&] {
    if (meta_.data_folder.empty()) return;
    files::remove(meta_.torrent_path());
    files::remove(meta_.resume_path());
  };
  auto delete_state = [&] {
    files::remove(data + kPartialSuffix);
    delete_torrent_state();
  };

  // A complete content file needs a matching torrent. Every piece is then marked present without
  // reading the data.
  if (files::is_regular(data)) {
    if (!torrent_matches() || meta_.load_file() != 0) return FetchStart::kFailed;
    std::vector<std::unique_ptr<DataFile>> v;
    v.push_back(std::make_unique<DataFile>(data, static_cast<uint32_t>(meta_.total_length)));
    set_files(std::move(v));
    meta_.mark_all_pieces();
    return FetchStart::kComplete;
  }
  if (files::is_regular(data + kPartialSuffix)) {
    // A partial file under a foreign torrent is discarded and the task starts fresh. Under no_save
    // a partial file is deleted and the call fails.
    if (!torrent_matches()) {
      delete_state();
      return FetchStart::kFresh;
    }
    if (no_save_) {
      delete_state();
      return FetchStart::kFailed;
    }
    if (meta_.load_file() != 0) return FetchStart::kFailed;
    std::vector<std::unique_ptr<DataFile>> v;
    v.push_back(std::make_unique<DataFile>(data, static_cast<uint32_t>(meta_.total_length)));
    set_files(std::move(v));
    // Only pieces within the bytes on disk are kept. The cursor then moves past the present pieces
    // from where it stands.
    trust_resume_on_disk();
    set_cursor(cursor());
    return FetchStart::kResume;
  }
  // With no data on disk, any torrent or resume file left over is removed.
  delete_torrent_state();
  return FetchStart::kFresh;
}

void PieceStore::trust_resume_on_disk() {
  // Sizes are gathered under the shared lock, which is released before finish_files takes lock_
  // and files_lock_ again.
  std::vector<FileExtent> extents;
  {
    std::shared_lock g(files_lock_);
    for (const auto& f : files_) {
      FileExtent e;
      e.length = static_cast<int64_t>(f->length());
      if (!no_save_) {
        // The partial file's size is used first, then the finished file's. Under no_save on_disk
        // is not measured.
        int64_t n = files::size_of(f->partial_path());
        if (n < 0) n = files::size_of(f->path());
        e.on_disk = std::max<int64_t>(n, 0);
      }
      extents.push_back(e);
    }
  }
  meta_.keep_pieces_on_disk(extents);
  if (meta_.is_complete()) finish_files();
}

bool PieceStore::content_matches_torrent() const {
  // A single file is compared with total_length, and each file of a multi-file torrent with its
  // listed length.
  if (meta_.files.empty()) return files::size_of(content_path()) == meta_.total_length;
  for (const FileEntry& e : meta_.files)
    if (files::size_of(folder_ + meta_.name + e.path) != int64_t{e.length}) return false;
  return true;
}

int PieceStore::start_seed(const std::string& tracker_url, const std::string& adurl,
                           const std::function<bool(const TaskHash&)>& duplicate, bool pause) {
  // Returns -1 on missing names or a failed torrent write, and -2 when duplicate claims the task
  // hash; otherwise it returns create_files' result.
  if (!safe_path_component(meta_.key) || meta_.stem.empty() || meta_.data_folder.empty()) return -1;
  const std::string stem = meta_.data_folder + meta_.stem;
  auto write_and_load = [&] {
    return write_single_file_torrent(content_path(), stem, meta_.key, tracker_url, adurl, pause) == 0 &&
           meta_.load_file() == 0;
  };
  if (!meta_.torrent_exists() || meta_.load_file() != 0) {
    if (!write_and_load()) return -1;
  } else if (!content_matches_torrent()) {
    files::remove(meta_.torrent_path());
    if (!write_and_load()) return -1;
  }
  meta_.mark_all_pieces();
  if (duplicate && duplicate(meta_.task_hash())) return -2;
  return create_files();
}

int PieceStore::open_local_torrent() {
  if (!meta_.torrent_exists() || meta_.load_file() != 0) return -1;
  return 0;
}

int PieceStore::create_files() {
  if (!meta_.has_torrent()) return -1;
  std::vector<std::unique_ptr<DataFile>> v;
  if (meta_.files.empty()) {
    if (!safe_path_component(meta_.key) || meta_.total_length > int64_t{UINT32_MAX}) return -1;
    v.push_back(std::make_unique<DataFile>(content_path(), static_cast<uint32_t>(meta_.total_length)));
  } else {
    if (!safe_path_component(meta_.name)) return -1;
    for (const FileEntry& e : meta_.files) {
      // Each file path is checked component by component before it is joined onto folder_ and the
      // torrent name.
      if (!safe_relative_path(e.path)) return -1;
      v.push_back(std::make_unique<DataFile>(folder_ + meta_.name + e.path, e.length));
    }
  }
  set_files(std::move(v));
  return 0;
}

int PieceStore::create_fetched_file() {
  if (!meta_.has_torrent() || !safe_path_component(meta_.key) ||
      meta_.total_length > int64_t{UINT32_MAX})
    return -1;
  const auto len = static_cast<uint32_t>(meta_.total_length);
  std::vector<std::unique_ptr<DataFile>> v;
  if (no_save_)
    v.push_back(std::make_unique<HeadCachedFile>(content_path(), len));
  else
    v.push_back(std::make_unique<DataFile>(content_path(), len));
  set_files(std::move(v));
  // The torrent came with a resume file of its name: only pieces on disk count.
  trust_resume_on_disk();
  return 0;
}

// --- data files ---

void PieceStore::set_files(std::vector<std::unique_ptr<DataFile>> files) {
  std::unique_lock g(files_lock_);
  files_ = std::move(files);
}

size_t PieceStore::file_count() const {
  std::shared_lock g(files_lock_);
  return files_.size();
}

uint64_t PieceStore::file_length(size_t i) const {
  std::shared_lock g(files_lock_);
  return i < files_.size() ? files_[i]->length() : 0;
}

// Sum of the lengths before file i; an i past the end gives the total. The caller holds
// files_lock_.
int64_t PieceStore::file_start_locked(size_t i) const {
  int64_t start = 0;
  for (size_t k = 0; k < i && k < files_.size(); ++k) start += static_cast<int64_t>(files_[k]->length());
  return start;
}

int64_t PieceStore::file_start(size_t i) const {
  std::shared_lock g(files_lock_);
  return file_start_locked(i);
}

void PieceStore::close_files() {
  std::shared_lock g(files_lock_);
  for (auto& f : files_) f->close();
}

bool PieceStore::reopen_seed_files() {
  std::vector<std::string> paths;
  std::vector<uint64_t> lengths;
  {
    std::shared_lock g(files_lock_);
    for (auto& f : files_) {
      paths.push_back(f->path());
      lengths.push_back(f->length());
    }
  }
  // A file shorter than its length makes the call return false and leaves the closed objects in
  // place.
  for (size_t i = 0; i < paths.size(); ++i)
    if (files::size_of(paths[i]) < static_cast<int64_t>(lengths[i])) return false;
  // New file objects: the old ones refuse every read once closed; sends still holding a
  // span of an old one keep reading it.
  return create_files() == 0;
}

void PieceStore::finish_files() {
  if (no_save_) return;
  Lock t(lock_);
  std::shared_lock g(files_lock_);
  for (auto& f : files_) f->finish();
}

void PieceStore::clear_files() { set_files({}); }

void PieceStore::release_files() {
  std::shared_lock g(files_lock_);
  for (auto& f : files_) f->release();
}

// Turns a global offset into a file index and an offset inside that file. Example: with files of
// 100 and 50 bytes, offset 120 gives index 1 and *off 20. Zero-length files are passed over. The
// caller holds files_lock_.
size_t PieceStore::locate(uint64_t* off) const {
  size_t i = 0;
  while (i < files_.size() && *off >= files_[i]->length()) *off -= files_[i++]->length();
  return i;
}

template <class Part>
int64_t PieceStore::across_files(int64_t offset, uint32_t count, Part&& part) {
  if (offset < 0) return -1;
  std::shared_lock g(files_lock_);
  auto off = static_cast<uint64_t>(offset);
  size_t i = locate(&off);
  if (i == files_.size()) return -1;
  uint32_t done = 0;
  for (; done < count && i < files_.size(); ++i, off = 0) {
    int64_t r = part(*files_[i], off, done);
    if (r < 0) return -1;
    done += static_cast<uint32_t>(r);
  }
  return done;
}

int64_t PieceStore::read_range(int64_t offset, uint8_t* buffer, uint32_t count) {
  return across_files(offset, count, [&](DataFile& f, uint64_t off, uint32_t done) {
    return f.read(off, buffer + done, count - done);
  });
}

int64_t PieceStore::write_range(int64_t offset, const uint8_t* data, uint32_t count) {
  return across_files(offset, count, [&](DataFile& f, uint64_t off, uint32_t done) {
    return f.write(off, data + done, count - done);
  });
}

bool PieceStore::span_range(int64_t offset, uint32_t count, FileSpan* out) {
  if (offset < 0 || count == 0) return false;
  std::shared_lock g(files_lock_);
  auto off = static_cast<uint64_t>(offset);
  size_t i = locate(&off);
  // A range that runs into the next file is copied instead.
  if (i == files_.size() || files_[i]->length() - off < count) return false;
  // The view counts only when the file supplies all count bytes.
  return files_[i]->span(off, count, out) && out->length == count;
}

// --- pieces being fetched ---

PieceBuffer* PieceStore::find_buffer(uint32_t piece) {
  auto it = buffers_.find(piece);
  return it == buffers_.end() ? nullptr : it->second.get();
}

PieceBuffer* PieceStore::open_buffer(uint32_t piece) {
  if (PieceBuffer* b = find_buffer(piece)) return b;
  uint32_t size = meta_.piece_size(piece);
  // A piece whose size is 0 gets no buffer.
  if (size == 0) return nullptr;
  auto& slot = buffers_[piece];
  slot = std::make_unique<PieceBuffer>(piece, size);
  return slot.get();
}

void PieceStore::drop_buffers() { buffers_.clear(); }

BlockRun PieceStore::pick_blocks(uint32_t piece, uint32_t wanted, uint32_t now) {
  PieceBuffer* b = find_buffer(piece);
  if (!b) return {};
  BlockRun run = b->pick(wanted, now);
  // The piece is marked busy only once its last missing block is asked for. expire_requests and
  // release_blocks clear the mark when blocks become missing again.
  if (run.count > 0 && run.last) meta_.set_busy(piece);
  return run;
}

void PieceStore::expire_requests(uint32_t now) {
  for (auto& [piece, b] : buffers_)
    if (b->expire(now)) meta_.clear_busy(piece);
}

void PieceStore::release_blocks(uint32_t piece, uint32_t begin, uint32_t length) {
  PieceBuffer* b = find_buffer(piece);
  if (b == nullptr || length == 0) return;
  // Bytes are turned into blocks, rounding the length up. Example: begin 16384 and length 20000
  // free blocks 1 and 2.
  if (b->release(begin / kBlockSize, (length + kBlockSize - 1) / kBlockSize)) meta_.clear_busy(piece);
}

PieceStore::Store PieceStore::store_block(uint32_t piece, uint32_t offset, const uint8_t* data,
                                          uint32_t count, int* write_error) {
  Lock g(lock_);
  if (meta_.has_piece(piece)) return Store::kIgnored;
  PieceBuffer* b = find_buffer(piece);
  if (!b || !b->store(offset, data, count)) return Store::kIgnored;
  if (!b->complete()) return Store::kStored;
  int error = 0;
  if (accept_piece(piece, &error)) return Store::kAccepted;
  if (error == 0) return Store::kRejected;
  if (write_error) *write_error = error;
  return Store::kWriteFailed;
}

bool PieceStore::verify_piece(const uint8_t* data, uint32_t count, uint32_t piece) {
  if (piece >= meta_.piece_count || data == nullptr) return false;
  const uint8_t* want = meta_.piece_hash(piece);
  // A piece without a stored hash passes unchecked.
  if (want == nullptr) return true;
  Sha1Digest got = sha1(data, count);
  return std::memcmp(got.data(), want, got.size()) == 0;
}

bool PieceStore::accept_piece(uint32_t piece, int* write_error) {
  Lock g(lock_);
  if (write_error) *write_error = 0;
  auto it = buffers_.find(piece);
  if (it == buffers_.end()) return false;
  const PieceBuffer& b = *it->second;
  // A piece that fails its hash or cannot be written leaves nothing behind and is fetched
  // again from scratch (the task decides when: a full disk is not a reason to ask at once).
  bool ok = b.complete() && verify_piece(b.data(), b.length(), piece);
  if (ok) {
    errno = 0;  // a refused write (closed file) sets none
    // A short write also fails the piece. The errno reported is the one the failing call set, or
    // EIO when none was set.
    if (write_range(meta_.piece_offset(piece), b.data(), b.length()) != int64_t{b.length()}) {
      if (write_error) *write_error = errno != 0 ? errno : EIO;
      ok = false;
    }
  }
  // A failed piece loses its buffer and its busy mark, so it can be picked again from nothing.
  if (!ok) {
    buffers_.erase(it);
    meta_.clear_busy(piece);
    return false;
  }
  // The piece is marked before set_cursor so that the cursor moves past it.
  meta_.mark_piece(piece);
  set_cursor(cursor());
  buffers_.erase(it);
  // The files are finished only once every piece is present.
  if (meta_.is_complete()) finish_files();
  return true;
}

// --- cursor and streaming ---

void PieceStore::set_cursor(int64_t offset) {
  // Puts the cursor on the first missing piece at or after the piece holding offset. A bad piece
  // length, an offset outside the content, or no missing piece up to the end gives 0. Example:
  // with piece_length 100, offset 250 and pieces 2 and 3 present, the cursor becomes 400.
  const int64_t len = meta_.piece_length;
  if (len <= 0 || offset < 0 || offset >= meta_.total_length) {
    cursor_ = 0;
    return;
  }
  auto p = static_cast<uint32_t>(offset / len);
  while (p < meta_.piece_count && meta_.has_piece(p)) ++p;
  int64_t start = meta_.piece_offset(p);
  cursor_ = start >= meta_.total_length ? 0 : start;
}

int PieceStore::select_stream_file(uint8_t index) {
  int64_t start;
  {
    std::shared_lock g(files_lock_);
    // Returns 1 for an index past the files.
    if (index >= files_.size()) return 1;
    start = file_start_locked(index);
  }
  stream_file_ = index;
  set_cursor(start);
  return 0;
}

// file_offset counts within the stream file; adding the file's start makes it a global offset.
void PieceStore::stream_start(int64_t file_offset) { set_cursor(file_offset + file_start(stream_file_)); }

int64_t PieceStore::stream_read(int64_t file_offset, uint8_t* buffer, uint32_t count) {
  Lock g(lock_);
  std::shared_lock fg(files_lock_);
  const size_t f = stream_file_;
  // Returns at most the rest of one present piece read from disk, or the rest of one received
  // block copied from a buffer, and never more than the file has left. A return of 0 means the
  // byte has not arrived yet, not end of file.
  if (f >= files_.size() || file_offset < 0) return 0;
  DataFile& file = *files_[f];
  const uint64_t flen = file.length();
  if (static_cast<uint64_t>(file_offset) >= flen || meta_.piece_length <= 0) return 0;
  const int64_t c = file_offset + file_start_locked(f);
  const int64_t p64 = c / meta_.piece_length;
  if (p64 >= meta_.piece_count) return 0;
  const auto p = static_cast<uint32_t>(p64);
  // Example: for a file starting at 1000, file_offset 50 and piece_length 512, c is 1050, p is 2
  // and in_piece is 26.
  const int64_t in_piece = c - meta_.piece_offset(p);
  const uint64_t file_left = flen - static_cast<uint64_t>(file_offset);

  if (meta_.has_piece(p)) {
    uint64_t n = std::min<uint64_t>({count, static_cast<uint64_t>(meta_.piece_size(p) - in_piece), file_left});
    return file.read(static_cast<uint64_t>(file_offset), buffer, static_cast<uint32_t>(n));
  }
  auto it = buffers_.find(p);
  if (it == buffers_.end()) return 0;
  const PieceBuffer& b = *it->second;
  const auto at = static_cast<uint32_t>(in_piece);
  if (!b.has_byte(at)) return 0;
  // The copy stops at the end of the block holding at, clamped to the piece length, because the
  // next block may not have arrived.
  const uint32_t block_end = std::min((at / kBlockSize + 1) * kBlockSize, b.length());
  uint64_t n = std::min<uint64_t>({count, block_end - at, file_left});
  std::memcpy(buffer, b.data() + at, n);
  return static_cast<int64_t>(n);
}

// Removes the torrent, resume and partial files; completed content files are kept.
void PieceStore::delete_task_files() {
  if (!meta_.data_folder.empty()) {
    files::remove(meta_.torrent_path());
    files::remove(meta_.resume_path());
  }
  std::shared_lock g(files_lock_);
  for (auto& f : files_) files::remove(f->partial_path());
}

}  // namespace wexa
