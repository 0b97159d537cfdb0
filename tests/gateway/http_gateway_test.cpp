// The gateway on loopback with plain sockets from chosen source addresses (the standard
// clients are in http_gateway_clients_posix_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/digest.h"
#include "common/gateway_hosts.h"
#include "gateway/http_gateway.h"
#include "gateway_fixture.h"
#include "platform/ticks.h"
#include "tests/support/wait.h"

namespace wexa {
namespace {

using namespace test;

class HttpGatewayTest : public GatewayTest {};

TEST_F(HttpGatewayTest, ExhaustedRangeLeavesTheConnectionOpenForTheNext) {
  const std::string content = pattern(100000, 5);
  TestTask* t = publish("a.rmvb", content);
  settings_.http_send_limit = 60000;
  start();
  Socket c = connect_from("127.0.0.1", port_);
  ASSERT_TRUE(c.valid());
  for (int round = 0; round < 2; ++round) {
    const size_t from = 20000 + round * 40000;
    ASSERT_TRUE(send_text(c, request_line(t, "a.rmvb", 100000,
                                          "Range: bytes=" + std::to_string(from) + "-" + std::to_string(from + 39999) +
                                              "\r\n")));
    std::string body;
    const std::string head = read_head(c, &body);
    EXPECT_EQ(header_value(head, "Content-Range"),
              "bytes " + std::to_string(from) + "-" + std::to_string(from + 39999) + "/100000");
    bool closed = false;
    read_more(c, &body, 40000, &closed);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(body == content.substr(from, 40000)) << body.size();
  }
}

// What a paced stream delivered: its body bytes read until about ms after its request went out
// (at least its first step, however late it comes), and the ticks from the request to the last
// read. A table sends a stream one step per pass and passes come more than 16000 / limit ms
// apart, so `bytes` can never exceed a step per interval and one more, however loaded the machine
// (a late reader only reads less); how close the rate comes to the limit is the pacer's own test.
struct Delivered {
  size_t bytes = 0;
  uint32_t ms = 0;
};

Delivered read_paced(const Socket& c, uint32_t asked, uint32_t ms) {
  std::string body;
  read_head(c, &body);
  Delivered d{body.size(), 0};
  char buf[65536];
  while (tick_count() - asked < ms || d.bytes == 0) {
    if (!wait_readable(c.get(), 1000)) {
      if (tick_count() - asked > kPatientMs) break;
      continue;
    }
    const long n = recv_bytes(c.get(), buf, sizeof buf);
    if (n <= 0) break;
    d.bytes += static_cast<size_t>(n);
  }
  d.ms = tick_count() - asked;
  return d;
}

size_t paced_bound(const Delivered& d, uint32_t limit) {
  return HttpConnectionGroup::kSendStep * (d.ms / (16000 / limit) + 1);
}

TEST_F(HttpGatewayTest, PacingFollowsTheSendLimitReadAtEveryTick) {
  TestTask* t = publish("big.rmvb", pattern(2000000, 4));
  settings_.http_send_limit = 16;
  start();
  Socket a = connect_from("127.0.0.21", port_);
  uint32_t asked = tick_count();
  ASSERT_TRUE(send_text(a, request_line(t, "big.rmvb", 2000000)));
  const Delivered at16 = read_paced(a, asked, 3000);
  EXPECT_GT(at16.bytes, 0u);
  EXPECT_LE(at16.bytes, paced_bound(at16, 16)) << at16.ms << " ms";

  settings_.http_send_limit = 64;  // in force from the next pass on, within a second
  Socket b = connect_from("127.0.0.22", port_);
  asked = tick_count();
  ASSERT_TRUE(send_text(b, request_line(t, "big.rmvb", 2000000)));
  const Delivered at64 = read_paced(b, asked, 2000);
  EXPECT_GT(at64.bytes, 0u);
  EXPECT_LE(at64.bytes, paced_bound(at64, 64)) << at64.ms << " ms";

  // Limit 0: a new request is sent to the local player, and the streams already running stop.
  // The worker answered it after every pass it made with the old limit, so what those passes
  // sent is on its way once the answer is here.
  settings_.http_send_limit = 0;
  Socket c = connect_from("127.0.0.23", port_);
  ASSERT_TRUE(send_text(c, request_line(t, "big.rmvb", 2000000)));
  std::string body;
  const std::string head = read_head(c, &body);
  EXPECT_EQ(head.rfind("HTTP/1.1 302 Found", 0), 0u) << "limit 0 sends no file data: " << head;
  read_until_idle(a, 300);
  read_until_idle(b, 300);
  EXPECT_EQ(read_until_idle(a, 1200).size(), 0u);

  // A limit again: the stopped stream goes on.
  settings_.http_send_limit = 64;
  std::string more;
  read_more(a, &more, 1);
  EXPECT_FALSE(more.empty());
}

// A player reads the index at a file's end while its first stream runs, a browser seeks, and
// viewers behind one NAT share an address: a few connections per address stream at once.
TEST_F(HttpGatewayTest, SeveralConnectionsPerAddressStreamAtOnce) {
  const std::string content = pattern(400000, 5);
  TestTask* t = publish("clip.mp4", content);
  settings_.http_send_limit = 60000;
  start();
  std::vector<Socket> same;
  for (uint32_t i = 0; i < kHttpPerAddressDefault; ++i) same.push_back(connect_from("127.0.2.1", port_));
  // The first streams the whole file and is left unread; the others read ranges meanwhile.
  ASSERT_TRUE(send_text(same[0], request_line(t, "clip.mp4", 400000)));
  std::string body;
  EXPECT_EQ(read_head(same[0], &body).rfind("HTTP/1.1 200 OK", 0), 0u);
  for (uint32_t i = 1; i < same.size(); ++i) {
    const uint32_t from = 400000 - 1000 * i;
    ASSERT_TRUE(send_text(same[i], request_line(t, "clip.mp4", 400000, "Range: bytes=" + std::to_string(from) + "-\r\n")));
    std::string tail;
    const std::string head = read_head(same[i], &tail);
    EXPECT_EQ(head.rfind("HTTP/1.1 206 Partial content", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: video/mp4"), std::string::npos) << head;
    read_more(same[i], &tail, 400000 - from);
    EXPECT_EQ(tail, content.substr(from)) << i;
  }
  EXPECT_EQ(gateway_->connection_count(), kHttpPerAddressDefault);
  // One more from that address is closed at once; another address is still welcome.
  Socket fifth = connect_from("127.0.2.1", port_);
  bool closed = false;
  read_until_idle(fifth, 30000, &closed);
  EXPECT_TRUE(closed);
  Socket other = connect_from("127.0.2.2", port_);
  ASSERT_TRUE(send_text(other, request_line(t, "clip.mp4", 400000, "", "HEAD")));
  EXPECT_EQ(read_head(other, nullptr).rfind("HTTP/1.1 200 OK", 0), 0u);
  // The first stream was never held up by the others.
  read_more(same[0], &body, content.size());
  EXPECT_EQ(body, content);
}

// One connection per address per table, the original rule (WEXA_HTTP_PER_ADDRESS=1).
TEST_F(HttpGatewayTest, OverflowTablesOneConnectionPerAddress) {
  TestTask* a = publish("a.rmvb", pattern(50000, 1));
  TestTask* b = publish("b.rmvb", pattern(50000, 2));
  settings_.http_send_limit = 0;  // streams stay put at their first byte
  gateway_->set_per_address(1);
  start();

  // A second connection from the same address to the same table is closed at once.
  Socket first = connect_from("127.0.1.1", port_);
  Socket twin = connect_from("127.0.1.1", port_);
  bool closed = false;
  read_until_idle(twin, 30000, &closed);
  EXPECT_TRUE(closed);

  // Every client is served: the table holds the listener and 62 clients. (One at a time:
  // the listen backlog is small.)
  settings_.http_send_limit = 16;
  std::vector<Socket> clients;
  clients.push_back(std::move(first));
  for (int i = 1; i <= 62; ++i) {
    if (i > 1) clients.push_back(connect_from(("127.0.1." + std::to_string(i)).c_str(), port_));
    ASSERT_TRUE(send_text(clients.back(), request_line(a, "a.rmvb", 50000, "", "HEAD")));
    EXPECT_EQ(read_head(clients.back(), nullptr).rfind("HTTP/1.1 200 OK", 0), 0u);
  }
  EXPECT_EQ(gateway_->overflow_count(), 0u);
  EXPECT_EQ(gateway_->connection_count(), 62u);
  EXPECT_FALSE(gateway_->has_task(b));

  // The 63rd goes to a new table with its own worker, which answers and streams.
  Socket extra = connect_from("127.0.1.63", port_);
  ASSERT_TRUE(send_text(extra, request_line(b, "b.rmvb", 50000)));
  std::string body;
  EXPECT_EQ(read_head(extra, &body).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(gateway_->overflow_count(), 1u);
  EXPECT_EQ(gateway_->connection_count(), 63u);
  EXPECT_TRUE(gateway_->has_task(b));
  EXPECT_FALSE(gateway_->has_task(a));  // HEAD streams nothing
  read_more(extra, &body, 16384);
  EXPECT_GE(body.size(), 16384u);

  // The same address again: the gateway's table is full, the overflow table has it.
  Socket again = connect_from("127.0.1.63", port_);
  read_until_idle(again, 30000, &closed);
  EXPECT_TRUE(closed);
}

// The pool of overflow tables is capped: with every table streaming, a connection beyond it is
// refused; and tables that have become empty go, so that their threads do not stay behind.
TEST_F(HttpGatewayTest, OverflowTablesAreCappedAndEmptyOnesRemoved) {
  TestTask* t = publish("p.rmvb", pattern(2000000, 3));
  settings_.http_send_limit = 16;  // each stream lasts two minutes
  gateway_->set_overflow_limit(1);
  start();
  std::vector<Socket> clients;  // 62 in the gateway's table, 63 in the one overflow table
  for (int i = 1; i <= 125; ++i) {
    clients.push_back(connect_from(("127.0.3." + std::to_string(i)).c_str(), port_));
    ASSERT_TRUE(send_text(clients.back(), request_line(t, "p.rmvb", 2000000)));
    ASSERT_EQ(read_head(clients.back(), nullptr).rfind("HTTP/1.1 200 OK", 0), 0u) << i;
  }
  EXPECT_EQ(gateway_->overflow_count(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // no stream is ever made room for

  Socket refused = connect_from("127.0.3.200", port_);
  bool closed = false;
  read_until_idle(refused, 30000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(gateway_->overflow_count(), 1u);
  EXPECT_EQ(gateway_->evicted(), 0u);

  // The overflow table empties: it is removed within a few seconds, and the next client
  // beyond the gateway's table gets a fresh one.
  clients.resize(62);
  ASSERT_TRUE(connections_become(*gateway_, 62));
  EXPECT_TRUE(wait_for([&] { return gateway_->overflow_count() == 0; }));
  EXPECT_EQ(gateway_->overflow_removed(), 1u);
  Socket next = connect_from("127.0.3.200", port_);
  ASSERT_TRUE(send_text(next, request_line(t, "p.rmvb", 2000000, "", "HEAD")));
  EXPECT_EQ(read_head(next, nullptr).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(gateway_->overflow_count(), 1u);
}

// Every table full: a new client takes the place of the connection silent longest, never of
// a stream.
TEST_F(HttpGatewayTest, WithEveryTableFullTheLongestSilentMakesRoom) {
  TestTask* t = publish("e.rmvb", pattern(2000000, 3));
  settings_.http_send_limit = 16;
  gateway_->set_overflow_limit(0);
  start();
  std::vector<Socket> clients;
  clients.push_back(connect_from("127.0.5.1", port_));  // the stream, connected first
  ASSERT_TRUE(send_text(clients.back(), request_line(t, "e.rmvb", 2000000)));
  ASSERT_EQ(read_head(clients.back(), nullptr).rfind("HTTP/1.1 200 OK", 0), 0u);
  for (int i = 2; i <= 62; ++i) {
    clients.push_back(connect_from(("127.0.5." + std::to_string(i)).c_str(), port_));
    ASSERT_TRUE(connections_become(*gateway_, static_cast<size_t>(i)));  // in this order
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));

  Socket next = connect_from("127.0.5.100", port_);
  ASSERT_TRUE(send_text(next, request_line(t, "e.rmvb", 2000000, "", "HEAD")));
  EXPECT_EQ(read_head(next, nullptr).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(gateway_->evicted(), 1u);
  bool closed = false;
  read_until_idle(clients[1], 30000, &closed);
  EXPECT_TRUE(closed) << "the connection silent longest made room";
  size_t got = 0;
  // Until some bytes came: a slow machine may pause the stream for a while, a cut ends it.
  for (const uint32_t t0 = tick_count(); got == 0 && tick_count() - t0 < 60000 && wait_readable(clients[0].get(), 30000);) {
    char buf[65536];
    const long n = recv_bytes(clients[0].get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "the stream was cut";
    got += static_cast<size_t>(n);
  }
  EXPECT_GT(got, 0u);
  EXPECT_EQ(gateway_->connection_count(), 62u);
}

// A table whose worker cannot be started takes no connection: the client is refused and the
// gateway goes on serving the others.
TEST_F(HttpGatewayTest, NoThreadForAnOverflowTableRefusesTheConnection) {
  struct NoThreadTable : HttpConnectionGroup {
    using HttpConnectionGroup::HttpConnectionGroup;
    int start() override { return 1; }
  };
  struct Gateway : HttpGateway {
    using HttpGateway::HttpGateway;
    std::unique_ptr<HttpConnectionGroup> make_overflow_table() override {
      return std::make_unique<NoThreadTable>(std::make_shared<GatewayShared>(settings));
    }
    Settings settings;
  };
  gateway_ = std::make_unique<Gateway>(settings_);
  gateway_->set_task_source(&source_);
  TestTask* t = publish("n.rmvb", pattern(1000, 3));
  start();
  std::vector<Socket> clients;
  for (int i = 1; i <= 62; ++i) clients.push_back(connect_from(("127.0.4." + std::to_string(i)).c_str(), port_));
  ASSERT_TRUE(connections_become(*gateway_, 62));
  Socket refused = connect_from("127.0.4.100", port_);
  bool closed = false;
  read_until_idle(refused, 30000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(gateway_->overflow_count(), 0u);
  ASSERT_TRUE(send_text(clients[5], request_line(t, "n.rmvb", 1000, "", "HEAD")));
  EXPECT_EQ(read_head(clients[5], nullptr).rfind("HTTP/1.1 200 OK", 0), 0u);
}

// A failed accept takes the listener out of the gateway's table and clients fill its slots
// from slot 1 on: a stream held there still counts, or its task could go while it streams.
TEST_F(HttpGatewayTest, HasTaskSeesAStreamInTheListenersFormerSlot) {
  struct NoListener : HttpGateway {
    using HttpGateway::HttpGateway;
    int start() override { return start_worker() ? 0 : 1; }  // the worker, no listener
  };
  gateway_ = std::make_unique<NoListener>(settings_);
  gateway_->set_task_source(&source_);
  TestTask* t = publish("l.rmvb", pattern(500000, 4));
  settings_.http_send_limit = 1;  // a slow pace: the stream lasts
  ASSERT_EQ(gateway_->start(), 0);
  // The test accepts the client and hands it over, as the listener would have.
  Socket listener = Socket::tcp();
  ASSERT_EQ(bind_ipv4(listener.get(), ip("127.0.0.1"), 0), NetError::kOk);
  ASSERT_EQ(listen_socket(listener.get(), 4), NetError::kOk);
  uint16_t port = 0;
  ASSERT_TRUE(local_endpoint(listener.get(), nullptr, &port));
  Socket client = connect_from("127.0.5.1", port);
  uint32_t addr = 0;
  Socket accepted(accept_socket(listener.get(), &addr, nullptr));
  ASSERT_TRUE(accepted.valid());
  ASSERT_TRUE(gateway_->add_connection(accepted.get(), addr));
  accepted.release();
  EXPECT_EQ(gateway_->count(), 2u);  // slot 0 and the client in slot 1
  ASSERT_TRUE(send_text(client, request_line(t, "l.rmvb", 500000)));
  const std::string head = read_head(client, nullptr);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u) << head;
  EXPECT_TRUE(gateway_->has_task(t));
}

// Silent connections are closed after the silence limit: right after the accept and after an
// answer; a stream, even one paced to a pass a second, is never cut.
TEST_F(HttpGatewayTest, SilentConnectionsAreClosedStreamsAreNot) {
  TestTask* t = publish("q.rmvb", pattern(500000, 3));
  settings_.http_send_limit = 16;
  gateway_->set_silence_limit(1000);
  start();
  Socket silent = connect_from("127.0.0.51", port_);
  Socket asked = connect_from("127.0.0.52", port_);
  Socket streamed = connect_from("127.0.0.53", port_);
  ASSERT_TRUE(send_text(asked, request_line(t, "q.rmvb", 500000, "", "HEAD")));
  EXPECT_EQ(read_head(asked, nullptr).rfind("HTTP/1.1 200 OK", 0), 0u);
  ASSERT_TRUE(send_text(streamed, request_line(t, "q.rmvb", 500000)));
  EXPECT_EQ(read_head(streamed, nullptr).rfind("HTTP/1.1 200 OK", 0), 0u);
  for (Socket* c : {&silent, &asked}) {
    bool closed = false;
    read_until_idle(*c, 30000, &closed);
    EXPECT_TRUE(closed);
  }
  // Well past the limit the stream still runs and the connection is open.
  size_t got = 0;
  for (const uint32_t t0 = tick_count(); got < 16384 && tick_count() - t0 < 60000 && wait_readable(streamed.get(), 30000);) {
    char buf[65536];
    const long n = recv_bytes(streamed.get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "the stream was cut";
    got += static_cast<size_t>(n);
  }
  EXPECT_GE(got, 16384u);
  EXPECT_EQ(gateway_->connection_count(), 1u);
}

TEST_F(HttpGatewayTest, StopAndStartWhileClientsAreConnected) {
  TestTask* t = publish("s.rmvb", pattern(500000, 3));
  settings_.http_send_limit = 16;
  start();
  const uint16_t port = port_;
  std::vector<Socket> clients;
  for (int i = 1; i <= 70; ++i) {  // some of them in an overflow table
    clients.push_back(connect_from(("127.0.2." + std::to_string(i)).c_str(), port));
    ASSERT_TRUE(send_text(clients.back(), request_line(t, "s.rmvb", 500000)));
    EXPECT_EQ(read_head(clients.back(), nullptr).rfind("HTTP/1.1 200 OK", 0), 0u);
  }
  EXPECT_EQ(gateway_->overflow_count(), 1u);
  EXPECT_TRUE(gateway_->has_task(t));

  EXPECT_EQ(gateway_->restart(), 0);
  EXPECT_EQ(gateway_->port(), port);
  for (Socket& c : clients) {
    bool closed = false;
    read_until_idle(c, 30000, &closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(gateway_->overflow_count(), 0u);
  EXPECT_FALSE(gateway_->has_task(t));

  Socket c = connect_from("127.0.2.1", port);
  ASSERT_TRUE(send_text(c, request_line(t, "s.rmvb", 500000)));
  EXPECT_EQ(read_head(c, nullptr).rfind("HTTP/1.1 200 OK", 0), 0u);
}

// The engine's lock is held by whoever stops the gateway, and a request is waiting for it in
// its task lookup: the stop gives up on that worker after 1000 ms, disconnects the clients and
// starts afresh; the old worker, once its lookup returns, leaves without touching anything.
TEST_F(HttpGatewayTest, StopAbandonsAWorkerStuckInItsTaskLookup) {
  struct BlockingSource : GatewayTaskSource {
    explicit BlockingSource(TestSource& s) : inner(s) {}
    GatewayTask* find_gateway_task(const TaskHash& h) override {
      std::lock_guard<std::mutex> g(engine_lock);
      return inner.find_gateway_task(h);
    }
    TestSource& inner;
    std::mutex engine_lock;
  } source(source_);
  TestTask* t = publish("x.rmvb", pattern(100000, 2));
  gateway_->set_task_source(&source);
  start();
  Socket idle = connect_from("127.0.0.31", port_);
  Socket stuck = connect_from("127.0.0.32", port_);
  ASSERT_TRUE(idle.valid() && stuck.valid());

  std::unique_lock<std::mutex> engine(source.engine_lock);
  ASSERT_TRUE(send_text(stuck, request_line(t, "x.rmvb", 100000)));
  EXPECT_TRUE(wait_for([&] { return gateway_->has_task(t); }));  // between its lookup and its answer
  const uint32_t before = tick_count();
  EXPECT_EQ(gateway_->restart(), 0);
  EXPECT_GE(tick_count() - before, 900u);
  for (Socket* c : {&idle, &stuck}) {
    bool closed = false;
    EXPECT_EQ(read_until_idle(*c, 30000, &closed), "");
    EXPECT_TRUE(closed);
  }
  engine.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  Socket fresh = connect_from("127.0.0.32", port_);
  ASSERT_TRUE(send_text(fresh, request_line(t, "x.rmvb", 100000, "Range: bytes=0-9\r\n")));
  std::string body;
  EXPECT_EQ(read_head(fresh, &body).rfind("HTTP/1.1 206", 0), 0u);
  read_more(fresh, &body, 10);
  EXPECT_EQ(body, pattern(100000, 2).substr(0, 10));
  gateway_->stop();
}

TEST_F(HttpGatewayTest, RequestArrivingWithTheCloseIsAnsweredThenClosed) {
  TestTask* t = publish("c.rmvb", pattern(1000, 8));
  start();
  Socket c = connect_from("127.0.0.1", port_);
  ASSERT_TRUE(send_text(c, request_line(t, "c.rmvb", 1000)));
  ASSERT_TRUE(end_sending(c.get()));
  bool closed = false;
  const std::string got = read_until_idle(c, 30000, &closed);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
  EXPECT_TRUE(closed);
}

TEST_F(HttpGatewayTest, ProcessGatewayIsRestartedBeforeItsTaskGoes) {
  TestTask* t = publish("r.rmvb", pattern(200000, 6));
  TestTask* other = publish("o.rmvb", pattern(1000, 6));
  settings_.http_send_limit = 16;
  HttpGateway& g = http_gateway();
  g.set_port(0);
  g.set_task_source(&source_);
  ASSERT_EQ(g.start(), 0);
  Socket c = connect_from("127.0.0.1", g.port());
  ASSERT_TRUE(send_text(c, request_line(t, "r.rmvb", 200000)));
  EXPECT_EQ(read_head(c, nullptr).rfind("HTTP/1.1 200 OK", 0), 0u);

  EXPECT_FALSE(g.release_task(other));
  source_.remove(t);
  EXPECT_TRUE(g.release_task(t));
  bool closed = false;
  read_until_idle(c, 30000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(g.has_task(t));
  g.stop();
  g.set_task_source(nullptr);
}

}  // namespace
}  // namespace wexa
