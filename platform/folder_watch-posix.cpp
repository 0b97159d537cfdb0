// FolderWatch over inotify: one watch per folder, an eventfd for wake().
#include "platform/folder_watch.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace wexa {

namespace {

// IN_ONLYDIR refuses to watch a path that is not a folder, and IN_DONT_FOLLOW refuses to follow a
// symlink at the watched path itself.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

// Skips every name starting with '.', which includes "." and "..", and skips empty names.
bool hidden(const char* name) { return name[0] == '.' || name[0] == '\0'; }

}  // namespace

bool file_facts(const std::string& path, FileFacts* out) {
  struct stat st {};
  // stat follows symlinks, so a link to a regular file counts and a link to a folder does not.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  out->size = st.st_size;
  // The later of mtime and ctime, so a rename or permission change also moves changed_ns even when
  // the contents kept their mtime.
  out->changed_ns = std::max(ns(st.st_mtim), ns(st.st_ctim));
  return true;
}

int64_t wall_clock_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Shared state of one watch: the inotify descriptor, the wake eventfd, the map from watch
// descriptors to folders, and a flag for reports that may have been missed.
struct FolderWatch::Impl {
  int inotify = -1;
  // An eventfd counter: wake() adds 1, and wait() reads it, which resets it to zero.
  int wake = -1;
  size_t max_folders = 0;
  std::map<int, std::string> folders;  // watch descriptor -> folder path ending in '/'
  bool lost = false;                   // a report was lost since the last wait

  ~Impl() {
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
  }

  // Watches the folder and the folders below it; the files found in them go to *found when
  // given (a folder that appeared after the watch began may hold files written before).
  bool add_tree(const std::string& folder, std::set<std::string>* found, std::string* why) {
    // At the limit the folder stays unwatched; lost tells the next wait that changes may have been
    // missed.
    if (folders.size() >= max_folders) {
      lost = true;
      return false;
    }
    const int wd = ::inotify_add_watch(inotify, folder.c_str(), kFolderEvents);
    if (wd < 0) {
      if (why) *why = folder + ": " + std::strerror(errno);
      if (errno == ENOSPC) lost = true;  // the system's watch limit: a folder goes unwatched
      return false;
    }
    folders[wd] = folder;
    DIR* d = ::opendir(folder.c_str());
    // The watch is already in place, so this still counts as success.
    if (d == nullptr) return true;  // watched; gone or unreadable meanwhile
    std::vector<std::string> below;
    while (dirent* e = ::readdir(d)) {
      if (hidden(e->d_name)) continue;
      const std::string path = folder + e->d_name;
      struct stat st {};
      // lstat keeps a symlink to a folder from being descended; such links are reported as files.
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode))
        below.push_back(path + "/");
      else if (found != nullptr && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        found->insert(path);
    }
    ::closedir(d);
    // Failures below only show through lost; the top folder's result is what callers see.
    for (const std::string& b : below) add_tree(b, found, nullptr);
    return true;
  }
};

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {
  // A failed eventfd leaves wake at -1, which open() reports.
  impl_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

FolderWatch::~FolderWatch() = default;

bool FolderWatch::open(const std::string& folder, size_t max_folders, std::string* why) {
  if (impl_->wake < 0) {
    if (why) *why = std::string("no wake-up event: ") + std::strerror(errno);
    return false;
  }
  impl_->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl_->inotify < 0) {
    if (why) *why = std::string("no folder watch: ") + std::strerror(errno);
    return false;
  }
  impl_->max_folders = max_folders;
  // The initial scan passes no found set, so files already present are not reported.
  if (impl_->add_tree(folder, nullptr, why)) return true;
  ::close(impl_->inotify);  // nothing is watched: wait() fails rather than wait for nothing
  impl_->inotify = -1;
  return false;
}

void FolderWatch::wake() {
  const uint64_t one = 1;
  // The `(void)!` silences the unused-result warning; a failed write is harmless, since an unread
  // wake is already pending.
  if (impl_->wake >= 0) (void)!::write(impl_->wake, &one, sizeof one);
}

size_t FolderWatch::folders() const { return impl_->folders.size(); }

FolderWatch::Wait FolderWatch::wait(uint32_t timeout_ms, std::vector<std::string>* paths) {
  Impl& m = *impl_;
  if (m.inotify < 0) return Wait::kFailed;
  pollfd p[2] = {{m.inotify, POLLIN, 0}, {m.wake, POLLIN, 0}};
  // With a loss pending, the poll is skipped so kOverflow comes back at once after the queue is
  // drained.
  if (!m.lost) {
    const int n = ::poll(p, 2, static_cast<int>(timeout_ms));
    // A signal is reported as a timeout, so the caller simply waits again.
    if (n < 0) return errno == EINTR ? Wait::kTimedOut : Wait::kFailed;
    // A wake wins over file events, which stay queued for the next wait.
    if (p[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(m.wake, &v, sizeof v);
      return Wait::kWoken;
    }
    if (n == 0) return Wait::kTimedOut;
  }
  std::set<std::string> found;
  // The kernel's records: a fixed header, then the name padded with NULs.
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(m.inotify, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking, so an empty queue gives -1 (EAGAIN) and ends the loop.
    if (got <= 0) break;
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(got);) {
      inotify_event ev;
      // Copied out because a record after a name is not guaranteed to be aligned.
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* name = buf + at + sizeof ev;
      // len counts the name with its NUL padding, so this lands on the next record.
      at += sizeof ev + ev.len;
      if (ev.mask & IN_Q_OVERFLOW) {
        m.lost = true;
        continue;
      }
      // Sent when a watch ends, for example when its folder was deleted; the descriptor may be
      // reused later.
      if (ev.mask & IN_IGNORED) {  // the folder went
        m.folders.erase(ev.wd);
        continue;
      }
      auto f = m.folders.find(ev.wd);
      // Unknown watches, events with no name (about the watched folder itself) and hidden names
      // are skipped.
      if (f == m.folders.end() || ev.len == 0 || hidden(name)) continue;
      // strnlen drops the NUL padding from the name.
      const std::string path = f->second + std::string(name, ::strnlen(name, ev.len));
      if (ev.mask & IN_ISDIR) {
        // A new or moved-in folder is watched and its files listed, since files written before its
        // watch began would give no events.
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) m.add_tree(path + "/", &found, nullptr);
      } else {
        found.insert(path);
      }
    }
  }
  // The set sorts the paths and keeps one of each, so a file written in several events is reported
  // once; entries already in *paths are kept.
  paths->insert(paths->end(), found.begin(), found.end());
  if (m.lost) {
    m.lost = false;
    return Wait::kOverflow;
  }
  // Events that named nothing reportable, such as an empty new folder, count as a timeout.
  return paths->empty() ? Wait::kTimedOut : Wait::kChanges;
}

}  // namespace wexa
