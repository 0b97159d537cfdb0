#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/netaddr.h"
#include "tests/support/descriptor_shortage.h"
#include "peers/connection_group.h"
#include "peers/tcp_connection.h"
#include "tests/content/piece_test_util.h"
#include "tests/peers/peer_fakes.h"
#include "tests/support/loopback.h"
#include "platform/ticks.h"

namespace wexa {
namespace {

using namespace test;

Bytes message(uint8_t id, size_t payload, uint8_t salt = 0) {
  Bytes m(5 + payload);
  store_be32(m.data(), static_cast<uint32_t>(1 + payload));
  m[4] = id;
  for (size_t i = 0; i < payload; ++i) m[5 + i] = static_cast<uint8_t>(i * 31 + salt);
  return m;
}

struct TcpFixture : ::testing::Test {
  FakeTask server_task, client_task;
  FakeEngine engine{&server_task};
  int slots_freed = 0;
  std::mutex freed_m;
  ConnectionGroup group{[this] {
    std::lock_guard<std::mutex> g(freed_m);
    ++slots_freed;
  }};
  uint16_t port = 0;

  void SetUp() override {
    // Two servers in one process: each side's handshakes carry its own id.
    std::memcpy(server_task.own.data(), "WEXA1234567800C0FFEE", 20);
    std::memcpy(client_task.own.data(), "WEXA8765432100BEEF00", 20);
    auto listener = std::make_unique<TcpListener>(0, [this](Socket s, uint32_t addr, uint16_t p) {
      group.add(std::make_unique<TcpConnection>(std::move(s), addr, p, &engine));
    });
    ASSERT_TRUE(listener->connect());
    port = listener->port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(group.add(std::move(listener)));
  }

