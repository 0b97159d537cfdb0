/*
 * Opens content files lazily under lock_ and shares each open descriptor through a FileHandle, so
 * sends holding a FileSpan outlive closes and renames. Writes go to the "<path>.!mv" file. Reads
 * try that name first and fall back to the complete file, and a complete file is closed after each
 * read unless span() set keep_open_, which lasts until release(). finish() moves the partial file
 * to its final name. HeadCachedFile splits every offset between its in-memory head and a shorter
 * DataFile holding the rest.
 */
#include <algorithm>
#include <cstring>

#include "content/data_file.h"
#include "content/file_ops.h"

namespace wexa {

FileHandle::~FileHandle() {
  if (fd_ >= 0) files::close_file(fd_);
}

DataFile::DataFile(std::string path, uint32_t length) : path_(std::move(path)), length_(length) {}

DataFile::~DataFile() { close_handle(); }

uint64_t DataFile::length() const { return length_; }

bool DataFile::partial() const {
  Lock g(lock_);
  return partial_;
}

bool DataFile::is_closed() const {
  Lock g(lock_);
  return closed_;
}

void DataFile::close_handle() {
  // Drops only this object's share; spans handed out keep the descriptor open.
  handle_.reset();
  keep_open_ = false;
}

void DataFile::release() {
  Lock g(lock_);
  // A partial file stays open until close or finish, as it always does.
  if (partial_) {
    keep_open_ = false;
    return;
  }
  close_handle();
}

void DataFile::close() {
  Lock g(lock_);
  close_handle();
  closed_ = true;
}

bool DataFile::open_for_write() {
  if (handle_) return true;
  if (!files::make_parents(path_)) return false;
  std::string p = partial_path();
  int fd = files::open_read_write(p, true);
  if (fd < 0) return false;
  handle_ = std::make_shared<const FileHandle>(fd);
  partial_ = true;
  return true;
}

bool DataFile::open_for_read() {
  if (handle_) return true;
  int fd = files::open_read_write(partial_path(), false);
  // partial_ records which name opened, so read() knows whether to keep the handle.
  partial_ = fd >= 0;
  if (fd < 0) fd = files::open_read_only(path_);
  if (fd < 0) return false;
  handle_ = std::make_shared<const FileHandle>(fd);
  return true;
}

int64_t DataFile::write(uint64_t offset, const uint8_t* data, uint32_t count) {
  Lock g(lock_);
  if (closed_ || offset > length_ || !open_for_write()) return kRefused;
  // Clamped to the end: with length 100, offset 90 and count 20 write 10 bytes; an offset equal to
  // the length writes none.
  uint64_t n = std::min<uint64_t>(count, length_ - offset);
  if (files::write_at(fd(), offset, data, n) != n) return kFailed;
  files::flush_data(fd());
  return static_cast<int64_t>(n);
}

int64_t DataFile::read(uint64_t offset, uint8_t* buffer, uint32_t count) {
  Lock g(lock_);
  if (closed_) return kRefused;
  if (offset > length_) return kFailed;
  if (!open_for_read()) return kFailed;
  uint64_t n = std::min<uint64_t>(count, length_ - offset);
  const uint64_t done = files::read_at(fd(), offset, buffer, n);
  // Complete files are not kept open between reads (many published files, few handles)
  // unless a span keeps one open while its task serves.
  if (!partial_ && !keep_open_) close_handle();
  return done == n ? static_cast<int64_t>(n) : kFailed;
}

bool DataFile::span(uint64_t offset, uint32_t count, FileSpan* out) {
  Lock g(lock_);
  if (closed_ || offset > length_ || !open_for_read()) return false;
  keep_open_ = true;
  out->file = handle_;
  out->offset = offset;
  out->length = static_cast<uint32_t>(std::min<uint64_t>(count, length_ - offset));
  return true;
}

int DataFile::finish() {
  Lock g(lock_);
  if (!handle_) {
    files::rename(partial_path(), path_);
    return -1;
  }
  // Spans handed out keep the old handle, which reads the same file under its new name.
  close_handle();
  // rename() replaces an existing complete file in one step.
  files::rename(partial_path(), path_);
  partial_ = false;
  return 0;
}

HeadCachedFile::HeadCachedFile(std::string path, uint32_t length)
    : DataFile(std::move(path), length - std::min(length, kHeadMax)),
      head_(std::min(length, kHeadMax)) {}

uint64_t HeadCachedFile::length() const { return head_.size() + DataFile::length(); }

int64_t HeadCachedFile::write(uint64_t offset, const uint8_t* data, uint32_t count) {
  if (is_closed() || offset > length()) return kRefused;
  uint64_t n = std::min<uint64_t>(count, length() - offset);
  // Offset 65,000 with count 1,000 puts 535 bytes in the head and the other 465 at file offset 0.
  uint64_t in_head = offset < head_.size() ? std::min<uint64_t>(n, head_.size() - offset) : 0;
  if (in_head > 0) {
    // Only head_ is guarded here; the file part takes lock_ inside DataFile::write().
    Lock g(head_lock_);
    std::memcpy(head_.data() + offset, data, in_head);
  }
  if (n > in_head) {
    int64_t w = DataFile::write(offset + in_head - head_.size(), data + in_head,
                                static_cast<uint32_t>(n - in_head));
    if (w < 0) return w;
    if (static_cast<uint64_t>(w) != n - in_head) return kFailed;
  }
  return static_cast<int64_t>(n);
}

bool HeadCachedFile::span(uint64_t offset, uint32_t count, FileSpan* out) {
  // The head is served from memory by copying; only bytes wholly past it come from the file.
  if (offset < head_.size()) return false;
  return DataFile::span(offset - head_.size(), count, out);
}

int64_t HeadCachedFile::read(uint64_t offset, uint8_t* buffer, uint32_t count) {
  if (is_closed()) return kRefused;
  if (offset > length()) return kFailed;
  uint64_t n = std::min<uint64_t>(count, length() - offset);
  // Split like write(): the head bytes are copied first, and the rest is read from the file,
  // shifted back by the head size.
  uint64_t in_head = offset < head_.size() ? std::min<uint64_t>(n, head_.size() - offset) : 0;
  if (in_head > 0) {
    Lock g(head_lock_);
    std::memcpy(buffer, head_.data() + offset, in_head);
  }
  if (n > in_head) {
    int64_t r = DataFile::read(offset + in_head - head_.size(), buffer + in_head,
                               static_cast<uint32_t>(n - in_head));
    if (r < 0) return r;
    // A short file read fails the whole call, even though the head bytes were already copied.
    if (static_cast<uint64_t>(r) != n - in_head) return kFailed;
  }
  return static_cast<int64_t>(n);
}

}  // namespace wexa
