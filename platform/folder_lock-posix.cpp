#include "platform/folder_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

namespace wexa {

FolderLock::Result FolderLock::acquire(const std::string& folder, std::string* why) {
  release();
  const std::string path = folder + kFolderLockFile;
  // A folder we may not write can still be locked through a lock file that is already there.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = path + ": " + std::strerror(errno);
    return Result::kNoLock;
  }
  // flock locks belong to the open file description, so a second open in this same process
  // is refused as well.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (why) {
      char buf[32] = {};
      const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      const std::string holder = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
      if (e == EWOULDBLOCK)
        *why = holder.empty() ? "another process holds " + path
                              : "process " + holder.substr(0, holder.find('\n')) + " holds " + path;
      else
        *why = path + ": " + std::strerror(e);
    }
    ::close(fd);
    return e == EWOULDBLOCK ? Result::kTaken : Result::kNoLock;
  }
  // Our process id for the next one that is refused (best effort: a read-only file keeps
  // the old text).
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    ssize_t w = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)w;
  }
  fd_ = fd;
  return Result::kHeld;
}

void FolderLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the last descriptor of the description unlocks it
  fd_ = -1;
}

}  // namespace wexa