  // A raw blocking client that has sent its handshake and read the answer.
  Socket raw_client(bool read_answer = true, int recv_buffer = 0) {
    Socket s = Socket::tcp();
    if (recv_buffer > 0) set_recv_buffer(s.get(), recv_buffer);
    EXPECT_EQ(connect_ipv4(s.get(), loopback(), port), NetError::kOk);
    PeerId id;
    id.fill('r');
    auto hs = encode_handshake(PeerKind::kNetwork, server_task.hash, id);
    send_all(s, Bytes(hs.begin(), hs.end()));
    if (read_answer) {
      EXPECT_EQ(read_n(s, kHandshakeSize).size(), kHandshakeSize);
    }
    return s;
  }
  static void send_all(Socket& s, const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
      long n = send_bytes(s.get(), b.data() + off, b.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  static Bytes read_n(Socket& s, size_t n) {
    Bytes b(n);
    size_t got = 0;
    set_recv_timeout(s.get(), 30000);
    while (got < n) {
      long k = recv_bytes(s.get(), b.data() + got, n - got);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    b.resize(got);
    return b;
  }
  // True when the server closed the raw client's connection.
  static bool closed_by_server(Socket& s) {
    uint8_t b[256];
    set_recv_timeout(s.get(), 30000);
    for (;;) {
      long k = recv_bytes(s.get(), b, sizeof b);
      if (k == 0) return true;
      if (k < 0) return last_net_error() == NetError::kReset;
    }
  }
};

TEST_F(TcpFixture, OutgoingConnectionHandshakesAndCarriesMessages) {
  auto peer = std::make_unique<PeerInfo>(loopback(), port);
  ConnectAttempt attempt;
  ASSERT_TRUE(attempt.start(10));
  auto client = std::make_unique<TcpConnection>(std::move(peer), &client_task, std::move(attempt));
  TcpConnection* c = client.get();
  ASSERT_EQ(connect_attempts_in_flight(), 1);
  ASSERT_TRUE(group.add(std::move(client)));

  ASSERT_TRUE(client_task.wait([&] { return client_task.handshakes.size() == 1; }));
  EXPECT_EQ(c->state(), Connection::kBoth);
  EXPECT_EQ(connect_attempts_in_flight(), 0);
  EXPECT_EQ(c->remote_addr(), loopback());
  EXPECT_EQ(c->remote_port(), port);
  {
    std::lock_guard<std::mutex> g(freed_m);
    EXPECT_EQ(slots_freed, 1);
  }
  ASSERT_TRUE(server_task.wait([&] { return server_task.handshakes.size() == 1; }));
  const Handshake& seen = server_task.handshakes[0];
  EXPECT_TRUE(seen.speaks_wexa()) << "a loopback peer is one of ours";
  EXPECT_EQ(seen.peer_id, client_task.own);
  EXPECT_EQ(client_task.handshakes[0].peer_id, server_task.own);
  EXPECT_EQ(client_task.handshakes[0].task_hash, server_task.hash);

  std::vector<Bytes> sent = {message(msg::kInterested, 0), message(msg::kRequest, 12, 1),
                             message(msg::kTorrent, kMaxTorrentBytes, 2),
                             message(msg::kPiece, 8 + 65536, 3)};
  for (const Bytes& m : sent) ASSERT_EQ(c->send(m.data(), m.size()), long(m.size()));
  ASSERT_TRUE(server_task.wait([&] { return server_task.messages.size() == sent.size(); }));
  EXPECT_EQ(server_task.messages, sent);
}

TEST_F(TcpFixture, SlowReaderGetsEverythingInOrder) {
  Socket raw = raw_client();
  ASSERT_TRUE(server_task.wait([&] { return server_task.conns.size() == 1; }));
  // The task's lock keeps the connection alive while we use it: closing tells the task
  // under that lock before the group may destroy the connection.
  std::unique_lock<std::recursive_mutex> lock(server_task.m);
  Connection* server_side = server_task.conns[0];
  // A fixed send buffer: autotuned, it may grow to megabytes on the loopback.
  set_send_buffer(server_side->socket(), 65536);
  // Far more than the socket buffers hold while nobody reads: the rest waits in the queue.
  Bytes all;
  for (int i = 0; i < 40; ++i) {
    Bytes m = message(msg::kPiece, 8 + 65536, static_cast<uint8_t>(i));
    ASSERT_EQ(server_side->send(m.data(), m.size()), long(m.size())) << i;
    all.insert(all.end(), m.begin(), m.end());
  }
  EXPECT_TRUE(server_side->wants_write());
  lock.unlock();
  EXPECT_EQ(read_n(raw, all.size()), all);
  lock.lock();
  EXPECT_EQ(server_task.closes, 0);
}

// Piece blocks go from a file straight to the socket. What a slow reader's socket cannot take
// (cut anywhere in a header or a block) waits in order with plain messages, and still arrives
// exact after the file was renamed from its partial name and its DataFile closed meanwhile.
TEST_F(TcpFixture, SlowReaderGetsFileBlocksExactAndInOrder) {
  test::TempDir dir;
  constexpr uint32_t kSize = 4u << 20;
  const Bytes content = test::pattern(kSize, 7);
  DataFile file(dir / "clip.rmvb", kSize);
  ASSERT_EQ(file.write(0, content.data(), kSize), int64_t{kSize});

  Socket raw = raw_client(true, 4096);
  ASSERT_TRUE(server_task.wait([&] { return server_task.conns.size() == 1; }));
  std::unique_lock<std::recursive_mutex> lock(server_task.m);
  Connection* server_side = server_task.conns[0];
  ASSERT_TRUE(server_side->sends_files());
  set_send_buffer(server_side->socket(), 65536);  // not autotuned to megabytes
  Bytes all;
  uint64_t off = 0;
  for (uint32_t i = 0; i < 60; ++i) {
    const uint32_t len = 1 + (i * 40503u) % 65537u;  // 1 byte to 64 KiB + 1
    ASSERT_LE(off + len, kSize);
    FileSpan span;
    ASSERT_TRUE(file.span(off, len, &span));
    uint8_t head[13];
    store_be32(head, len + 9);
    head[4] = msg::kPiece;
    store_be32(head + 5, i);
    store_be32(head + 9, static_cast<uint32_t>(off));
    ASSERT_EQ(server_side->send_file(head, sizeof head, span), long(sizeof head + len)) << i;
    all.insert(all.end(), head, head + sizeof head);
    all.insert(all.end(), content.begin() + static_cast<ptrdiff_t>(off),
               content.begin() + static_cast<ptrdiff_t>(off + len));
    off += len;
    if (i % 3 == 0) {
      Bytes have = message(msg::kHave, 4, static_cast<uint8_t>(i));
      ASSERT_EQ(server_side->send(have.data(), have.size()), long(have.size()));
      all.insert(all.end(), have.begin(), have.end());
    }
  }
  EXPECT_TRUE(server_side->wants_write());
  EXPECT_EQ(file.finish(), 0);  // completion renames the file under the queued sends
  file.close();
  lock.unlock();
  sleep_ms(200);  // reads late, then in small bites
  Bytes got;
  set_recv_timeout(raw.get(), 30000);
  uint8_t bite[1500];
  while (got.size() < all.size()) {
    long k = recv_bytes(raw.get(), bite, std::min(sizeof bite, all.size() - got.size()));
    if (k <= 0) break;
    got.insert(got.end(), bite, bite + k);
  }
  ASSERT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all) << "bytes differ";
  lock.lock();
  EXPECT_FALSE(server_side->wants_write());
  EXPECT_EQ(server_task.closes, 0);
}

TEST_F(TcpFixture, MalformedInputClosesOnlyItsOwnConnection) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool after_handshake;
  } cases[] = {
      {"not a handshake", Bytes{'G', 'E', 'T', ' ', '/'}, false},
      {"length near 2^32", Bytes{0xFF, 0xFF, 0xFF, 0xFD, msg::kPiece}, true},
      {"torrent past its bound", message(msg::kTorrent, kMaxTorrentBytes + 1), true},
      {"have without its index", Bytes{0, 0, 0, 1, msg::kHave}, true},
  };
  Socket good = raw_client();
  for (const Case& c : cases) {
    Socket bad = c.after_handshake ? raw_client() : Socket::tcp();
    if (!c.after_handshake) {
      ASSERT_EQ(connect_ipv4(bad.get(), loopback(), port), NetError::kOk);
    }
    send_all(bad, c.bytes);
    EXPECT_TRUE(closed_by_server(bad)) << c.name;
  }
  Bytes have = message(msg::kHave, 4);
  send_all(good, have);
  ASSERT_TRUE(server_task.wait([&] { return !server_task.messages.empty(); }));
  EXPECT_EQ(server_task.messages.back(), have);
}

TEST_F(TcpFixture, RefusedConnectEndsTheAttempt) {
  uint16_t dead_port = 0;
  {
    Socket probe = Socket::tcp();
    ASSERT_EQ(bind_ipv4(probe.get(), loopback(), 0), NetError::kOk);
    uint32_t a;
    ASSERT_TRUE(local_endpoint(probe.get(), &a, &dead_port));
  }  // closed: nothing listens there now
  ConnectAttempt attempt;
  ASSERT_TRUE(attempt.start(10));
  ASSERT_TRUE(group.add(std::make_unique<TcpConnection>(
      std::make_unique<PeerInfo>(loopback(), dead_port), &client_task, std::move(attempt))));
  ASSERT_TRUE(client_task.wait([&] { return client_task.closes == 1; }));
  wait_for([&] { return group.size() <= 1; });
  EXPECT_EQ(group.size(), 1u) << "purged";
  EXPECT_EQ(connect_attempts_in_flight(), 0);
  std::lock_guard<std::mutex> g(freed_m);
  EXPECT_EQ(slots_freed, 1);
}

TEST_F(TcpFixture, DeferredRequestsAreRetriedInOrder) {
  Socket raw = raw_client();
  ASSERT_TRUE(server_task.wait([&] { return server_task.conns.size() == 1; }));
  Connection* c = server_task.conns[0];
  {
    std::lock_guard<std::recursive_mutex> g(server_task.m);
    server_task.refuse_retries = 3;
  }
  std::vector<Bytes> reqs;
  for (uint8_t i = 0; i < 3; ++i) {
    Bytes r = message(msg::kRequest, 12, i);
    reqs.push_back(r);
    group.defer(c, r.data());
  }
  ASSERT_TRUE(server_task.wait([&] { return server_task.retried.size() == 3; }));
  EXPECT_EQ(server_task.retried, reqs);
  wait_for([&] { return group.deferred() == 0; });  // popped after the retry
  EXPECT_EQ(group.deferred(), 0u);
  // At most 64 wait per connection.
  {
    std::lock_guard<std::recursive_mutex> g(server_task.m);
    server_task.refuse_retries = 1 << 30;
  }
  for (int i = 0; i < 100; ++i) group.defer(c, reqs[0].data());
  EXPECT_EQ(group.deferred(), ConnectionGroup::kMaxDeferredPerConnection);
  // Closing the connection drops its deferred requests.
  c->close();
  wait_for([&] { return group.deferred() == 0; });
  EXPECT_EQ(group.deferred(), 0u);
}

// Tasks close connections from other threads (have broadcasts, deactivation, duplicates)
// while the group reads them; a close must be over before the group destroys it.
TEST_F(TcpFixture, ClosingFromAnotherThreadWhileMessagesFlow) {
  constexpr int kPeers = 16;
  std::vector<Socket> clients;
  for (int i = 0; i < kPeers; ++i) clients.push_back(raw_client());
  ASSERT_TRUE(server_task.wait([&] { return server_task.conns.size() == size_t{kPeers}; }));
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    Bytes have = message(msg::kHave, 4);
    for (int round = 0; round < 200 && !stop; ++round) {
      for (Socket& s : clients) send_bytes(s.get(), have.data(), have.size());
    }
  });
  std::thread closer([&] {
    for (int i = 0; i < kPeers; ++i) {
      std::lock_guard<std::recursive_mutex> g(server_task.m);  // as a task holds its connection lock
      server_task.conns[static_cast<size_t>(i)]->close();
    }
  });
  closer.join();
  stop = true;
  feeder.join();
  ASSERT_TRUE(server_task.wait([&] { return server_task.closes == kPeers; }));
  wait_for([&] { return group.size() <= 1; });
  EXPECT_EQ(group.size(), 1u) << "all purged; the listener stays";
  for (Socket& s : clients) EXPECT_TRUE(closed_by_server(s));
}

