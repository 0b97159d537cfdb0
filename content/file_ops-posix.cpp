/*
 * Implements the files:: operations with POSIX calls. It covers whole-file helpers (existence,
 * size, removal, rename, parent folders, bounded reads, replacement through a flushed temporary
 * file) and positioned I/O on plain descriptors. Every open goes through open_retry. Interrupted
 * opens, writes and positioned calls are repeated, and the write loops carry on after short
 * transfers. The callers pass descriptors from open_read_write or open_read_only to write_at,
 * read_at and flush_data, and finally to close_file.
 */
#include "content/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace wexa::files {

namespace {

// O_CLOEXEC keeps the descriptor out of programs started later. An open cut short by a signal is
// tried again rather than reported as a failure.
int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Loops because write may take fewer bytes than asked. A zero return counts as failure, so the
// loop cannot spin. Example: for n=10000, if the first write takes 4096, the next call gets p+4096
// and 5904.
bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Opens and at once closes, only to test read access.
bool can_open(const std::string& path) {
  int fd = open_retry(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool is_regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A folder and a missing path both give -1, so callers cannot tell them apart.
int64_t size_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// An already absent file counts as success, so removing twice is harmless. errno is read only when
// unlink failed.
bool remove(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool make_parents(const std::string& path) {
  // Each prefix that ends before a '/' is a folder; the root itself is skipped.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    // For "/a/b/c.dat", mkdir is tried on "/a" and then "/a/b". The last component is never
    // created, and an existing folder (EEXIST) is passed over.
    std::string folder = path.substr(0, pos);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Reads 4096-byte chunks until end of file. With max_bytes 5000 and a 6000-byte file, the second
// chunk makes 4096+1904 > 5000 and the call fails.
bool read_all(const std::string& path, size_t max_bytes, std::vector<uint8_t>& out) {
  out.clear();
  int fd = open_retry(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  uint8_t chunk[4096];
  bool ok = true;
  for (;;) {
    ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    if (out.size() + static_cast<size_t>(r) > max_bytes) {
      ok = false;
      break;
    }
    out.insert(out.end(), chunk, chunk + r);
  }
  ::close(fd);
  // A failed read never leaves partial data behind in out.
  if (!ok) out.clear();
  return ok;
}

bool replace_atomically(const std::string& path, const uint8_t* data, size_t n) {
  std::string tmp = path + ".tmp";
  int fd = open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  // fsync runs before the rename so the new bytes are on disk before they appear under path.
  bool ok = write_all(fd, data, n) && ::fsync(fd) == 0;
  // close runs even after a failed write so the descriptor is released; its result joins ok.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  // On any failure the temporary is removed and the old file stays as it was.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// Opens an existing file first and creates one only when that fails, so an existing file is never
// truncated.
int open_read_write(const std::string& path, bool create) {
  int fd = open_retry(path.c_str(), O_RDWR);
  if (fd < 0 && create) fd = open_retry(path.c_str(), O_RDWR | O_CREAT, 0666);
  return fd;
}

int open_read_only(const std::string& path) { return open_retry(path.c_str(), O_RDONLY); }

void close_file(int handle) { ::close(handle); }

// Positioned writes leave the descriptor's own offset alone, so no seek is needed. An error or a
// zero write stops the loop, and the count reached so far is returned.
uint64_t write_at(int handle, uint64_t offset, const uint8_t* data, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(handle, data + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<uint64_t>(w);
  }
  return done;
}

uint64_t read_at(int handle, uint64_t offset, uint8_t* buffer, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(handle, buffer + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<uint64_t>(r);
  }
  return done;
}

// Flushes the file's data, not necessarily metadata such as timestamps.
void flush_data(int handle) { ::fdatasync(handle); }

}  // namespace wexa::files
