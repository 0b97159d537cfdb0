// The socket waiter: one thread waits on up to 64 sockets at once and learns, per socket,
// which network events happened (read, write, accept, connect completed, close), each with
// its error code. This is the multiplexer of the connection groups, the HTTP connection
// tables and the control loop.
//
// Use: add sockets with an interest mask (each gets a slot); wait() returns the lowest slot
// with events; walk from that slot to the last, calling events(i) on each; remove(i) moves the
// last slot into i, so step back one index after a removal. wake() from any thread makes a
// running (or the next) wait return kWaitWoken.
//
// Event rules (what a caller may rely on):
// - kNetRead: data (or a datagram, or a pending datagram error) can be received. Reported
//   again at every wait while data remains.
// - kNetAccept: a connection waits on a listening socket. Reported while one waits.
// - kNetConnect: a connect issued after the socket was added (add first, then connect) has
//   completed, once, with its error (kOk, or e.g. kReset when refused, kTimedOut). A socket
//   already connected when it is added (an accepted one) reports no completion; a connect
//   that has already failed is reported all the same.
// - kNetClose: the peer closed (error kOk) or reset (kReset) the connection; once. When
//   unread data remains, kNetRead comes in the same report and keeps coming until it is read.
// - kNetWrite: room to send; once after connect completes or after select(), and again only
//   when asked by rearm_write() (call it after a send that would block). A writable socket
//   that has nothing to send therefore costs nothing.
// - A TCP socket that has neither connected nor started connecting reports nothing.
//
// Adding a socket makes it non-blocking. The waiter never closes sockets; callers own them.
// wait() and events() belong to one thread; add, select, remove and wake may be called from
// others (a slot added during a wait is watched from then on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/net.h"

namespace wexa {

// Network event bits (also the interest mask of a slot).
constexpr uint32_t kNetRead = 0x01;
constexpr uint32_t kNetWrite = 0x02;
constexpr uint32_t kNetAccept = 0x08;
constexpr uint32_t kNetConnect = 0x10;
constexpr uint32_t kNetClose = 0x20;

// wait() results other than a slot index.
constexpr int kWaitTimeout = -1;
constexpr int kWaitWoken = -2;
constexpr int kWaitFailed = -3;

struct NetworkEvents {
  uint32_t events = 0;  // kNet* bits that happened
  NetError read_error = NetError::kOk;
  NetError write_error = NetError::kOk;
  NetError accept_error = NetError::kOk;
  NetError connect_error = NetError::kOk;
  NetError close_error = NetError::kOk;
  int connect_code = 0;  // the system's error code of a failed connect, for diagnostics

  bool has(uint32_t bit) const { return (events & bit) != 0; }
};

class SocketWaiter {
 public:
  static constexpr size_t kMaxSlots = 64;
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  SocketWaiter();
  ~SocketWaiter();
  SocketWaiter(const SocketWaiter&) = delete;
  SocketWaiter& operator=(const SocketWaiter&) = delete;

  // False when the wake-up channel could not be created (every wait then fails).
  bool ok() const;

  // Puts the socket in the next slot with its interest mask; returns the slot index, or -1
  // when all 64 slots are taken or the socket is invalid. context is the caller's, returned
  // by context(slot) and moved along with the slot.
  int add(SocketHandle s, uint32_t mask, void* context = nullptr);
  // Changes a slot's interest mask; re-arms kNetWrite when it is in the new mask.
  bool select(size_t slot, uint32_t mask);
  // Asks for one more kNetWrite once the socket can take data.
  void rearm_write(size_t slot);
  // Frees the slot; the last slot moves into its place.
  void remove(size_t slot);

  size_t count() const;
  SocketHandle socket(size_t slot) const;  // kInvalidSocket for a slot out of range
  uint32_t mask(size_t slot) const;        // the interest mask; 0 for a slot out of range
  void* context(size_t slot) const;

  // Waits at most timeout_ms (kInfinite: no limit) for any slot to have events; returns the
  // lowest such slot, kWaitTimeout, kWaitWoken (which takes precedence) or kWaitFailed.
  int wait(uint32_t timeout_ms);
  // Takes (and clears) the events recorded for a slot; none when it has none.
  NetworkEvents events(size_t slot);

  // Makes the current or the next wait return kWaitWoken (once per call, like an
  // auto-reset event).
  void wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wexa
