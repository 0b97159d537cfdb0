// The socket waiter on the system's own mechanism: each slot's socket signals an event object
// of its own (WSAEventSelect), one thread waits on all of them at once (WaitForMultipleObjectsEx,
// 64 handles) and WSAEnumNetworkEvents tells what happened with each error code. wake() and
// changes made by other threads reach a running wait as an asynchronous procedure call on the
// waiting thread, so no handle is spent on them and all 64 go to sockets.
//
// The system records read and accept readiness as edges (again only after the next receive or
// accept); the waiter reports them as levels, as its contract says, by asking the socket before
// each wait (unread bytes, a zero-time select for pending connections).
#include <winsock2.h>

#include <mutex>
#include <vector>

#include "platform/waiter.h"

namespace wexa {
namespace {

enum class Kind { kListener, kStream, kDatagram };

enum class Phase {
  kFresh,       // no connect issued yet (or not seen yet)
  kConnecting,  // the system will post a connect completion
  kConnected,
  kClosed,      // close reported; read reported only while unread data remains
  kDead,        // connect failed; nothing more to report
};

struct Slot {
  SOCKET s = INVALID_SOCKET;
  WSAEVENT ev = WSA_INVALID_EVENT;
  uint32_t mask = 0;
  void* context = nullptr;
  Kind kind = Kind::kDatagram;
  Phase phase = Phase::kConnected;
  bool write_armed = false;
  bool connected_when_added = false;  // no connect of ours to complete: FD_CONNECT is not one
  NetworkEvents pending;
};

constexpr uint32_t kLevelEvents = kNetRead | kNetAccept;
constexpr long kAllEvents = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

void record(Slot& s, uint32_t bit, NetError err = NetError::kOk) {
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

int socket_error(SOCKET s) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return WSAGetLastError();
  return err;
}

bool is_listening(SOCKET s) {
  BOOL on = FALSE;
  int len = sizeof on;
  return getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&on), &len) == 0 && on;
}

bool is_connected(SOCKET s) {
  sockaddr_in a{};
  int len = sizeof a;
  return getpeername(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
}

u_long unread_bytes(SOCKET s) {
  u_long n = 0;
  return ioctlsocket(s, FIONREAD, &n) == 0 ? n : 0;
}

// Not wait_writable(s, 0): that also counts the exception set, where a connected socket
// shows urgent data, not room to send.
bool writable_now(SOCKET s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval none{0, 0};
  return ::select(0, nullptr, &set, nullptr, &none) > 0;
}

// Turns what the system recorded for the socket into the slot's events.
void apply(Slot& s, const WSANETWORKEVENTS& ne) {
  const long ev = ne.lNetworkEvents;
  auto code = [&](int bit) { return ne.iErrorCode[bit]; };
  if (ev & FD_ACCEPT) {
    s.kind = Kind::kListener;  // added before listen() was called
    record(s, kNetAccept, net_error_from_code(code(FD_ACCEPT_BIT)));
  }
  if (s.kind == Kind::kListener) return;
  if (s.kind == Kind::kDatagram) {
    if (ev & FD_READ) record(s, kNetRead);
    if ((ev & FD_WRITE) && s.write_armed) {
      record(s, kNetWrite);
      s.write_armed = false;
    }
    return;
  }
  if ((ev & FD_CONNECT) && !s.connected_when_added) connect_done(s, code(FD_CONNECT_BIT));
  if (s.phase == Phase::kFresh && (ev & (FD_READ | FD_WRITE))) {
    // Connected before the waiter saw the connect begin.
    s.phase = Phase::kConnected;
    s.write_armed = true;
  }
  if ((ev & FD_READ) && s.phase != Phase::kDead) record(s, kNetRead);
  if ((ev & FD_CLOSE) && s.phase == Phase::kConnected) {
    const int err = code(FD_CLOSE_BIT);
    record(s, kNetClose, net_error_from_code(err == WSAECONNABORTED ? WSAECONNRESET : err));
    if (err == 0 && unread_bytes(s.s) > 0) record(s, kNetRead);
    s.phase = Phase::kClosed;
  }
  if ((ev & FD_WRITE) && s.write_armed && s.phase == Phase::kConnected) {
    record(s, kNetWrite);
    s.write_armed = false;
  }
}

// Level readiness the system does not post again by itself.
void look(Slot& s) {
  switch (s.kind) {
    case Kind::kListener:
      // Readable listener: a connection waits.
      if ((s.mask & kNetAccept) && wait_readable(static_cast<SocketHandle>(s.s), 0)) record(s, kNetAccept);
      return;
    case Kind::kDatagram:
      if ((s.mask & kNetRead) && unread_bytes(s.s) > 0) record(s, kNetRead);
      if ((s.mask & kNetWrite) && s.write_armed && writable_now(s.s)) {
        record(s, kNetWrite);
        s.write_armed = false;
      }
      return;
    case Kind::kStream:
      break;
  }
  if (s.phase == Phase::kFresh) {
    if (is_listening(s.s)) {
      s.kind = Kind::kListener;
      look(s);
      return;
    }
    if (!is_connected(s.s)) {
      // A connect that failed before the socket was added is reported all the same.
      if (const int err = socket_error(s.s); err != 0) connect_done(s, err);
      return;
    }
    s.phase = Phase::kConnected;
    s.write_armed = true;
  }
  if (s.phase != Phase::kConnected && s.phase != Phase::kClosed) return;
  if ((s.mask & kNetRead) && unread_bytes(s.s) > 0) record(s, kNetRead);
  if ((s.mask & kNetWrite) && s.write_armed && writable_now(s.s)) {
    record(s, kNetWrite);
    s.write_armed = false;
  }
}

void CALLBACK nudge(ULONG_PTR) {}

}  // namespace

