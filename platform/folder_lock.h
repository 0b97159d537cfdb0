// One process at a time per program folder. Two servers on one folder would overwrite each
// other's configuration, resume files and index identity, so the second must not start.
//
// Contract:
// - The lock is a file inside the folder, locked for the holder's whole life. The system lets
//   go of it however the holder ends (exit, crash, SIGKILL): no stale lock is left behind.
// - The file names the holder's process id, so a refusal can say who holds it; the file itself
//   is never removed (removing it could let a third process lock a new file beside the held
//   one).
// - Another FolderLock of the same process on the same folder is refused too.
// - The descriptor is not inherited by programs the holder starts.
#pragma once

#include <string>

namespace wexa {

inline constexpr char kFolderLockFile[] = "WexaServer.lock";

class FolderLock {
 public:
  enum class Result {
    kHeld,      // this object holds the folder from now on
    kTaken,     // another holder has it; *why names it
    kNoLock,    // the lock file can be neither created nor opened; *why says why
  };

  FolderLock() = default;
  ~FolderLock() { release(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // folder ends in '/'.
  Result acquire(const std::string& folder, std::string* why);
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

}  // namespace wexa