TEST(TcpConnection, IdleCheck) {
  FakeTask task;
  TcpConnection c(std::make_unique<PeerInfo>(loopback(), 1), &task);
  uint32_t t = c.last_activity();
  c.on_timer(t + Connection::kIdleMs);
  EXPECT_FALSE(c.closed());
  c.on_timer(t + Connection::kIdleMs + 1);
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(task.closes, 1);
  c.close();
  EXPECT_EQ(task.closes, 1) << "the handler hears of it once";

  // An accepted connection that has not finished its handshake has far less time.
  TcpConnection in(Socket(), loopback(), 2, &task, 5000);
  t = in.last_activity();
  in.on_timer(t + 5000);
  EXPECT_FALSE(in.closed());
  in.on_timer(t + 5001);
  EXPECT_TRUE(in.closed());
}

TEST(TcpListener, PortInUseFails) {
  TcpListener a(0, {});
  ASSERT_TRUE(a.connect());
  TcpListener b(a.port(), {});
  EXPECT_FALSE(b.connect());
  EXPECT_EQ(b.error(), NetError::kAddrInUse);
}

// Out of descriptors, accept fails at once and the level-triggered waiter reports the waiting
// client again at once: the listener must rest instead of spinning, stay open, and take the
// client by itself once descriptors are free.
TEST(TcpListener, OutOfDescriptorsRestsAndRecovers) {
  std::atomic<int> accepted{0};
  ConnectionGroup g;
  auto l = std::make_unique<TcpListener>(0, [&](Socket, uint32_t, uint16_t) { ++accepted; });
  ASSERT_TRUE(l->connect());
  TcpListener* raw = l.get();
  ASSERT_TRUE(g.add(std::move(l)));
  Socket client = Socket::tcp();
  ASSERT_TRUE(client.valid());
  {
    test::DescriptorShortage shortage;
    ASSERT_TRUE(shortage.ok());
    const uint32_t start = tick_count();
    ASSERT_EQ(connect_ipv4(client.get(), loopback(), raw->port()), NetError::kOk);  // queued by the kernel
    ASSERT_TRUE(wait_for([&] { return raw->shortages() >= 1; }));
    sleep_ms(1500);  // long enough for a spinning listener to fail thousands of times
    EXPECT_EQ(accepted.load(), 0);
    // Resting 50 ms doubling to 1 s: fewer than one try per 100 ms, however long this took.
    EXPECT_LT(raw->shortages(), 10u + (tick_count() - start) / 100);
  }
  wait_for([&] { return accepted.load() != 0; });
  EXPECT_EQ(accepted.load(), 1);
  Socket later = Socket::tcp();
  ASSERT_EQ(connect_ipv4(later.get(), loopback(), raw->port()), NetError::kOk);
  wait_for([&] { return accepted.load() >= 2; });
  EXPECT_EQ(accepted.load(), 2);
}