struct SocketWaiter::Impl {
  mutable std::mutex m;
  std::vector<Slot> slots;
  bool woken = false;
  // The thread inside wait(), for the procedure call that interrupts it; null outside a wait.
  HANDLE waiting_thread = nullptr;
  DWORD waiting_id = 0;
  std::vector<HANDLE> handles;
  // Events of slots removed while wait() has them in the system's wait: closing a handle that
  // is being waited on is undefined, and its number could come back for a new slot's event.
  // wait() closes them once the system has let go.
  bool in_system_wait = false;
  std::vector<WSAEVENT> retired;

  // Called with m held.
  void poke() {
    if (waiting_thread) QueueUserAPC(nudge, waiting_thread, 0);
  }
  int first_pending() const {
    for (size_t i = 0; i < slots.size(); ++i)
      if (slots[i].pending.events) return static_cast<int>(i);
    return -1;
  }
};

SocketWaiter::SocketWaiter() : impl_(std::make_unique<Impl>()) {
  impl_->slots.reserve(kMaxSlots);
  impl_->handles.reserve(kMaxSlots);
}

SocketWaiter::~SocketWaiter() {
  for (Slot& s : impl_->slots) WSACloseEvent(s.ev);
  if (impl_->waiting_thread) CloseHandle(impl_->waiting_thread);
}

bool SocketWaiter::ok() const { return true; }

int SocketWaiter::add(SocketHandle h, uint32_t mask, void* context) {
  if (h == kInvalidSocket) return -1;
  Slot slot;
  slot.s = static_cast<SOCKET>(h);
  slot.mask = mask;
  slot.context = context;
  int type = 0;
  int len = sizeof type;
  if (getsockopt(slot.s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) != 0) return -1;
  if (is_listening(slot.s)) {
    slot.kind = Kind::kListener;
  } else if (type == SOCK_STREAM) {
    slot.kind = Kind::kStream;
    slot.phase = is_connected(slot.s) ? Phase::kConnected : Phase::kFresh;
    slot.connected_when_added = slot.phase == Phase::kConnected;
    slot.write_armed = slot.connected_when_added;
  } else {
    slot.kind = Kind::kDatagram;
    slot.write_armed = true;
  }

  std::lock_guard<std::mutex> g(impl_->m);
  if (impl_->slots.size() >= kMaxSlots) return -1;
  slot.ev = WSACreateEvent();
  if (slot.ev == WSA_INVALID_EVENT) return -1;
  // Also makes the socket non-blocking.
  if (WSAEventSelect(slot.s, slot.ev, kAllEvents) != 0) {
    WSACloseEvent(slot.ev);
    return -1;
  }
  impl_->slots.push_back(slot);
  impl_->poke();
  return static_cast<int>(impl_->slots.size() - 1);
}

