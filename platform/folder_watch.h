// Watching a folder tree for files that appear or change.
//
// Contract:
// - open() watches the folder and every folder below it whose name does not begin with '.',
//   at most max_folders in all. Links to folders are not followed (they could lead back up).
//   Folders created or moved in later are watched as they appear, and the files already inside
//   them are reported (they may have been written before their watch began).
// - wait() reports the paths of files that were created, written, closed after writing or moved
//   into the tree, each at most once per call, in no promised order; names beginning with '.'
//   are left out. A report only says "look at this file": the same path may come again, and a
//   path may be gone by the time the caller looks.
// - Whenever a report may have been lost (the system's queue overflowed, or a folder beyond
//   max_folders was left unwatched) wait() says kOverflow once: the caller looks at the whole
//   tree again.
// - wake() may be called from any thread: it ends the wait in progress, or the next one, with
//   kWoken. Everything else belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wexa {

// A regular file's size and the last time its contents or its entry changed (nanoseconds since
// 1970; a copy that keeps the source's modification time still sets it to the time of the
// copy). False for anything but a regular file (a link to one counts).
struct FileFacts {
  int64_t size = 0;
  int64_t changed_ns = 0;
};
bool file_facts(const std::string& path, FileFacts* out);

// Now, in the same clock as FileFacts::changed_ns.
int64_t wall_clock_ns();

class FolderWatch {
 public:
  enum class Wait {
    kChanges,   // *paths holds at least one file
    kTimedOut,  // nothing happened within the time-out
    kOverflow,  // reports were lost: look at the whole tree (paths may hold some too)
    kWoken,     // wake() was called
    kFailed,    // the watch cannot go on (not open, or the system failed)
  };

  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // folder ends in '/'. False, with *why, when the folder itself cannot be watched.
  bool open(const std::string& folder, size_t max_folders, std::string* why);
  Wait wait(uint32_t timeout_ms, std::vector<std::string>* paths);
  void wake();
  // Folders watched now.
  size_t folders() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wexa