// A thread that cannot be created used to end the process (an uncaught std::system_error):
// the connection is refused instead, and the group stays usable. Run in a fresh process (no
// thread stacks cached from earlier tests) whose address space leaves no room for a thread's
// stack.
void add_without_room_for_a_thread() {
  ConnectionGroup g;
  auto l = std::make_unique<TcpListener>(0, nullptr);
  if (!l->connect()) ::_exit(2);
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  // 1 MiB to grow by: enough for small allocations, not for an 8 MiB thread stack.
  rlimit as{};
  as.rlim_cur = as.rlim_max = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (1u << 20);
  if (pages == 0 || ::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(3);
  const bool added = g.add(std::move(l));
  ::_exit(!added && !g.running() && g.size() == 0 ? 0 : 1);
}

TEST(ConnectionGroup, ThreadThatCannotStartRefusesTheConnection) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' shadow memory defeats an address-space limit";
#endif
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(add_without_room_for_a_thread(), ::testing::ExitedWithCode(0), "");
}

TEST(ConnectionGroup, ThreadEndsWhenEmptyAndRestartsOnAdd) {
  ConnectionGroup g;
  auto l = std::make_unique<TcpListener>(0, nullptr);
  ASSERT_TRUE(l->connect());
  TcpListener* raw = l.get();
  ASSERT_TRUE(g.add(std::move(l)));
  EXPECT_TRUE(g.running());
  raw->close();
  wait_for([&] { return !g.running(); });
  EXPECT_FALSE(g.running());
  EXPECT_EQ(g.size(), 0u);
  auto l2 = std::make_unique<TcpListener>(0, nullptr);
  ASSERT_TRUE(l2->connect());
  ASSERT_TRUE(g.add(std::move(l2)));
  EXPECT_TRUE(g.running());
  EXPECT_EQ(g.size(), 1u);
}

