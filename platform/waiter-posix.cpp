/*
 * Implements the socket waiter with poll() over the slots' descriptors, plus an eventfd that
 * interrupts a running poll. Each slot has a kind and, for TCP streams, a phase read from the
 * kernel's TCP state; the phase decides what interest() asks poll for. apply() turns poll's
 * results into pending events. wait() drops untaken level events, then loops: it builds the poll
 * set under the mutex, polls unlocked, maps results back to slots by id and returns the lowest
 * pending slot. add, select and rearm_write write to the eventfd while a poll runs, so it is
 * rebuilt with the new interest.
 */
#include "platform/waiter.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace wexa {
namespace {

enum class Kind { kListener, kStream, kDatagram };

// Where a stream socket stands. poll() on a TCP socket that never connected reports a
// hang-up at once, and a closed or failed one keeps reporting it, so those are not polled.
enum class Phase {
  kFresh,       // no connect issued yet
  kConnecting,  // connect in progress
  kConnected,
  kClosed,      // close reported; polled only while unread data remains
  kDead,        // connect failed; nothing more to report
};

// id comes from a counter that only grows, so a wait can still find its slot after remove() has
// moved slots during the unlocked poll. pending holds recorded events until events() takes them.
struct Slot {
  int fd = -1;
  uint32_t mask = 0;
  void* context = nullptr;
  uint64_t id = 0;
  Kind kind = Kind::kDatagram;
  Phase phase = Phase::kConnected;
  // Set when one kNetWrite may be reported and cleared when it is. POLLOUT is asked only while
  // this is set, so a writable socket does not wake every poll.
  bool write_armed = false;
  NetworkEvents pending;
};

// These are levels: wait() discards them when untaken and polls again, so they recur while data or
// connections remain.
constexpr uint32_t kLevelEvents = kNetRead | kNetAccept;

int socket_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // A failed query reads as that failure's errno, so it also counts as an error.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int tcp_state(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // Returns -1 when TCP_INFO cannot be read; observe() treats that like TCP_CLOSE.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

int unread_bytes(int fd) {
  int n = 0;
  // A failed ioctl counts as no unread data.
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 3 s and 250,000,000 ns give 3250 ms.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void record(Slot& s, uint32_t bit, NetError err = NetError::kOk) {
  // Bits outside the interest mask are dropped, and a bit recorded twice keeps the later error.
  if (!(s.mask & bit)) return;
  s.pending.events |= bit;
  switch (bit) {
    case kNetRead: s.pending.read_error = err; break;
    case kNetWrite: s.pending.write_error = err; break;
    case kNetAccept: s.pending.accept_error = err; break;
    case kNetConnect: s.pending.connect_error = err; break;
    case kNetClose: s.pending.close_error = err; break;
    default: break;
  }
}

// A failure makes the slot kDead, and interest() never polls it again. A success arms the first
// kNetWrite.
void connect_done(Slot& s, int err) {
  if (err != 0) {
    record(s, kNetConnect, net_error_from_code(err));
    s.pending.connect_code = err;
    s.phase = Phase::kDead;
  } else {
    record(s, kNetConnect);
    s.phase = Phase::kConnected;
    s.write_armed = true;
  }
}

// Learns the phase of a stream socket that was fresh. `first` is the look at add time: a
// socket connected before it was added reports no connect completion.
void observe(Slot& s, bool first) {
  int st = tcp_state(s.fd);
  if (st == TCP_LISTEN) {
    s.kind = Kind::kListener;  // added before listen() was called
  } else if (st == TCP_SYN_SENT) {
    s.phase = Phase::kConnecting;
  } else if (st == TCP_CLOSE || st < 0) {
    int err = socket_error(s.fd);
    if (err != 0) connect_done(s, err);
  } else if (first) {
    s.phase = Phase::kConnected;
    s.write_armed = true;
  } else {
    connect_done(s, 0);
  }
}

// The poll() interest of a slot, 0 when it is not to be polled now.
short interest(Slot& s) {
  switch (s.kind) {
    case Kind::kListener:
      return (s.mask & kNetAccept) ? POLLIN : 0;
    case Kind::kDatagram: {
      short ev = (s.mask & kNetRead) ? POLLIN : 0;
      if ((s.mask & kNetWrite) && s.write_armed) ev |= POLLOUT;
      return ev;
    }
    case Kind::kStream:
      break;
  }
  switch (s.phase) {
    case Phase::kFresh:
      // A fresh stream is re-examined at each wait because a connect or listen() may have been
      // issued since. Once observe() changes its kind or phase, interest() runs again with the new
      // state.
      observe(s, false);
      if (s.kind == Kind::kListener) return interest(s);
      // A still-fresh or dead stream gets 0, so poll never sees its immediate hang-up.
      return s.phase == Phase::kFresh || s.phase == Phase::kDead ? 0 : interest(s);
    case Phase::kConnecting:
      // A completed connect shows as writable, a failed one as POLLERR or POLLHUP, which poll
      // reports without being asked.
      return POLLOUT;
    case Phase::kConnected: {
      // POLLIN and POLLRDHUP are asked whatever the mask, so a peer close is seen. record() drops
      // the bits the mask lacks.
      short ev = POLLIN | POLLRDHUP;
      if ((s.mask & kNetWrite) && s.write_armed) ev |= POLLOUT;
      return ev;
    }
    case Phase::kClosed: {
      short ev = (s.mask & kNetRead) && unread_bytes(s.fd) > 0 ? POLLIN : 0;
      if ((s.mask & kNetWrite) && s.write_armed) ev |= POLLOUT;
      return ev;
    }
    case Phase::kDead:
      return 0;
  }
  return 0;
}

void apply(Slot& s, short re) {
  // POLLNVAL means the descriptor is not open. Making the slot a dead stream makes interest()
  // return 0 from then on.
  if (re & POLLNVAL) {
    s.phase = Phase::kDead;
    s.kind = Kind::kStream;
    return;
  }
  if (s.kind == Kind::kListener) {
    if (re & POLLERR) record(s, kNetAccept, net_error_from_code(socket_error(s.fd)));
    else if (re & POLLIN) record(s, kNetAccept);
    return;
  }
  if (s.kind == Kind::kDatagram) {
    // A pending datagram error (e.g. port unreachable) is consumed by the next receive.
    if (re & (POLLIN | POLLERR)) record(s, kNetRead);
    if ((re & POLLOUT) && s.write_armed) {
      record(s, kNetWrite);
      s.write_armed = false;
    }
    return;
  }
  // Completion is either a nonzero SO_ERROR or writability. With no error and no POLLOUT, the slot
  // stays connecting.
  if (s.phase == Phase::kConnecting) {
    int err = socket_error(s.fd);
    if (err != 0 || (re & POLLOUT)) connect_done(s, err);
    return;
  }
  if (s.phase == Phase::kConnected && (re & (POLLRDHUP | POLLHUP | POLLERR))) {
    int err = (re & POLLERR) ? socket_error(s.fd) : 0;
    record(s, kNetClose, net_error_from_code(err));
    if (err == 0 && unread_bytes(s.fd) > 0) record(s, kNetRead);
    s.phase = Phase::kClosed;
  } else if (re & POLLIN) {
    record(s, kNetRead);
  }
  if ((re & POLLOUT) && s.write_armed) {
    record(s, kNetWrite);
    s.write_armed = false;
  }
}

}  // namespace

// m guards slots and the flags. fds and ids are touched only by the thread inside wait().
struct SocketWaiter::Impl {
  mutable std::mutex m;
  std::vector<Slot> slots;
  uint64_t next_id = 1;
  int wake_fd = -1;
  bool woken = false;
  // True only while poll runs unlocked; other threads write to wake_fd only then.
  bool waiting = false;
  // The poll set of the current wait, kept to spare an allocation per wait.
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;

