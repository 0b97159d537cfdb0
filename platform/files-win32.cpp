/*
 * Implements the file helpers on Windows. It takes UTF-8 paths and widens them for the
 * wide-character API. Reads and writes are cut into chunks of at most 2^30 bytes because ReadFile
 * and WriteFile take DWORD counts. replace_file calls reset() on its handle before deleting or
 * moving the temporary file, which it opened with no sharing. Once send_output_to has opened a
 * file, write_stdout_whole writes there directly in place of stdout.
 */
#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/wide-win32.h"

namespace wexa {

namespace {

// The default argument is evaluated at each call, so fail runs before any other API call; callers
// that already captured the code pass it explicitly.
bool fail(std::string* why, const std::string& what, DWORD code = GetLastError()) {
  if (why) *why = what + ": " + win32::error_text(code);
  return false;
}

// Either the file or a folder on its path is absent.
bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

ReadStatus read_file_prefix(const std::string& path, size_t max, std::vector<uint8_t>* out,
                            std::string* why) {
  out->clear();
  // Sharing write and delete lets other processes write, rename or delete the file while it is
  // being read.
  win32::Handle f(CreateFileW(win32::widen(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) {
    const DWORD e = GetLastError();
    if (is_missing(e)) return ReadStatus::missing;
    // Passes the code captured above, not a fresh GetLastError().
    fail(why, "cannot open " + path, e);
    return ReadStatus::error;
  }
  // Sized by the file, not by max; one spare byte notices a file that grew meanwhile.
  LARGE_INTEGER size{};
  size_t cap = max;
  if (GetFileSizeEx(f.get(), &size) && size.QuadPart >= 0)
    cap = std::min<uint64_t>(max, static_cast<uint64_t>(size.QuadPart) + 1);
  out->resize(cap);
  size_t got = 0;
  while (got < max) {
    if (got == out->size()) out->resize(std::min(max, out->size() * 2 + 4096));
    // The 1<<30 cap keeps the DWORD cast from truncating; the loop reads the rest in later passes.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(out->size() - got, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(f.get(), out->data() + got, want, &n, nullptr)) {
      fail(why, "cannot read " + path);
      out->clear();
      return ReadStatus::error;
    }
    // Zero bytes with success means end of file.
    if (n == 0) break;
    got += n;
  }
  out->resize(got);
  out->shrink_to_fit();
  return ReadStatus::ok;
}

bool replace_file(const std::string& path, const std::string& temp_path, const void* data,
                  size_t n, std::string* why) {
  const std::wstring temp = win32::widen(temp_path);
  // Share mode 0 keeps others out of the temporary file while it is written; CREATE_ALWAYS
  // truncates a leftover.
  win32::Handle f(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) return fail(why, "cannot create " + temp_path);
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < n) {
    DWORD w = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
    // A zero-byte write counts as failure, so the loop cannot spin.
    if (!WriteFile(f.get(), p + done, want, &w, nullptr) || w == 0) {
      fail(why, "cannot write " + temp_path);
      // The handle is closed first because it was opened with no sharing, which would make the
      // delete fail.
      f.reset();
      DeleteFileW(temp.c_str());
      return false;
    }
    done += w;
  }
  if (!FlushFileBuffers(f.get())) {
    fail(why, "cannot flush " + temp_path);
    f.reset();
    DeleteFileW(temp.c_str());
    return false;
  }
  // Closed before the move for the same sharing reason.
  f.reset();
  // Replaces the old file in one step, and the rename is on the disk when this returns.
  if (!MoveFileExW(temp.c_str(), win32::widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail(why, "cannot rename " + temp_path + " to " + path);
    DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}

bool rename_file(const std::string& from, const std::string& to, std::string* why) {
  // Replaces an existing target, as POSIX rename does.
  if (MoveFileExW(win32::widen(from).c_str(), win32::widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return true;
  return fail(why, "cannot rename " + from + " to " + to);
}

bool make_folder(const std::string& path) {
  const std::wstring w = win32::widen(path);
  if (CreateDirectoryW(w.c_str(), nullptr)) return true;
  // ERROR_ALREADY_EXISTS also covers a plain file; the attribute check gives false for it.
  if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  const DWORD attr = GetFileAttributesW(w.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
}

bool can_create_file(const std::string& path, std::string* why) {
  const std::wstring w = win32::widen(path);
  // CREATE_NEW fails on an existing file, and FILE_FLAG_DELETE_ON_CLOSE removes the probe when the
  // handle goes.
  win32::Handle f(CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (f.valid()) return true;  // removed as the handle closes
  if (GetLastError() == ERROR_FILE_EXISTS) {
    // A leftover from an interrupted run: writable if it can be removed and made again.
    if (!DeleteFileW(w.c_str())) return fail(why, "cannot replace " + path);
    // The exclusive create is tried again once the leftover is deleted.
    return can_create_file(path, why);
  }
  return fail(why, "cannot create " + path);
}

bool is_absolute_path(const std::string& path) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  // "C:\x" and "c:/x" count; "C:x" (relative to that drive's current folder) does not.
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && sep(path[2]))
    return true;
  // A share prefix such as "\\host\s" or "//host/s"; a lone "\x" is not absolute.
  return path.size() >= 2 && sep(path[0]) && sep(path[1]);
}

char path_list_separator() { return ';'; }

namespace {
// Set once by send_output_to and kept open for the life of the process.
std::atomic<HANDLE> output_file{nullptr};
}  // namespace

bool send_output_to(const std::string& path) {
  // The C runtime cannot reopen a stream that never had a handle, so the lines go to the file
  // directly; appending writes each whole line at the end, whoever else writes there.
  HANDLE h = CreateFileW(win32::widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // A second call replaces the earlier handle and closes it.
  if (HANDLE old = output_file.exchange(h)) CloseHandle(old);
  return true;
}

void write_stdout_whole(const std::string& bytes) {
  if (HANDLE h = output_file.load()) {
    DWORD written = 0;
    // The result is not checked; a failed write is dropped.
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    return;
  }
  // The Windows CRT counterpart of flockfile, held across the write and the flush.
  _lock_file(stdout);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
  _unlock_file(stdout);
}

}  // namespace wexa