// A connection the waiter cannot take (here: no socket) may already be closing on another
// thread; the group keeps it until that close has finished instead of destroying it under it.
TEST(ConnectionGroup, UnwatchableConnectionOutlivesACloseOnAnotherThread) {
  struct SlowToClose : PeerHandler {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
    void handshake(Connection&, const Handshake&) override {}
    void message(Connection&, const Frame&) override {}
    void closed(Connection&) override {
      std::unique_lock<std::mutex> g(m);
      entered = true;
      cv.notify_all();
      cv.wait(g, [&] { return released; });
    }
  } handler;
  ConnectionGroup g;
  auto c = std::make_unique<TcpConnection>(Socket(), 0, 1, &handler);
  Connection* raw = c.get();
  std::thread closer([raw] { raw->close(); });
  {
    std::unique_lock<std::mutex> lk(handler.m);
    ASSERT_TRUE(handler.cv.wait_for(lk, std::chrono::seconds(60), [&] { return handler.entered; }));
  }
  ASSERT_TRUE(g.add(std::move(c)));
  // The group's thread takes it, fails to watch it and closes it too (a no-op: it is closing).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(g.size(), 1u) << "destroyed while another thread is still inside its close";
  {
    std::lock_guard<std::mutex> lk(handler.m);
    handler.released = true;
  }
  handler.cv.notify_all();
  closer.join();
  wait_for([&] { return g.size() == 0 && !g.running(); });
  EXPECT_EQ(g.size(), 0u);
  EXPECT_FALSE(g.running());
}

}  // namespace
}  // namespace wexa