  void poke() {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
  // One read of the eventfd returns its whole counter and resets it to zero, so any number of
  // pokes is cleared at once.
  void drain() {
    uint64_t v;
    (void)!::read(wake_fd, &v, sizeof v);
  }
  int first_pending() const {
    for (size_t i = 0; i < slots.size(); ++i)
      if (slots[i].pending.events) return static_cast<int>(i);
    return -1;
  }
};

SocketWaiter::SocketWaiter() : impl_(std::make_unique<Impl>()) {
  // EFD_NONBLOCK lets drain() return at once when nothing was written. If eventfd fails, wake_fd
  // stays -1 and ok() is false.
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->slots.reserve(kMaxSlots);
  // One more entry for wake_fd, which is always entry 0.
  impl_->fds.reserve(kMaxSlots + 1);
  impl_->ids.reserve(kMaxSlots);
}

SocketWaiter::~SocketWaiter() {
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

bool SocketWaiter::ok() const { return impl_->wake_fd >= 0; }

int SocketWaiter::add(SocketHandle s, uint32_t mask, void* context) {
  if (s == kInvalidSocket) return -1;
  Slot slot;
  slot.fd = static_cast<int>(s);
  slot.mask = mask;
  slot.context = context;
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(slot.fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return -1;
  len = sizeof listening;
  ::getsockopt(slot.fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
  set_nonblocking(s, true);
  if (listening) {
    slot.kind = Kind::kListener;
  } else if (type == SOCK_STREAM) {
    slot.kind = Kind::kStream;
    slot.phase = Phase::kFresh;
    observe(slot, true);
  } else {
    slot.kind = Kind::kDatagram;
    slot.write_armed = true;
  }

  // The socket is probed before the lock is taken, so these system calls never hold up a waiter.
  // The capacity check is made under the lock.
  std::lock_guard<std::mutex> g(impl_->m);
  if (impl_->slots.size() >= kMaxSlots) return -1;
  slot.id = impl_->next_id++;
  impl_->slots.push_back(slot);
  if (impl_->waiting) impl_->poke();
  return static_cast<int>(impl_->slots.size() - 1);
}

bool SocketWaiter::select(size_t slot, uint32_t mask) {
  std::lock_guard<std::mutex> g(impl_->m);
  if (slot >= impl_->slots.size()) return false;
  Slot& s = impl_->slots[slot];
  s.mask = mask;
  // Pending bits outside the new mask are dropped.
  s.pending.events &= mask;
  if (mask & kNetWrite) s.write_armed = true;
  if (impl_->waiting) impl_->poke();
  return true;
}

void SocketWaiter::rearm_write(size_t slot) {
  std::lock_guard<std::mutex> g(impl_->m);
  if (slot >= impl_->slots.size()) return;
  impl_->slots[slot].write_armed = true;
  if (impl_->waiting) impl_->poke();
}

void SocketWaiter::remove(size_t slot) {
  std::lock_guard<std::mutex> g(impl_->m);
  auto& v = impl_->slots;
  if (slot >= v.size()) return;
  // The moved slot keeps its id, so a running wait still matches its poll result.
  if (slot + 1 != v.size()) v[slot] = v.back();
  v.pop_back();
}

size_t SocketWaiter::count() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->slots.size();
}

SocketHandle SocketWaiter::socket(size_t slot) const {
  std::lock_guard<std::mutex> g(impl_->m);
  return slot < impl_->slots.size() ? impl_->slots[slot].fd : kInvalidSocket;
}

uint32_t SocketWaiter::mask(size_t slot) const {
  std::lock_guard<std::mutex> g(impl_->m);
  return slot < impl_->slots.size() ? impl_->slots[slot].mask : 0;
}

void* SocketWaiter::context(size_t slot) const {
  std::lock_guard<std::mutex> g(impl_->m);
  return slot < impl_->slots.size() ? impl_->slots[slot].context : nullptr;
}

NetworkEvents SocketWaiter::events(size_t slot) {
  std::lock_guard<std::mutex> g(impl_->m);
  if (slot >= impl_->slots.size()) return {};
  NetworkEvents e = impl_->slots[slot].pending;
  impl_->slots[slot].pending = NetworkEvents{};
  return e;
}

void SocketWaiter::wake() {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->woken = true;
  if (impl_->wake_fd >= 0) impl_->poke();
}

int SocketWaiter::wait(uint32_t timeout_ms) {
  Impl& im = *impl_;
  if (im.wake_fd < 0) return kWaitFailed;
  const bool infinite = timeout_ms == kInfinite;
  // For example, a tick of 10,000 and a timeout of 250 give a deadline of 10,250. The value goes
  // unused when the timeout is infinite.
  const uint64_t deadline = now_ms() + timeout_ms;
  std::vector<pollfd>& fds = im.fds;
  std::vector<uint64_t>& ids = im.ids;

  std::unique_lock<std::mutex> g(im.m);
  // Readiness that was reported but not taken is looked at afresh; one-time events stay
  // until events() takes them.
  for (Slot& s : im.slots) {
    // Only the level bits are stripped; connect, close and write stay until taken.
    s.pending.events &= ~kLevelEvents;
    if (!s.pending.events) s.pending = NetworkEvents{};
  }
  for (;;) {
    // Checked first so that kWaitWoken takes precedence over pending slots.
    if (im.woken) {
      im.woken = false;
      im.drain();
      return kWaitWoken;
    }
    fds.clear();
    ids.clear();
    // The wake descriptor is entry 0, so ids[i - 1] belongs to fds[i].
    fds.push_back({im.wake_fd, POLLIN, 0});
    for (Slot& s : im.slots) {
      short ev = interest(s);
      if (!ev) continue;
      fds.push_back({s.fd, ev, 0});
      ids.push_back(s.id);
    }
    int timeout = 0;
    // When a slot already has events, poll uses 0 only to gather other readiness. Otherwise it
    // uses the time left, for example 10,250 − 10,100 = 150 ms.
    if (im.first_pending() < 0) {
      uint64_t now = now_ms();
      timeout = infinite ? -1 : now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    im.waiting = true;
    // Unlocked so that other threads can add, select or wake during the poll.
    g.unlock();
    int n = ::poll(fds.data(), fds.size(), timeout);
    // errno is saved before lock() can change it.
    int err = errno;
    g.lock();
    im.waiting = false;
    // EINTR just runs the loop again.
    if (n < 0 && err != EINTR) return kWaitFailed;
    if (n > 0) {
      if (fds[0].revents) im.drain();
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        // A slot removed during the poll matches no id, and its result is dropped.
        for (Slot& s : im.slots) {
          if (s.id == ids[i - 1]) {
            apply(s, fds[i].revents);
            break;
          }
        }
      }
    }
    // Sends the loop back to its top, which returns kWaitWoken.
    if (im.woken) continue;
    int first = im.first_pending();
    if (first >= 0) return first;
    // Times out only when no slot has events.
    if (!infinite && now_ms() >= deadline) return kWaitTimeout;
  }
}

}  // namespace wexa
