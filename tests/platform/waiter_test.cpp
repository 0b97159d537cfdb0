// The socket waiter on real loopback sockets.
#include "platform/waiter.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/ticks.h"
#include "tests/support/loopback.h"

namespace wexa {
namespace {

constexpr uint32_t kTcpMask = kNetRead | kNetConnect | kNetClose;

using test::loopback;

struct Listener {
  Socket s = Socket::tcp();
  uint16_t port = 0;
  Listener() {
    EXPECT_EQ(bind_ipv4(s.get(), loopback(), 0), NetError::kOk);
    EXPECT_EQ(listen_socket(s.get(), 8), NetError::kOk);
    local_endpoint(s.get(), nullptr, &port);
  }
};

// A port on which nothing listens (bound once, then released).
uint16_t closed_port() {
  Socket s = Socket::tcp();
  uint16_t port = 0;
  bind_ipv4(s.get(), loopback(), 0);
  local_endpoint(s.get(), nullptr, &port);
  return port;
}

Socket connected_client(uint16_t port) {
  Socket c = Socket::tcp();
  EXPECT_EQ(connect_ipv4(c.get(), loopback(), port), NetError::kOk);
  return c;
}

Socket udp_bound(uint16_t* port) {
  Socket u = Socket::udp();
  EXPECT_EQ(bind_ipv4(u.get(), loopback(), 0), NetError::kOk);
  local_endpoint(u.get(), nullptr, port);
  return u;
}

// Waits until a slot reports events (skipping time-outs) for at most ms.
int wait_for_slot(SocketWaiter& w, uint32_t ms = 30000) {
  uint32_t start = tick_count();
  for (;;) {
    int r = w.wait(50);
    if (r != kWaitTimeout || tick_count() - start > ms) return r;
  }
}

TEST(Waiter, AcceptReadAndCloseWithRemainingData) {
  SocketWaiter w;
  ASSERT_TRUE(w.ok());
  Listener l;
  ASSERT_EQ(w.add(l.s.get(), kNetAccept), 0);
  EXPECT_EQ(w.wait(30), kWaitTimeout);

  Socket client = connected_client(l.port);
  ASSERT_EQ(wait_for_slot(w), 0);
  NetworkEvents e = w.events(0);
  EXPECT_EQ(e.events, kNetAccept);
  EXPECT_EQ(e.accept_error, NetError::kOk);
  Socket server(accept_socket(l.s.get(), nullptr, nullptr));
  ASSERT_TRUE(server.valid());
  ASSERT_EQ(w.add(server.get(), kTcpMask), 1);
  // Accepted before it was added: no connect completion, and nothing else yet.
  EXPECT_EQ(w.wait(30), kWaitTimeout);

  ASSERT_EQ(send_bytes(client.get(), "hello", 5), 5);
  ASSERT_EQ(wait_for_slot(w), 1);
  e = w.events(1);
  EXPECT_EQ(e.events, kNetRead);
  char buf[64];
  EXPECT_EQ(recv_bytes(server.get(), buf, sizeof buf), 5);
  EXPECT_EQ(w.wait(30), kWaitTimeout);

  // Data and close together; the read stays reported until the data is taken, the close
  // is reported once.
  ASSERT_EQ(send_bytes(client.get(), "bye", 3), 3);
  client.close();
  ASSERT_EQ(wait_for_slot(w), 1);
  e = w.events(1);
  EXPECT_EQ(e.events, kNetRead | kNetClose);
  EXPECT_EQ(e.close_error, NetError::kOk);
  ASSERT_EQ(wait_for_slot(w), 1);
  EXPECT_EQ(w.events(1).events, kNetRead);
  EXPECT_EQ(recv_bytes(server.get(), buf, sizeof buf), 3);
  EXPECT_EQ(w.wait(50), kWaitTimeout);
}

TEST(Waiter, ListenerAddedBeforeListening) {
  SocketWaiter w;
  Socket l = Socket::tcp();
  ASSERT_EQ(w.add(l.get(), kNetAccept | kNetConnect), 0);
  EXPECT_EQ(w.wait(30), kWaitTimeout);
  ASSERT_EQ(bind_ipv4(l.get(), loopback(), 0), NetError::kOk);
  ASSERT_EQ(listen_socket(l.get(), 4), NetError::kOk);
  EXPECT_EQ(w.wait(30), kWaitTimeout);  // listening is no connect completion
  uint16_t port = 0;
  local_endpoint(l.get(), nullptr, &port);
  Socket client = connected_client(port);
  ASSERT_EQ(wait_for_slot(w), 0);
  EXPECT_EQ(w.events(0).events, kNetAccept);
}

TEST(Waiter, ResetReportsCloseWithError) {
  SocketWaiter w;
  Listener l;
  Socket client = connected_client(l.port);
  Socket server(accept_socket(l.s.get(), nullptr, nullptr));
  ASSERT_EQ(w.add(server.get(), kTcpMask), 0);
  ASSERT_TRUE(set_reset_on_close(client.get()));
  client.close();
  ASSERT_EQ(wait_for_slot(w), 0);
  NetworkEvents e = w.events(0);
  EXPECT_TRUE(e.has(kNetClose));
  EXPECT_EQ(e.close_error, NetError::kReset);
  EXPECT_EQ(w.wait(50), kWaitTimeout);
}

TEST(Waiter, ConnectCompletesOnceWithItsResult) {
  Listener l;
  struct Case {
    const char* what;
    bool refused;
    bool connect_before_add;
  } cases[] = {{"accepted, added first", false, false},
               {"accepted, connected first", false, true},
               {"refused, added first", true, false},
               {"refused, connected first", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketWaiter w;
    Socket s = Socket::tcp();
    set_nonblocking(s.get());
    uint16_t port = c.refused ? closed_port() : l.port;
    if (c.connect_before_add) connect_ipv4(s.get(), loopback(), port);
    ASSERT_EQ(w.add(s.get(), kTcpMask | kNetWrite), 0);
    if (!c.connect_before_add) {
      // Not connecting yet: nothing to report (and no busy loop on the idle socket).
      EXPECT_EQ(w.wait(30), kWaitTimeout);
      NetError r = connect_ipv4(s.get(), loopback(), port);
      EXPECT_TRUE(r == NetError::kWouldBlock || r == NetError::kReset) << int(r);
    }
    ASSERT_EQ(wait_for_slot(w), 0);
    NetworkEvents e = w.events(0);
    if (c.connect_before_add && !c.refused) {
      // Already connected when added (as an accepted socket is): only writable.
      EXPECT_EQ(e.events, kNetWrite);
      EXPECT_EQ(w.wait(50), kWaitTimeout);
      continue;
    }
    ASSERT_TRUE(e.has(kNetConnect));
    if (c.refused) {
      EXPECT_EQ(e.connect_error, NetError::kReset);
      EXPECT_NE(e.connect_code, 0);
      EXPECT_FALSE(e.has(kNetWrite));
    } else {
      EXPECT_EQ(e.connect_error, NetError::kOk);
      // Writable once after the connect, in this report or the next.
      if (!e.has(kNetWrite)) {
        ASSERT_EQ(wait_for_slot(w), 0);
        EXPECT_EQ(w.events(0).events, kNetWrite);
      }
    }
    EXPECT_EQ(w.wait(50), kWaitTimeout);
  }
}

TEST(Waiter, WriteIsReportedOnlyWhenAskedFor) {
  SocketWaiter w;
  Listener l;
  Socket client = connected_client(l.port);
  Socket server(accept_socket(l.s.get(), nullptr, nullptr));
  ASSERT_EQ(w.add(client.get(), kNetWrite | kNetClose), 0);
  ASSERT_EQ(wait_for_slot(w), 0);
  EXPECT_EQ(w.events(0).events, kNetWrite);
  EXPECT_EQ(w.wait(50), kWaitTimeout);  // still writable, but nobody asked

  // Fill the pipe until a send would block, then ask to hear when room frees.
  std::vector<char> block(65536, 'x');
  int sends = 0;
  while (send_bytes(client.get(), block.data(), block.size()) > 0 && ++sends < 1000) {
  }
  ASSERT_EQ(last_net_error(), NetError::kWouldBlock);
  w.rearm_write(0);
  EXPECT_EQ(w.wait(50), kWaitTimeout);
  std::thread drain([&] {
    std::vector<char> buf(65536);
    for (int i = 0; i < 4000 && recv_bytes(server.get(), buf.data(), buf.size()) > 0; ++i) {
    }
  });
  ASSERT_EQ(wait_for_slot(w), 0);
  EXPECT_EQ(w.events(0).events, kNetWrite);
  ASSERT_TRUE(end_sending(client.get()));  // the drain reads to the end, then stops
  drain.join();
}

uint64_t thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Sockets that poll() would report as ready for ever (never connected, failed, closed and
// drained, writable with nothing to send) must not turn a wait into a busy loop.
TEST(Waiter, IdleSocketsDoNotSpin) {
  SocketWaiter w;
  Listener l;
  Socket fresh = Socket::tcp();
  Socket failed = Socket::tcp();
  set_nonblocking(failed.get());
  connect_ipv4(failed.get(), loopback(), closed_port());
  Socket writable = connected_client(l.port);
  Socket closed = connected_client(l.port);
  Socket peer_of_closed(accept_socket(l.s.get(), nullptr, nullptr));
  Socket peer_of_writable(accept_socket(l.s.get(), nullptr, nullptr));
  ASSERT_EQ(w.add(fresh.get(), kTcpMask | kNetWrite), 0);
  ASSERT_EQ(w.add(failed.get(), kTcpMask | kNetWrite), 1);
  ASSERT_EQ(w.add(writable.get(), kTcpMask | kNetWrite), 2);
  ASSERT_EQ(w.add(closed.get(), kTcpMask), 3);
  peer_of_closed.close();
  for (int i = 0; i < 10; ++i) {
    int r = w.wait(30);
    if (r >= 0)
      for (size_t s = 0; s < w.count(); ++s) w.events(s);
  }
  uint64_t before = thread_cpu_us();
  EXPECT_EQ(w.wait(300), kWaitTimeout);
  EXPECT_LT(thread_cpu_us() - before, 30000u) << "the wait busy-looped";
}

TEST(Waiter, DatagramReadAndPortUnreachable) {
  SocketWaiter w;
  uint16_t a_port = 0, b_port = 0;
  Socket a = udp_bound(&a_port);
  Socket b = udp_bound(&b_port);
  ASSERT_EQ(w.add(a.get(), kNetRead), 0);
  ASSERT_EQ(send_to(b.get(), "d", 1, loopback(), a_port), 1);
  ASSERT_EQ(wait_for_slot(w), 0);
  EXPECT_EQ(w.events(0).events, kNetRead);
  char buf[16];
  EXPECT_EQ(recv_from(a.get(), buf, sizeof buf, nullptr, nullptr), 1);
  EXPECT_EQ(w.wait(30), kWaitTimeout);

  // A connected datagram socket learns that nobody listens: reported as read, and the
  // receive then fails with a reset.
  ASSERT_EQ(connect_ipv4(a.get(), loopback(), closed_port()), NetError::kOk);
  ASSERT_EQ(send_bytes(a.get(), "x", 1), 1);
  ASSERT_EQ(wait_for_slot(w), 0);
  EXPECT_EQ(w.events(0).events, kNetRead);
  EXPECT_EQ(recv_bytes(a.get(), buf, sizeof buf), -1);
  EXPECT_EQ(last_net_error(), NetError::kReset);
  EXPECT_EQ(w.wait(30), kWaitTimeout);
}

TEST(Waiter, WakeFromAnotherThreadAndPrecedence) {
  SocketWaiter w;
  std::thread t([&] {
    sleep_ms(50);
    w.wake();
  });
  EXPECT_EQ(w.wait(SocketWaiter::kInfinite), kWaitWoken);  // only the wake can end it
  t.join();

  // A wake is consumed by one wait, and reported before slot events.
  uint16_t port = 0;
  Socket u = udp_bound(&port);
  ASSERT_EQ(w.add(u.get(), kNetRead), 0);
  ASSERT_EQ(send_to(u.get(), "d", 1, loopback(), port), 1);
  w.wake();
  EXPECT_EQ(w.wait(1000), kWaitWoken);
  EXPECT_EQ(wait_for_slot(w), 0);
}

TEST(Waiter, SlotAddedByAnotherThreadDuringWait) {
  SocketWaiter w;
  uint16_t port = 0;
  Socket u = udp_bound(&port);
  std::thread t([&] {
    sleep_ms(50);
    w.add(u.get(), kNetRead);
    send_to(u.get(), "d", 1, loopback(), port);
  });
  EXPECT_EQ(w.wait(30000), 0);
  t.join();
}

// The removed slot's system objects may be in use by the running wait: the wait goes on
// watching the slot that takes its place.
TEST(Waiter, SlotRemovedAndReplacedByAnotherThreadDuringWait) {
  SocketWaiter w;
  uint16_t old_port = 0, new_port = 0;
  Socket old_sock = udp_bound(&old_port);
  Socket new_sock = udp_bound(&new_port);
  ASSERT_EQ(w.add(old_sock.get(), kNetRead), 0);
  std::thread t([&] {
    sleep_ms(50);
    w.remove(0);
    w.add(new_sock.get(), kNetRead);
    send_to(new_sock.get(), "d", 1, loopback(), new_port);
  });
  EXPECT_EQ(w.wait(30000), 0);
  t.join();
  EXPECT_EQ(w.socket(0), new_sock.get());
}

TEST(Waiter, SixtyFourSlots) {
  SocketWaiter w;
  std::vector<Socket> socks;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < SocketWaiter::kMaxSlots; ++i) {
    uint16_t p = 0;
    socks.push_back(udp_bound(&p));
    ports.push_back(p);
    ASSERT_EQ(w.add(socks.back().get(), kNetRead), static_cast<int>(i));
  }
  uint16_t extra_port = 0;
  Socket extra = udp_bound(&extra_port);
  EXPECT_EQ(w.add(extra.get(), kNetRead), -1);
  EXPECT_EQ(w.count(), 64u);

  // The last slot is watched like the first.
  ASSERT_EQ(send_to(extra.get(), "d", 1, loopback(), ports[63]), 1);
  EXPECT_EQ(wait_for_slot(w), 63);
  w.remove(5);
  EXPECT_EQ(w.socket(5), socks[63].get());
  EXPECT_EQ(w.add(extra.get(), kNetRead), 63);
}

// The walk the callers do: from the signalled slot up, removing slots as they go and stepping
// back so the slot moved into the freed place is seen too.
TEST(Waiter, RemovalDuringTheWalk) {
  SocketWaiter w;
  std::vector<Socket> socks;
  int tags[4] = {0, 1, 2, 3};
  uint16_t sender_port = 0;
  Socket sender = udp_bound(&sender_port);
  for (int i = 0; i < 4; ++i) {
    uint16_t p = 0;
    socks.push_back(udp_bound(&p));
    ASSERT_EQ(w.add(socks.back().get(), kNetRead, &tags[i]), i);
    if (i != 1) {
      ASSERT_EQ(send_to(sender.get(), "d", 1, loopback(), p), 1);
    }
  }
  sleep_ms(20);  // let all three datagrams arrive
  int first = wait_for_slot(w);
  ASSERT_EQ(first, 0);
  std::set<int> seen;
  for (int i = first; i < static_cast<int>(w.count()); ++i) {
    NetworkEvents e = w.events(i);
    if (!e.has(kNetRead)) continue;
    seen.insert(*static_cast<int*>(w.context(i)));
    w.remove(i);
    --i;
  }
  EXPECT_EQ(seen, (std::set<int>{0, 2, 3}));
  ASSERT_EQ(w.count(), 1u);
  EXPECT_EQ(*static_cast<int*>(w.context(0)), 1);
  EXPECT_EQ(w.wait(30), kWaitTimeout);
}

}  // namespace
}  // namespace wexa
