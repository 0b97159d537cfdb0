/*
 * Serves the instance lock and the window messages through files in runtime_folder(). The lock is
 * an open-file-description write lock on "<name>.lock", held for as long as InstanceLock keeps the
 * descriptor open. The window is a Unix stream socket "<class>.sock" served by one listener
 * thread, one client at a time: the client sends a word and a line end, the handler runs, and the
 * client gets "ok\n" back. A sender connects without blocking and retries while the backlog is
 * full, then waits for that reply until its deadline. stop() wakes the thread through an eventfd,
 * joins it, and unlinks the socket file only while its inode is still the one bound.
 */
#include "platform/instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace wexa {
namespace {

// A sender that connects and says nothing is dropped after this long, so it cannot hold the
// window's messages up.
constexpr int kListenerReadTimeoutMs = 2000;
// Reading stops once the word has grown past this, so a sender cannot make the buffer grow without
// bound; input that long can never equal either word.
constexpr size_t kMaxWordBytes = 64;
// Sent only after the handler has returned; send_window_message compares these exact bytes.
constexpr const char* kReply = "ok\n";

// An empty string stays empty.
std::string with_slash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

// A lock or window-class name as a file name: '/', '%', control bytes and a leading '.' as %XX.
std::string file_name(const std::string& name) {
  // Escaping '%' too keeps different names apart: ".a/b" becomes "%2Ea%2Fb".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    auto u = static_cast<unsigned char>(name[i]);
    if (u < 0x20 || u == 0x7F || u == '/' || u == '%' || (i == 0 && u == '.')) {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += name[i];
    }
  }
  return out;
}

// Our own folder: a real directory (not a link), owned by us, entered by nobody else.
bool private_folder(const std::string& path) {
  // EEXIST is accepted, so the checks below must vet a folder that someone else may have made
  // first.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow links, so a link planted in the folder's place fails S_ISDIR.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return false;
  // Clears any group or other bits that an existing folder of ours carries.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic, so deadlines are not moved by changes to the wall clock.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Used as a poll time-out: 0 once the deadline has passed, so poll only checks readiness.
int remaining(uint64_t deadline) {
  uint64_t now = now_ms();
  return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// Owns one descriptor and closes it when destroyed; release() hands it on without closing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Open-file-description locks: like flock (owned by the open file, released when it closes or
// the process ends) and, unlike flock, they can be tested without being taken.
flock whole_file(short type) {
  flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  // A length of 0 reaches to the end of the file, whatever its size.
  l.l_len = 0;
  return l;
}

std::string lock_path(const std::string& name) {
  std::string folder = runtime_folder();
  if (folder.empty() || name.empty()) return {};
  return folder + file_name(name) + ".lock";
}

bool socket_address(const std::string& class_name, sockaddr_un* addr, std::string* path) {
  std::string folder = runtime_folder();
  if (folder.empty() || class_name.empty()) return false;
  *path = folder + file_name(class_name) + ".sock";
  // sun_path needs room for the terminating NUL left by the memset; a path that long fails rather
  // than being cut short.
  if (path->size() >= sizeof addr->sun_path) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path->data(), path->size());
  return true;
}

const char* word_of(WindowMessage m) { return m == WindowMessage::kActivate ? "activate" : "destroy"; }

// Connects to the window socket; -1 when no listener is there (or it stays busy to deadline).
int connect_window(const std::string& class_name, uint64_t deadline) {
  sockaddr_un addr;
  std::string path;
  if (!socket_address(class_name, &addr, &path)) return -1;
  for (;;) {
    // Non-blocking, so a full backlog gives EAGAIN at once instead of a blocking connect.
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid()) return -1;
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      return s.release();
    // A full backlog answers EAGAIN: the listener is there but busy; try again shortly.
    if (errno != EAGAIN || remaining(deadline) == 0) return -1;
    ::usleep(10 * 1000);
  }
}

}  // namespace

std::string runtime_folder() {
  std::string base;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
    base = with_slash(x) + "wexa";
  } else {
    base = "/tmp/wexa-" + std::to_string(::getuid());
  }
  // "" when the folder cannot be vetted; lock_path and socket_address then fail.
  return private_folder(base) ? base + "/" : std::string();
}

bool InstanceLock::acquire(const std::string& name) {
  release();
  std::string path = lock_path(name);
  if (path.empty()) return false;
  // The file stays after release; only the lock on it marks a running instance.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  flock l = whole_file(F_WRLCK);
  // SETLK does not wait: it fails at once while another open description holds the lock.
  if (::fcntl(fd.get(), F_OFD_SETLK, &l) != 0) return false;
  handle_ = fd.release();  // kept open: the lock lives as long as the descriptor
  return true;
}

void InstanceLock::release() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

bool instance_lock_held(const std::string& name) {
  std::string path = lock_path(name);
  if (path.empty()) return false;
  // No file means the lock has never been made here, so nobody holds it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  flock l = whole_file(F_WRLCK);
  // GETLK takes nothing: it reports a conflicting lock in l_type, or sets F_UNLCK.
  if (::fcntl(fd.get(), F_OFD_GETLK, &l) != 0) return false;
  return l.l_type != F_UNLCK;
}

// ---- the window socket ----

struct WindowListener::State {
  Fd sock;
  Fd wake;
  std::string path;
  // Taken just after bind, so stop() can tell our socket file from one bound later.
  ino_t inode = 0;
  Handler handler;
  std::thread thread;

