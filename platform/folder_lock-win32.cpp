#include "platform/folder_lock.h"

#include "platform/wide-win32.h"

namespace wexa {

namespace {

HANDLE as_handle(intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

}  // namespace

FolderLock::Result FolderLock::acquire(const std::string& folder, std::string* why) {
  release();
  const std::string path = folder + kFolderLockFile;
  const std::wstring w = win32::widen(path);
  // Others may read the holder's process id but not open it for writing: the open itself is
  // the lock, and the system lets go of it with the holder's last handle, however it ends.
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_SHARING_VIOLATION) {
      if (why) {
        std::string holder;
        HANDLE r = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (r != INVALID_HANDLE_VALUE) {
          char buf[32] = {};
          DWORD n = 0;
          if (ReadFile(r, buf, sizeof buf - 1, &n, nullptr)) holder.assign(buf, n);
          CloseHandle(r);
        }
        *why = holder.empty() ? "another process holds " + path
                              : "process " + holder.substr(0, holder.find('\n')) + " holds " + path;
      }
      return Result::kTaken;
    }
    if (why) *why = path + ": " + win32::error_text(e);
    return Result::kNoLock;
  }
  // Our process id for the next one that is refused.
  const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  SetEndOfFile(h);
  WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  fd_ = static_cast<int>(reinterpret_cast<intptr_t>(h));
  return Result::kHeld;
}

void FolderLock::release() {
  if (fd_ < 0) return;
  CloseHandle(as_handle(fd_));
  fd_ = -1;
}

}  // namespace wexa