bool SocketWaiter::select(size_t slot, uint32_t mask) {
  std::lock_guard<std::mutex> g(impl_->m);
  if (slot >= impl_->slots.size()) return false;
  Slot& s = impl_->slots[slot];
  s.mask = mask;
  s.pending.events &= mask;
  if (mask & kNetWrite) s.write_armed = true;
  impl_->poke();
  return true;
}

void SocketWaiter::rearm_write(size_t slot) {
  std::lock_guard<std::mutex> g(impl_->m);
  if (slot >= impl_->slots.size()) return;
  impl_->slots[slot].write_armed = true;
  impl_->poke();
}

void SocketWaiter::remove(size_t slot) {
  std::lock_guard<std::mutex> g(impl_->m);
  auto& v = impl_->slots;
  if (slot >= v.size()) return;
  // The socket may be closed already and its number reused: its selection is left alone,
  // only our event goes.
  if (impl_->in_system_wait)
    impl_->retired.push_back(v[slot].ev);
  else
    WSACloseEvent(v[slot].ev);
  if (slot + 1 != v.size()) v[slot] = v.back();
  v.pop_back();
  impl_->poke();
}

size_t SocketWaiter::count() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->slots.size();
}

SocketHandle SocketWaiter::socket(size_t slot) const {
  std::lock_guard<std::mutex> g(impl_->m);
  return slot < impl_->slots.size() ? static_cast<SocketHandle>(impl_->slots[slot].s) : kInvalidSocket;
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
  impl_->poke();
}

int SocketWaiter::wait(uint32_t timeout_ms) {
  Impl& im = *impl_;
  const bool infinite = timeout_ms == kInfinite;
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;

  std::unique_lock<std::mutex> g(im.m);
  // The handle other threads interrupt this wait through; kept while the same thread waits.
  if (im.waiting_id != GetCurrentThreadId()) {
    if (im.waiting_thread) CloseHandle(im.waiting_thread);
    im.waiting_thread = nullptr;
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                         FALSE, DUPLICATE_SAME_ACCESS))
      return kWaitFailed;
    im.waiting_id = GetCurrentThreadId();
    im.waiting_thread = self;
  }
  // Readiness reported but not taken is looked at afresh; one-time events stay until events()
  // takes them.
  for (Slot& s : im.slots) {
    s.pending.events &= ~kLevelEvents;
    if (!s.pending.events) s.pending = NetworkEvents{};
  }
  for (;;) {
    if (im.woken) {
      im.woken = false;
      return kWaitWoken;
    }
    for (Slot& s : im.slots) look(s);
    DWORD timeout = 0;
    if (im.first_pending() < 0) {
      const ULONGLONG now = GetTickCount64();
      timeout = infinite ? INFINITE : now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    }
    im.handles.clear();
    for (Slot& s : im.slots) im.handles.push_back(s.ev);
    im.in_system_wait = true;
    g.unlock();
    DWORD r;
    if (im.handles.empty())
      r = SleepEx(timeout, TRUE) == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : WAIT_TIMEOUT;
    else
      r = WaitForMultipleObjectsEx(static_cast<DWORD>(im.handles.size()), im.handles.data(),
                                   FALSE, timeout, TRUE);
    g.lock();
    im.in_system_wait = false;
    for (WSAEVENT ev : im.retired) WSACloseEvent(ev);
    im.retired.clear();
    if (r == WAIT_FAILED) return kWaitFailed;
    // Any signalled event may have company: every slot's record is taken, each clearing its
    // event, so none is left signalled for a wait that would return at once.
    if (r != WAIT_TIMEOUT && r != WAIT_IO_COMPLETION) {
      for (Slot& s : im.slots) {
        WSANETWORKEVENTS ne{};
        if (WSAEnumNetworkEvents(s.s, s.ev, &ne) == 0 && ne.lNetworkEvents) apply(s, ne);
      }
    }
    if (im.woken) continue;
    int first = im.first_pending();
    if (first >= 0) return first;
    if (!infinite && GetTickCount64() >= deadline) return kWaitTimeout;
  }
}

}  // namespace wexa
