/*
 * Implements the file helpers on POSIX. Reads go into a buffer sized by the file and capped at
 * max. A replacement is written to a temporary file, which is synced, closed and renamed over the
 * target, and then the folder is synced. The Fd guard closes descriptors on every early return,
 * and release() hands a descriptor over to an explicit close whose error is checked. fail() turns
 * errno into the *why text. Standard output can be reopened in append mode, and whole writes to it
 * are made under the stdio lock.
 */
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace wexa {

namespace {

// Closes a descriptor on scope exit.
struct Fd {
  // The owned descriptor; -1 means none, so the destructor closes nothing.
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Gives up ownership so the caller can close the descriptor and check the result; the guard then
  // does nothing.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Reads errno, so every caller calls it before the unlink cleanup that could change errno; it
// returns false so callers can return its result directly.
bool fail(std::string* why, const std::string& what) {
  if (why) *why = what + ": " + std::strerror(errno);
  return false;
}

// The folder to sync after a rename: "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

ReadStatus read_file_prefix(const std::string& path, size_t max, std::vector<uint8_t>* out,
                            std::string* why) {
  out->clear();
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    // A missing file, or a non-folder on the way to it, gives missing rather than error and leaves
    // *why untouched.
    if (errno == ENOENT || errno == ENOTDIR) return ReadStatus::missing;
    fail(why, "cannot open " + path);
    return ReadStatus::error;
  }
  // Sized by the file, not by max, so a small file costs small memory; one spare byte
  // notices a file that grew meanwhile.
  struct stat st {};
  size_t cap = max;
  if (::fstat(f.fd, &st) == 0 && st.st_size >= 0)
    cap = std::min(max, static_cast<size_t>(st.st_size) + 1);
  out->resize(cap);
  size_t got = 0;
  while (got < max) {
    // Grows the buffer only when it filled before max. For example, cap 101 and a file that grew
    // to 5000 bytes: got reaches 101, so the size becomes min(max, 101*2+4096 = 4298). A max of 0
    // skips the loop and returns ok with out empty.
    if (got == out->size()) out->resize(std::min(max, out->size() * 2 + 4096));
    ssize_t n = ::read(f.fd, out->data() + got, out->size() - got);
    // A signal interrupted the read before any data came; the read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail(why, "cannot read " + path);
      out->clear();
      return ReadStatus::error;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Trims to the bytes actually read and gives back the spare capacity.
  out->resize(got);
  out->shrink_to_fit();
  return ReadStatus::ok;
}

bool replace_file(const std::string& path, const std::string& temp_path, const void* data,
                  size_t n, std::string* why) {
  // O_TRUNC discards a temporary file left by an earlier attempt.
  Fd f(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (f.fd < 0) return fail(why, "cannot create " + temp_path);
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(f.fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes also counts as failure, so the loop cannot spin.
    if (w <= 0) {
      fail(why, "cannot write " + temp_path);
      ::unlink(temp_path.c_str());
      return false;
    }
    done += static_cast<size_t>(w);
  }
  // The data must be on the disk before the rename, or a crash could leave path naming an
  // incomplete file.
  if (::fsync(f.fd) != 0) {
    fail(why, "cannot flush " + temp_path);
    ::unlink(temp_path.c_str());
    return false;
  }
  // close can report delayed write errors, so its result decides success.
  if (::close(f.release()) != 0) {
    fail(why, "cannot close " + temp_path);
    ::unlink(temp_path.c_str());
    return false;
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    fail(why, "cannot rename " + temp_path + " to " + path);
    ::unlink(temp_path.c_str());
    return false;
  }
  // Make the rename itself durable; a failure here leaves a valid file either way.
  Fd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
  return true;
}

bool rename_file(const std::string& from, const std::string& to, std::string* why) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  return fail(why, "cannot rename " + from + " to " + to);
}

bool make_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  struct stat st {};
  // errno is read before stat can change it; EEXIST for a plain file still gives false.
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool can_create_file(const std::string& path, std::string* why) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (f.fd < 0) {
    if (errno == EEXIST) {
      // A leftover from an interrupted run: writable if it can be removed and made again.
      if (::unlink(path.c_str()) != 0) return fail(why, "cannot replace " + path);
      // The exclusive create is tried again once the leftover is gone.
      return can_create_file(path, why);
    }
    return fail(why, "cannot create " + path);
  }
  ::unlink(path.c_str());
  return true;
}

bool is_absolute_path(const std::string& path) { return !path.empty() && path.front() == '/'; }

char path_list_separator() { return ':'; }

bool send_output_to(const std::string& path) {
  return std::freopen(path.c_str(), "a", stdout) != nullptr;
}

void write_stdout_whole(const std::string& bytes) {
  // The lock is held across both the write and the flush, so other threads' stdio output cannot
  // land between them.
  flockfile(stdout);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

}  // namespace wexa
