// A full announce over loopback: a TrackerConnection in a connection group against a small
// HTTP tracker stand-in on an ephemeral port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/netaddr.h"
#include "peers/connection_group.h"
#include "peers/tracker_client.h"
#include "peers/tracker_connection.h"
#include "platform/ticks.h"
#include "tests/support/loopback.h"

namespace wexa {
namespace {

using namespace std::chrono_literals;

// One-shot tracker: accepts one connection, reads the request head, sends the answer in
// pieces (a pause between them) and closes.
class FakeTracker {
 public:
  // Port 0 (from the zeroed sockaddr_in) lets the kernel choose a free port, and getsockname reads
  // it back. The serving thread starts last, so fd_, port_ and answer_ are set before serve()
  // runs.
  explicit FakeTracker(std::vector<std::string> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Joins first, so the listening socket stays open until serve() is done; if no client ever
  // connects, the join waits out serve()'s 10000 ms poll.
  ~FakeTracker() {
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // The request as received (after the stand-in has finished).
  std::string request() {
    // Joining makes request_ complete and free of races. The empty thread put in its place gives
    // the destructor something joinable and lets request() be called again.
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    // With no connection in time, serve() returns and request_ stays empty.
    if (::poll(&p, 1, 10000) != 1) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // The loop below ends after 10000 ticks at most; the unsigned subtraction stays correct if the
    // counter wraps.
    const uint32_t start = tick_count();
    char buf[1024];
    // Reading stops at the blank line that ends the request head, on close or error, or at the
    // time limit.
    while (request_.find("\r\n\r\n") == std::string::npos && tick_count() - start < 10000) {
      pollfd q{c, POLLIN, 0};
      // The short poll lets the loop recheck the time limit while the client is silent.
      if (::poll(&q, 1, 200) != 1) continue;
      long n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    for (size_t i = 0; i < answer_.size(); ++i) {
      // The pause makes the pieces likely to reach the client as separate reads, which exercises
      // its incremental parsing.
      if (i > 0) std::this_thread::sleep_for(30ms);
      ::send(c, answer_[i].data(), answer_[i].size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::string> answer_;
  std::string request_;
  std::thread thread_;
};

// Stands in for a task that announces.
struct AnnouncingTask : PeerHandler, TrackerSubject {
  // Every byte is set to 0xAB in the constructor, so the escaped info_hash starts "%AB%AB".
  TaskHash hash{};
  TorrentMeta meta{"k", ""};
  // When set, takes_messages() turns false; the third failure case expects the answer then to be
  // withheld from the task.
  bool stopping = false;
  // Guards replies and closes; cv is notified whenever either changes.
  std::mutex m;
  std::condition_variable cv;
  std::vector<TrackerReply> replies;
  int closes = 0;

  AnnouncingTask() { hash.fill(0xAB); }
  void handshake(Connection&, const Handshake&) override {}
  void message(Connection&, const Frame&) override {}
  void closed(Connection&) override {
    std::lock_guard<std::mutex> g(m);
    ++closes;
    cv.notify_all();
  }
  const TaskHash* task_hash() const override { return &hash; }
  bool takes_messages() const override { return !stopping; }
  bool announce_params(uint32_t addr, uint16_t port_net, AnnounceParams* out) override {
    // The fixed port 8080 and left 777 are what the connection test expects to find in the query
    // string.
    return tracker_announce_params(meta, hash, tracker_peer_id(), 8080, 777, addr, port_net, out);
  }
  void tracker_reply(Connection&, const TrackerReply& r) override {
    std::lock_guard<std::mutex> g(m);
    replies.push_back(r);
    cv.notify_all();
  }
  bool wait_closed(int n) {
    std::unique_lock<std::mutex> g(m);
    // Waits up to 10 s and returns false on timeout, which fails the caller's ASSERT.
    return cv.wait_for(g, 10s, [&] { return closes >= n; });
  }
};

struct TrackerConnectionTest : ::testing::Test {
  AnnouncingTask task;
  ConnectionGroup group;

  // Announces to the stand-in under the URL `url` and waits for the connection to end.
  void announce(FakeTracker& t, const std::string& url) {
    const uint16_t port_net = htons(t.port());
    // The entry pairs the URL with the loopback address and the network-order port, the same
    // address and port the PeerInfo below is made with.
    task.meta.add_tracker({url, test::loopback(), port_net});
    auto p = std::make_unique<PeerInfo>(test::loopback(), t.port());
    p->set_peer_id(tracker_peer_id());
    // Taking a snapshot of the close count lets one fixture announce several times and wait only
    // for this connection's close.
    int before;
    {
      std::lock_guard<std::mutex> g(task.m);
      before = task.closes;
    }
    // The group takes ownership of the connection, and the connection takes ownership of the
    // PeerInfo.
    ASSERT_TRUE(group.add(std::make_unique<TrackerConnection>(std::move(p), &task)));
    ASSERT_TRUE(task.wait_closed(before + 1));
  }
};

// Six compact bytes: the address as parse_ipv4 gives it, then the port high byte first.
std::string compact(const char* addr, uint16_t port) {
  uint32_t a = 0;
  parse_ipv4(addr, &a);
  std::string s(reinterpret_cast<const char*>(&a), 4);
  s.push_back(static_cast<char>(port >> 8));
  s.push_back(static_cast<char>(port & 0xFF));
  return s;
}

TEST_F(TrackerConnectionTest, AnnouncesAndHandsThePeersToTheTask) {
  // "12:" announces two 6-byte compact entries.
  const std::string body = "d8:intervali1800e5:peers12:" + compact("198.51.100.7", 6881) +
                           compact("203.0.113.9", 51413) + "e";
  // The answer arrives in three pieces, the head split in its middle.
  FakeTracker t({"HTTP/1.0 200 OK\r\nContent-", "Type: text/plain\r\n\r\nd8:inter", body.substr(8)});
  // The host name is never resolved: the connection goes to loopback through the PeerInfo, the
  // Host header carries the URL's authority, and the path is replaced by /announce.
  announce(t, "http://tracker.example:" + std::to_string(t.port()) + "/some/path");
  const std::string req = t.request();
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(req.rfind("GET /announce?info_hash=%AB%AB", 0), 0u) << req;
  // %2D is the escaped '-' of the tracker peer id; 8080 and 777 come from announce_params.
  EXPECT_NE(req.find("&peer_id=BT00001%2D000000000000&port=8080&uploaded=0&downloaded=0&left=777&compact=1"),
            std::string::npos);
  EXPECT_NE(req.find("\r\nHost: tracker.example:" + std::to_string(t.port()) + "\r\n\r\n"), std::string::npos);
  std::lock_guard<std::mutex> g(task.m);
  ASSERT_EQ(task.replies.size(), 1u);
  EXPECT_EQ(task.replies[0].kind, TrackerReplyKind::kAnswer);
  EXPECT_EQ(task.replies[0].interval, 1800);
  ASSERT_EQ(task.replies[0].peers.size(), 2u);
  EXPECT_EQ(task.replies[0].peers[1].port, 51413);
}

TEST_F(TrackerConnectionTest, RedirectReachesTheTask) {
  FakeTracker t({"HTTP/1.0 302 Found\r\nLocation: http://other.example:6969/announce\r\n\r\n"});
  announce(t, "http://tracker.example:" + std::to_string(t.port()));
  std::lock_guard<std::mutex> g(task.m);
  ASSERT_EQ(task.replies.size(), 1u);
  EXPECT_EQ(task.replies[0].kind, TrackerReplyKind::kRedirect);
  // The redirect URL reaches the task with its path removed.
  EXPECT_EQ(task.replies[0].redirect_url, "http://other.example:6969");
}

TEST_F(TrackerConnectionTest, FailuresCloseWithoutReport) {
  // Too long, refused by the tracker, and an answer for a task that is stopping.
  std::string huge = "HTTP/1.0 200 OK\r\n\r\nd3:pad5000:" + std::string(5000, 'x') + "5:peers0:e";
  FakeTracker a({huge});
  announce(a, "http://a.example:" + std::to_string(a.port()));
  FakeTracker b({"HTTP/1.0 200 OK\r\n\r\nd14:failure reason6:nope!!e"});
  announce(b, "http://b.example:" + std::to_string(b.port()));
  task.stopping = true;
  // A valid one-peer answer, but it arrives while the task is stopping.
  FakeTracker c({"HTTP/1.0 200 OK\r\n\r\nd5:peers6:" + compact("198.51.100.7", 1) + "e"});
  announce(c, "http://c.example:" + std::to_string(c.port()));
  std::lock_guard<std::mutex> g(task.m);
  EXPECT_TRUE(task.replies.empty());
  // Each of the three connections still closes and reports that close.
  EXPECT_EQ(task.closes, 3);
}

TEST_F(TrackerConnectionTest, UnknownTrackerIsNotAsked) {
  // The tracker map has no URL for this address and port: nothing is sent.
  FakeTracker t({"HTTP/1.0 200 OK\r\n\r\nd5:peers0:e"});
  // No tracker entry is added and no peer id is set for this peer.
  auto p = std::make_unique<PeerInfo>(test::loopback(), t.port());
  ASSERT_TRUE(group.add(std::make_unique<TrackerConnection>(std::move(p), &task)));
  ASSERT_TRUE(task.wait_closed(1));
  EXPECT_EQ(t.request(), "");
  std::lock_guard<std::mutex> g(task.m);
  EXPECT_TRUE(task.replies.empty());
}

}  // namespace
}  // namespace wexa
