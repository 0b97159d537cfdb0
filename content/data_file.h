// Content files of a task. A DataFile reads and writes byte ranges of one file of the task's
// content; while the file is incomplete it lives under its name plus ".!mv". Offsets are
// 64-bit so that files of 2 to 4 GiB serve to their last byte; lengths stay 32-bit as the
// torrent formats store them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync.h"

namespace wexa {

// Suffix of a content file that is still being fetched.
inline constexpr const char* kPartialSuffix = ".!mv";

// An open content file, shared by its DataFile and the sends that still take bytes from it
// (a block queued on a slow socket), so that a close or a rename never cuts a send short:
// the descriptor closes with its last holder.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// Bytes of an open content file that a send takes straight from the file.
struct FileSpan {
  std::shared_ptr<const FileHandle> file;
  uint64_t offset = 0;
  uint32_t length = 0;
};

class DataFile {
 public:
  // Write and read results besides a byte count.
  static constexpr int64_t kFailed = -1;   // short write/read, or the file would not open (read)
  static constexpr int64_t kRefused = -2;  // closed, would not open (write), offset past the end

  DataFile(std::string path, uint32_t length);
  virtual ~DataFile();
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  virtual uint64_t length() const;
  // Writes up to count bytes at offset (clamped to the length); flushed to disk before it
  // returns. Result: bytes written, kFailed or kRefused.
  virtual int64_t write(uint64_t offset, const uint8_t* data, uint32_t count);
  // Reads up to count bytes at offset (clamped to the length). Result: bytes read (all of
  // the clamped count), kFailed or kRefused. A complete file is opened for each read only, unless
  // span() keeps it open.
  virtual int64_t read(uint64_t offset, uint8_t* buffer, uint32_t count);
  // Names count bytes at offset (clamped like read()) of the open file without reading them,
  // for a send that takes them from the file. The handle then stays open for later reads and
  // spans until release(). False when read() would fail, or when the bytes are not all in
  // the file on disk (a HeadCachedFile's head).
  virtual bool span(uint64_t offset, uint32_t count, FileSpan* out);

  // Lets go of the handle of a complete file that span() kept open (it reopens on the next
  // use); spans handed out keep reading their file.
  void release();
  // Closes the handle; every later read and write is refused.
  void close();
  // Renames "<path>.!mv" to "<path>", replacing an older "<path>". 0 when an open partial
  // file was finished, -1 when no handle was open (the rename is still tried).
  virtual int finish();

  const std::string& path() const { return path_; }
  std::string partial_path() const { return path_ + kPartialSuffix; }
  bool partial() const;

 protected:
  bool is_closed() const;

 private:
  bool open_for_write();
  bool open_for_read();
  void close_handle();
  int fd() const { return handle_ ? handle_->fd() : -1; }

  const std::string path_;
  const uint32_t length_;
  mutable CriticalSection lock_;
  std::shared_ptr<const FileHandle> handle_;
  bool closed_ = false;
  bool partial_ = false;
  bool keep_open_ = false;  // a span was handed out: serving goes on, keep the handle
};

// The content of a no-save task: the first min(length, 65,535) bytes stay in memory and only
// the rest goes to disk (file offset = content offset - head size), so the file on disk is
// never the whole content. Never finished.
class HeadCachedFile : public DataFile {
 public:
  static constexpr uint32_t kHeadMax = 65535;

  HeadCachedFile(std::string path, uint32_t length);

  uint64_t length() const override;
  int64_t write(uint64_t offset, const uint8_t* data, uint32_t count) override;
  int64_t read(uint64_t offset, uint8_t* buffer, uint32_t count) override;
  bool span(uint64_t offset, uint32_t count, FileSpan* out) override;
  int finish() override { return -1; }

  uint32_t head_size() const { return static_cast<uint32_t>(head_.size()); }

 private:
  mutable CriticalSection head_lock_;
  std::vector<uint8_t> head_;
};

}  // namespace wexa
