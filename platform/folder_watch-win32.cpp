// FolderWatch over ReadDirectoryChangesW: one overlapped read on the top folder covers the whole
// tree; the folders of the contract (not hidden, at most max_folders) are kept in a set of our
// own, and reports from any other folder are left out. An event of the watch's own wakes a wait.
#include "platform/folder_watch.h"

#include <cstring>
#include <set>
#include <vector>

#include "platform/wide-win32.h"

namespace wexa {

namespace {

// File times count 100 ns steps from 1601; ours count nanoseconds from 1970.
int64_t unix_ns(const FILETIME& t) {
  const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (static_cast<int64_t>(ticks) - 116444736000000000LL) * 100;
}

constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                           FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                           FILE_NOTIFY_CHANGE_CREATION;
// Local folders take more, but a share answers a larger request with nothing at all.
constexpr DWORD kBufferBytes = 64 * 1024;

bool hidden(const std::string& name) { return name.empty() || name[0] == '.'; }

// What a path names now: nothing (gone), a folder, a link to one (never followed), or a file.
enum class Kind { kGone, kFolder, kFolderLink, kFile };
Kind kind_of(const std::string& path) {
  const DWORD a = GetFileAttributesW(win32::widen(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return Kind::kGone;
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return Kind::kFile;
  return (a & FILE_ATTRIBUTE_REPARSE_POINT) ? Kind::kFolderLink : Kind::kFolder;
}

}  // namespace

// The later of the last write and the creation time: a copy keeps its source's write time but
// is created now.
bool file_facts(const std::string& path, FileFacts* out) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(win32::widen(path).c_str(), GetFileExInfoStandard, &d) ||
      (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  out->size = static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
  const int64_t written = unix_ns(d.ftLastWriteTime), created = unix_ns(d.ftCreationTime);
  out->changed_ns = written > created ? written : created;
  return true;
}

int64_t wall_clock_ns() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return unix_ns(now);
}

struct FolderWatch::Impl {
  std::string root;                 // as given, ending in '/'
  size_t max_folders = 0;
  std::set<std::string> folders;    // watched folders, ending in '/'
  win32::Handle dir;                // the top folder, opened for overlapped change reads
  win32::Handle io_done;            // manual reset: the read in flight has completed
  win32::Handle woken;              // auto reset: wake() was called
  OVERLAPPED ov{};
  bool reading = false;             // a read is in flight: ov and buffer belong to the system
  bool lost = false;                // a report was lost since the last wait
  alignas(DWORD) unsigned char buffer[kBufferBytes];
  std::vector<unsigned char> records;  // the last read's records, copied out

  Impl() {
    io_done.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    woken.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  }

  // The system writes into ov and buffer until the read is over: cancel it and wait for its end
  // before they go.
  ~Impl() { stop_reading(); }

  void stop_reading() {
    if (!reading) return;
    CancelIoEx(dir.get(), &ov);
    DWORD n = 0;
    GetOverlappedResult(dir.get(), &ov, &n, TRUE);
    reading = false;
  }

  bool start_read(std::string* why) {
    ResetEvent(io_done.get());
    ov = OVERLAPPED{};
    ov.hEvent = io_done.get();
    if (!ReadDirectoryChangesW(dir.get(), buffer, kBufferBytes, TRUE, kChanges, nullptr, &ov,
                               nullptr)) {
      if (why) *why = root + ": " + win32::error_text(GetLastError());
      return false;
    }
    reading = true;
    return true;
  }

  // Watches the folder and the folders below it; the files found in them go to *found when
  // given (a folder that appeared after the watch began may hold files written before).
  void add_tree(const std::string& folder, std::set<std::string>* found) {
    if (folders.contains(folder)) return;
    if (folders.size() >= max_folders) {
      lost = true;
      return;
    }
    folders.insert(folder);
    WIN32_FIND_DATAW e{};
    HANDLE h = FindFirstFileW(win32::widen(folder + "*").c_str(), &e);
    if (h == INVALID_HANDLE_VALUE) return;  // watched; gone or unreadable meanwhile
    std::vector<std::string> below;
    do {
      const std::string name = win32::narrow(e.cFileName);
      if (hidden(name)) continue;  // also "." and ".."
      if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (!(e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) below.push_back(folder + name + "/");
      } else if (found != nullptr) {
        found->insert(folder + name);
      }
    } while (FindNextFileW(h, &e));
    FindClose(h);
    for (const std::string& b : below) add_tree(b, found);
  }

  // A folder renamed away or removed takes the folders below it along.
  void drop_tree(const std::string& folder) {
    auto it = folders.lower_bound(folder);
    while (it != folders.end() && it->compare(0, folder.size(), folder) == 0) it = folders.erase(it);
  }