  void serve_one(int client) {
    // One word with an optional line end, read within the time-out.
    std::string word;
    uint64_t deadline = now_ms() + kListenerReadTimeoutMs;
    // Ends at a line end, past kMaxWordBytes, when the peer closes, or at the deadline.
    while (word.size() <= kMaxWordBytes && word.find('\n') == std::string::npos) {
      pollfd p{client, POLLIN, 0};
      int n = ::poll(&p, 1, remaining(deadline));
      if (n < 0 && errno == EINTR) continue;
      // A time-out or a poll error drops the client without an answer.
      if (n <= 0) return;
      char buf[kMaxWordBytes];
      ssize_t got = ::recv(client, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      // The peer closed its end: what arrived so far is the word.
      if (got <= 0) break;
      word.append(buf, static_cast<size_t>(got));
    }
    // "activate\n" becomes "activate"; "activate\r\n" keeps its '\r' and matches nothing.
    if (!word.empty() && word.back() == '\n') word.pop_back();
    WindowMessage m;
    if (word == "activate") m = WindowMessage::kActivate;
    else if (word == "destroy") m = WindowMessage::kDestroy;
    else return;  // a bare connect (find_window) or anything else
    // The handler runs before the reply, so a sender's wait covers the handler.
    handler(m);
    (void)::send(client, kReply, std::strlen(kReply), MSG_NOSIGNAL);
  }

  void run() {
    for (;;) {
      pollfd p[2] = {{wake.get(), POLLIN, 0}, {sock.get(), POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // A readable eventfd means stop() was called; a poll error also ends the thread.
      if (n < 0 || p[0].revents) return;
      if (p[1].revents & POLLIN) {
        // While descriptors run out, the pending connection stays readable, so the pause below
        // keeps poll from spinning.
        Fd client(::accept4(sock.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.valid()) serve_one(client.get());
        else if (errno == EMFILE || errno == ENFILE) ::usleep(100 * 1000);  // no busy loop
      }
    }
  }
};

WindowListener::WindowListener() = default;

WindowListener::~WindowListener() { stop(); }

bool WindowListener::start(const std::string& class_name, Handler handler, std::string* why) {
  stop();
  auto fail = [why](const std::string& what) {
    // errno is cleared first, so a failure that no system call caused, such as a missing handler,
    // gets no suffix.
    if (why) *why = what + (errno ? std::string(": ") + std::strerror(errno) : std::string());
    return false;
  };
  errno = 0;
  if (!handler) return fail("no handler");
  auto st = std::make_unique<State>();
  sockaddr_un addr;
  if (!socket_address(class_name, &addr, &st->path))
    return fail("no usable socket path for " + class_name + " in the runtime folder");
  st->sock.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!st->sock.valid()) return fail("cannot create a local socket");
  ::unlink(st->path.c_str());  // left by an instance that ended
  // bind fails while the socket file exists, hence the unlink just before it.
  if (::bind(st->sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("cannot bind " + st->path);
  struct stat sb {};
  if (::stat(st->path.c_str(), &sb) == 0) st->inode = sb.st_ino;
  if (::listen(st->sock.get(), 8) != 0) {
    ::unlink(st->path.c_str());
    return fail("cannot listen on " + st->path);
  }
  st->wake.reset(::eventfd(0, EFD_CLOEXEC));
  if (!st->wake.valid()) {
    ::unlink(st->path.c_str());
    return fail("cannot create an eventfd");
  }
  st->handler = std::move(handler);
  // The thread uses a raw pointer; stop() joins the thread before state_ drops the State.
  State* raw = st.get();
  st->thread = std::thread([raw] { raw->run(); });
  state_ = std::move(st);
  return true;
}

void WindowListener::stop() {
  if (!state_) return;
  // Adding to the eventfd counter makes it readable and wakes the thread's poll.
  uint64_t one = 1;
  (void)!::write(state_->wake.get(), &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
  // Only our own socket file goes; a later instance may have bound its own in its place.
  struct stat sb {};
  // If another instance has bound a new file at this path, the inode differs and that file stays.
  if (::stat(state_->path.c_str(), &sb) == 0 && sb.st_ino == state_->inode)
    ::unlink(state_->path.c_str());
  state_.reset();
}

bool send_window_message(const std::string& class_name, WindowMessage m, int timeout_ms) {
  // A time-out of 0 or less puts the deadline at now: one connect, and only data already there is
  // read.
  uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
  Fd s(connect_window(class_name, deadline));
  if (!s.valid()) return false;
  std::string line = std::string(word_of(m)) + "\n";
  // The whole line must go in one send; a short send counts as failure.
  if (::send(s.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return false;
  std::string reply;
  while (reply.size() < std::strlen(kReply)) {
    pollfd p{s.get(), POLLIN, 0};
    int n = ::poll(&p, 1, remaining(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buf[16];
    ssize_t got = ::recv(s.get(), buf, sizeof buf, 0);
    // The socket is non-blocking, so recv may still answer EAGAIN after poll: poll again.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    reply.append(buf, static_cast<size_t>(got));
  }
  return reply == kReply;
}

bool find_window(const std::string& class_name, int timeout_ms) {
  // Connects and closes without a word; the listener drops such a bare connect without calling the
  // handler.
  Fd s(connect_window(class_name, now_ms() + static_cast<uint64_t>(timeout_ms)));
  return s.valid();
}

}  // namespace wexa
