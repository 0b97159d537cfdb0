// Windows has no change reports here yet: the watch asks its caller to look at the whole tree
// again (kOverflow) every few seconds, which finds new and changed files as the reports would,
// only later.
#include "platform/folder_watch.h"

#include "platform/sync.h"
#include "platform/ticks.h"
#include "platform/wide-win32.h"

namespace wexa {

namespace {

// File times count 100 ns steps from 1601; ours count nanoseconds from 1970.
int64_t unix_ns(const FILETIME& t) {
  const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (static_cast<int64_t>(ticks) - 116444736000000000LL) * 100;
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

namespace {
constexpr uint32_t kLookEveryMs = 5000;
}  // namespace

struct FolderWatch::Impl {
  Event woken;
  bool open = false;
  uint32_t last_look = 0;
};

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {}
FolderWatch::~FolderWatch() = default;

bool FolderWatch::open(const std::string&, size_t, std::string*) {
  impl_->open = true;
  impl_->last_look = tick_count();
  return true;
}

FolderWatch::Wait FolderWatch::wait(uint32_t timeout_ms, std::vector<std::string>* paths) {
  paths->clear();
  if (!impl_->open) return Wait::kFailed;
  const uint32_t since = tick_count() - impl_->last_look;
  const uint32_t left = since >= kLookEveryMs ? 0 : kLookEveryMs - since;
  if (impl_->woken.wait(timeout_ms < left ? timeout_ms : left)) return Wait::kWoken;
  if (tick_count() - impl_->last_look < kLookEveryMs) return Wait::kTimedOut;
  impl_->last_look = tick_count();
  return Wait::kOverflow;
}

void FolderWatch::wake() { impl_->woken.set(); }

size_t FolderWatch::folders() const { return impl_->open ? 1 : 0; }

}  // namespace wexa
