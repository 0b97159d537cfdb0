// Tasks whose torrents name an outside tracker: the seeding task announces on start, the
// fetching task announces on start, learns the seeder from the tracker's answer (after a
// redirect, in one case) and fetches the file. The tracker is a small stand-in on loopback.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "content/torrent_writer.h"
#include "peers/tracker_request.h"
#include "tests/server/engine_fixture.h"

namespace wexa::test {
namespace {

namespace fs = std::filesystem;

// Answers every announce with the other peers that announced the same hash (compact), or
// with a redirect when one is set. Serves until destroyed, one connection at a time.
class StandInTracker {
 public:
  struct Announce {
    std::string info_hash;  // as escaped in the request
    uint16_t port = 0;
    std::string left;
  };

  explicit StandInTracker(std::string redirect = {}) : redirect_(std::move(redirect)) {
    listener_ = Socket::tcp();
    uint32_t addr = 0;
    if (bind_ipv4(listener_.get(), loopback(), 0) != NetError::kOk ||
        listen_socket(listener_.get(), 8) != NetError::kOk || !local_endpoint(listener_.get(), &addr, &port_))
      ADD_FAILURE() << "the stand-in tracker cannot listen on loopback";
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInTracker() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Announce> announces() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }

 private:
  static std::string param(const std::string& req, const std::string& name) {
    size_t p = req.find("&" + name + "=");
    if (p == std::string::npos) p = req.find("?" + name + "=");
    if (p == std::string::npos) return {};
    p += name.size() + 2;
    return req.substr(p, req.find_first_of("& ", p) - p);
  }