  // One record of the system: the path below the top folder ('\' separated) and what happened.
  void take(DWORD action, const std::string& rel, std::set<std::string>* found) {
    std::string path = root, parent = root;
    size_t at = 0;
    for (;;) {  // every step of the path must be a name that is not hidden
      const size_t end = rel.find('\\', at);
      const std::string name = rel.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (hidden(name)) return;
      parent = path;
      path += name;
      if (end == std::string::npos) break;
      path += '/';
      at = end + 1;
    }
    if (action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME) {
      drop_tree(path + "/");
      return;
    }
    if (!folders.contains(parent)) return;  // below an unwatched folder: the overflow said so
    switch (kind_of(path)) {
      case Kind::kFolder:
        if (action != FILE_ACTION_MODIFIED) add_tree(path + "/", found);
        break;
      case Kind::kFolderLink:
        break;
      case Kind::kGone:  // gone already; as a folder it was dropped when its removal came
        if (folders.contains(path + "/")) break;
        [[fallthrough]];
      case Kind::kFile:
        found->insert(path);
        break;
    }
  }

  // The records of a completed read, copied out field by field (the system packs them on
  // DWORD boundaries).
  void take_all(const unsigned char* data, size_t bytes, std::set<std::string>* found) {
    constexpr size_t kHead = 3 * sizeof(DWORD);  // next offset, action, name length in bytes
    for (size_t at = 0; at + kHead <= bytes;) {
      DWORD next = 0, action = 0, name_bytes = 0;
      std::memcpy(&next, data + at, sizeof next);
      std::memcpy(&action, data + at + 4, sizeof action);
      std::memcpy(&name_bytes, data + at + 8, sizeof name_bytes);
      if (at + kHead + name_bytes > bytes) break;
      std::wstring name(name_bytes / sizeof(wchar_t), L'\0');
      std::memcpy(name.data(), data + at + kHead, name.size() * sizeof(wchar_t));
      take(action, win32::narrow(name), found);
      if (next == 0) break;
      at += next;
    }
  }
};

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {}
FolderWatch::~FolderWatch() = default;

bool FolderWatch::open(const std::string& folder, size_t max_folders, std::string* why) {
  Impl& m = *impl_;
  if (!m.io_done.valid() || !m.woken.valid()) {
    if (why) *why = "no event objects: " + win32::error_text(GetLastError());
    return false;
  }
  m.dir.reset(CreateFileW(win32::widen(folder).c_str(), FILE_LIST_DIRECTORY,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!m.dir.valid()) {
    if (why) *why = folder + ": " + win32::error_text(GetLastError());
    return false;
  }
  m.root = folder;
  m.max_folders = max_folders;
  // Reports start with the first read: make it before the walk, so nothing falls in between.
  if (!m.start_read(why)) {
    m.dir.reset();
    return false;
  }
  m.add_tree(folder, nullptr);
  return true;
}

void FolderWatch::wake() {
  if (impl_->woken.valid()) SetEvent(impl_->woken.get());
}

size_t FolderWatch::folders() const { return impl_->folders.size(); }

FolderWatch::Wait FolderWatch::wait(uint32_t timeout_ms, std::vector<std::string>* paths) {
  Impl& m = *impl_;
  if (!m.reading) return Wait::kFailed;
  if (!m.lost) {
    const HANDLE both[2] = {m.woken.get(), m.io_done.get()};
    const DWORD r = WaitForMultipleObjects(2, both, FALSE, timeout_ms);
    if (r == WAIT_OBJECT_0) return Wait::kWoken;
    if (r == WAIT_TIMEOUT) return Wait::kTimedOut;
    if (r != WAIT_OBJECT_0 + 1) return Wait::kFailed;
  }
  std::set<std::string> found;
  // Every read that has completed by now, each followed at once by the next one.
  while (WaitForSingleObject(m.io_done.get(), 0) == WAIT_OBJECT_0) {
    DWORD bytes = 0;
    const bool ok = GetOverlappedResult(m.dir.get(), &m.ov, &bytes, FALSE);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    m.reading = false;
    if (error == ERROR_OPERATION_ABORTED) {
      // The system cancels a read when the thread that made it ends (a watch opened on one
      // thread and waited on by another): read again from this one, and look at the whole
      // tree for what changed meanwhile.
      m.lost = true;
      if (!m.start_read(nullptr)) {
        m.dir.reset();
        return Wait::kFailed;
      }
      continue;
    }
    if (!ok && error != ERROR_NOTIFY_ENUM_DIR) {
      m.dir.reset();  // the top folder went, or the system gave up on it
      return Wait::kFailed;
    }
    // Nothing transferred: the system's records did not fit and were dropped.
    if (!ok || bytes == 0) m.lost = true;
    // The records are read from a copy while the next read already collects.
    m.records.assign(m.buffer, m.buffer + (ok ? bytes : 0));
    if (!m.start_read(nullptr)) {
      m.dir.reset();
      return Wait::kFailed;
    }
    m.take_all(m.records.data(), m.records.size(), &found);
  }
  paths->insert(paths->end(), found.begin(), found.end());
  if (m.lost) {
    m.lost = false;
    return Wait::kOverflow;
  }
  return paths->empty() ? Wait::kTimedOut : Wait::kChanges;
}

}  // namespace wexa
