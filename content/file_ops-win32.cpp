/*
 * Implements the same files:: operations with Win32 calls, turning each UTF-8 path into UTF-16
 * through win32::widen. Every open shares read, write and delete access, so others can read,
 * rename or remove a file held open here. Handles are HANDLE values cast to int, with -1 for
 * INVALID_HANDLE_VALUE, and as_handle casts them back for each later call. Positioned reads and
 * writes pass their offset in an OVERLAPPED structure and are capped at 1 GiB per call.
 */
#include "content/file_ops.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/wide-win32.h"

namespace wexa::files {

namespace {

// Content files are shared: a send may read a file while it is renamed, replaced or removed.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_file(const std::string& path, DWORD access, DWORD disposition) {
  return CreateFileW(win32::widen(path).c_str(), access, kShareAll, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Maps INVALID_HANDLE_VALUE to -1 so callers test for failure as they do with POSIX descriptors.
int as_int(HANDLE h) {
  return h == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(h));
}

HANDLE as_handle(int h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

DWORD attributes(const std::string& path) { return GetFileAttributesW(win32::widen(path).c_str()); }

// Splits a 64-bit offset into the low and high halves that ReadFile and WriteFile take. Example:
// offset 0x100000010 gives Offset 0x10 and OffsetHigh 1.
OVERLAPPED at(uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

}  // namespace

bool can_open(const std::string& path) {
  // Opens and closes again only to test read access.
  HANDLE h = open_file(path, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

bool is_regular(const std::string& path) {
  DWORD a = attributes(path);
  // Anything that exists and is not a folder counts as regular here.
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

int64_t size_of(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(win32::widen(path).c_str(), GetFileExInfoStandard, &d) ||
      (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return -1;
  // Joins the two 32-bit halves. Example: high 1 and low 5 give 4294967301 bytes.
  return static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
}

bool remove(const std::string& path) {
  if (DeleteFileW(win32::widen(path).c_str())) return true;
  const DWORD e = GetLastError();
  // A missing file and a missing parent folder both count as already removed.
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

bool rename(const std::string& from, const std::string& to) {
  // MOVEFILE_REPLACE_EXISTING lets the rename overwrite an existing target, as POSIX rename does.
  return MoveFileExW(win32::widen(from).c_str(), win32::widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool make_parents(const std::string& path) {
  // Each prefix that ends before a '/' is a folder; a drive ("C:") is skipped.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string folder = path.substr(0, pos);
    // Skips "C:" so CreateDirectoryW is never called on a drive. For "C:/a/b.txt", only "C:/a" is
    // created.
    if (folder.size() == 2 && folder[1] == ':') continue;
    if (!CreateDirectoryW(win32::widen(folder).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return false;
  }
  return true;
}

bool read_all(const std::string& path, size_t max_bytes, std::vector<uint8_t>& out) {
  out.clear();
  // win32::Handle owns the handle, so every return path below closes it.
  win32::Handle f(open_file(path, GENERIC_READ, OPEN_EXISTING));
  if (!f.valid()) return false;
  uint8_t chunk[4096];
  for (;;) {
    DWORD r = 0;
    if (!ReadFile(f.get(), chunk, sizeof chunk, &r, nullptr)) {
      out.clear();
      return false;
    }
    // A zero-byte read is end of file. A read error or a file over max_bytes leaves out empty.
    if (r == 0) return true;
    if (out.size() + r > max_bytes) {
      out.clear();
      return false;
    }
    out.insert(out.end(), chunk, chunk + r);
  }
}

bool replace_atomically(const std::string& path, const uint8_t* data, size_t n) {
  // Passes the bytes and the temporary path beside the target to replace_file.
  return replace_file(path, path + ".tmp", data, n, nullptr);
}

int open_read_write(const std::string& path, bool create) {
  // OPEN_ALWAYS opens an existing file or creates a missing one without truncating. OPEN_EXISTING
  // fails on a missing file.
  return as_int(open_file(path, GENERIC_READ | GENERIC_WRITE, create ? OPEN_ALWAYS : OPEN_EXISTING));
}

int open_read_only(const std::string& path) { return as_int(open_file(path, GENERIC_READ, OPEN_EXISTING)); }

void close_file(int handle) { CloseHandle(as_handle(handle)); }

uint64_t write_at(int handle, uint64_t offset, const uint8_t* data, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    OVERLAPPED o = at(offset + done);
    DWORD w = 0;
    // Caps each call at 1 GiB (1u << 30) so the request fits a DWORD. A larger n takes several
    // calls, each with its own OVERLAPPED offset.
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(n - done, 1u << 30));
    // A failed call or a zero-byte write ends the loop; the caller sees the shortfall in the
    // returned count.
    if (!WriteFile(as_handle(handle), data + done, want, &w, &o) || w == 0) break;
    done += w;
  }
  return done;
}

uint64_t read_at(int handle, uint64_t offset, uint8_t* buffer, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    OVERLAPPED o = at(offset + done);
    DWORD r = 0;
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(n - done, 1u << 30));
    // Zero bytes means end of file, so a read past the end returns fewer than n.
    if (!ReadFile(as_handle(handle), buffer + done, want, &r, &o) || r == 0) break;
    done += r;
  }
  return done;
}

// FlushFileBuffers writes both file data and metadata to disk.
void flush_data(int handle) { FlushFileBuffers(as_handle(handle)); }

}  // namespace wexa::files