  void serve() {
    const uint32_t start = tick_count();
    while (!stop_ && tick_count() - start < 60000) {
      if (!wait_readable(listener_.get(), 50)) continue;
      Socket c(accept_socket(listener_.get(), nullptr, nullptr));
      if (!c.valid()) continue;
      std::string req;
      char buf[1024];
      const uint32_t t0 = tick_count();
      while (req.find("\r\n\r\n") == std::string::npos && tick_count() - t0 < 5000) {
        if (!wait_readable(c.get(), 100)) continue;
        long n = recv_bytes(c.get(), buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      if (!redirect_.empty()) {
        answer = "HTTP/1.0 302 Found\r\nLocation: " + redirect_ + "/announce\r\n\r\n";
      } else {
        Announce a{param(req, "info_hash"), static_cast<uint16_t>(std::atoi(param(req, "port").c_str())),
                   param(req, "left")};
        std::string peers;
        {
          std::lock_guard<std::mutex> g(m_);
          seen_.push_back(a);
          std::set<uint16_t> listed;
          for (const Announce& o : seen_) {
            if (o.info_hash != a.info_hash || o.port == a.port || !listed.insert(o.port).second) continue;
            peers += std::string("\x7F\x00\x00\x01", 4);
            peers.push_back(static_cast<char>(o.port >> 8));
            peers.push_back(static_cast<char>(o.port & 0xFF));
          }
        }
        std::string body = "d8:intervali1800e5:peers" + std::to_string(peers.size()) + ":" + peers + "e";
        answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
      }
      send_bytes(c.get(), answer.data(), answer.size());
    }
  }

  std::string redirect_;
  Socket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<Announce> seen_;
  std::thread thread_;
};

class TrackerFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = std::make_unique<EngineUnderTest>("tsrc");
    dst = std::make_unique<EngineUnderTest>("tdst");
    ASSERT_EQ(src->start(), 0);
    ASSERT_EQ(dst->start(), 0);
    // The index server elsewhere on the loopback: a tracker on 127.0.0.1 is then an outside
    // one, and tasks are known by the usual info hash.
    uint8_t b[4] = {127, 0, 0, 9};
    uint32_t a;
    std::memcpy(&a, b, 4);
    src->ps.index_addr = a;
    dst->ps.index_addr = a;
  }
  // Publishes a file whose torrent announces to `tracker_url`; returns the torrent's path.
  Task* publish(const std::string& tracker_url, size_t size) {
    content = pattern_bytes(size, 7);
    const std::string media = src->home.root + "Media/clip.rmvb";
    write_bytes(media, content);
    if (write_single_file_torrent(media, src->home.root + "Data/clip.rmvb", "clip.rmvb", tracker_url, "", false) != 0)
      return nullptr;
    return src->engine->publish(media, open_settings());
  }
  Task* fetch() {
    return dst->engine->open_from_torrent(dst->home.root + "Down/clip.rmvb", src->home.root + "Data/clip.rmvb.torrent",
                                          open_settings());
  }
  std::unique_ptr<EngineUnderTest> src, dst;
  std::vector<uint8_t> content;
};

TEST_F(TrackerFetchTest, FetcherFindsTheSeederThroughTheTracker) {
  StandInTracker tracker;
  Task* seed = publish(tracker.url(), 600'000);
  ASSERT_NE(seed, nullptr);
  EXPECT_EQ(seed->category(), TaskCategory::kPublishedTracked);
  ASSERT_TRUE(wait_for([&] { return tracker.announces().size() == 1; }));
  const std::string hash = url_escape(seed->hash().data(), seed->hash().size());
  EXPECT_EQ(tracker.announces()[0].info_hash, hash);  // the usual info hash
  EXPECT_EQ(tracker.announces()[0].left, "0");
  EXPECT_EQ(tracker.announces()[0].port, src->port());

  Task* t = fetch();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->hash(), seed->hash());
  ASSERT_TRUE(wait_for([&] { return tracker.announces().size() == 2; }));
  EXPECT_EQ(tracker.announces()[1].left, "600000");
  ASSERT_TRUE(wait_for([&] { return fs::exists(dst->home.root + "Down/clip.rmvb"); }));
  EXPECT_EQ(read_bytes(dst->home.root + "Down/clip.rmvb"), content);
}

TEST_F(TrackerFetchTest, RedirectLeadsToTheTrackerWithPeers) {
  StandInTracker real;
  StandInTracker mover(real.url());
  // The seeder announces to the real tracker; the fetcher's torrent names the one that
  // redirects. The announce URL lies outside the info dictionary, so both torrents have the
  // same info hash.
  Task* seed = publish(real.url(), 300'000);
  ASSERT_NE(seed, nullptr);
  ASSERT_TRUE(wait_for([&] { return real.announces().size() == 1; }));
  ASSERT_EQ(write_single_file_torrent(src->home.root + "Media/clip.rmvb", dst->home.root + "moved", "clip.rmvb",
                                      mover.url(), "", false),
            0);
  Task* t = dst->engine->open_from_torrent(dst->home.root + "Down/clip.rmvb", dst->home.root + "moved.torrent",
                                           open_settings());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->hash(), seed->hash());
  ASSERT_TRUE(wait_for([&] { return real.announces().size() == 2; }));
  ASSERT_TRUE(wait_for([&] { return fs::exists(dst->home.root + "Down/clip.rmvb"); }))
      << "links " << t->connection_count() << ", have " << t->meta().have_bytes << ", announces "
      << real.announces().size() << "/" << mover.announces().size();
  EXPECT_EQ(read_bytes(dst->home.root + "Down/clip.rmvb"), content);
  EXPECT_EQ(t->meta().trackers.count(real.url()), 1u);
}

TEST_F(TrackerFetchTest, ReannouncesAfterSixTicksWithoutConnections) {
  StandInTracker tracker;  // knows no seeder: the task stays without connections
  content = pattern_bytes(100'000, 3);
  write_bytes(src->home.root + "Media/clip.rmvb", content);
  ASSERT_EQ(write_single_file_torrent(src->home.root + "Media/clip.rmvb", src->home.root + "t", "clip.rmvb",
                                      tracker.url(), "", false),
            0);
  Task* t = dst->engine->open_from_torrent(dst->home.root + "Down/clip.rmvb", src->home.root + "t.torrent",
                                           open_settings());
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(wait_for([&] { return tracker.announces().size() == 1; }));  // at start
  ASSERT_TRUE(wait_for([&] { return t->connection_count() == 0; }));
  // Each quiet tick counts 7 towards 36: five ticks stay below it, the sixth announces.
  for (int i = 0; i < 5; ++i) t->tick();
  sleep_ms(300);
  EXPECT_EQ(tracker.announces().size(), 1u);
  t->tick();
  EXPECT_TRUE(wait_for([&] { return tracker.announces().size() == 2; }));
}

}  // namespace
}  // namespace wexa::test
