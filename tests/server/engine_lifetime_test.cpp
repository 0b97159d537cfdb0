// Lock order and task lifetimes under concurrency: many peers answering a fetch-by-hash
// task's torrent request at once, tasks removed while peers are busy in them and while
// other requests keep coming. Meant to run under TSan and ASan as well as plain.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "peers/fetch_task.h"
#include "tests/server/engine_fixture.h"

namespace wexa::test {
namespace {

namespace fs = std::filesystem;

// A hung engine cannot be torn down (its group threads never leave their locks): the test
// reports and ends the process rather than hanging in the destructor.
void fail_hung(const char* what) {
  std::printf("HUNG: %s\n", what);
  std::fflush(stdout);
  std::_Exit(1);
}

// Reads messages until one with the given id arrives (true), or the connection ends.
bool read_until(WireClient& c, uint8_t id, uint32_t timeout_ms = 20000) {
  std::vector<uint8_t> m;
  const uint32_t start = tick_count();
  while (tick_count() - start < timeout_ms) {
    if (!c.read_message(&m, timeout_ms)) return false;
    if (m.size() >= 5 && m[4] == id) return true;
  }
  return false;
}

class LifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = std::make_unique<EngineUnderTest>("lsrc");
    dst = std::make_unique<EngineUnderTest>("ldst");
    ASSERT_EQ(src->start(), 0);
    ASSERT_EQ(dst->start(), 0);
  }
  // Publishes a file on the source engine; its torrent's bytes as a torrent message.
  Task* publish(const std::string& name, size_t size, uint32_t seed) {
    write_file(src->home.root + "Media/" + name, pattern_bytes(size, seed));
    return src->engine->publish(src->home.root + "Media/" + name, open_settings());
  }
  std::vector<uint8_t> torrent_message(const std::string& name) {
    std::vector<uint8_t> t = read_file(src->home.root + "Data/" + name + ".torrent");
    std::vector<uint8_t> m(5 + t.size());
    store_be32(m.data(), static_cast<uint32_t>(t.size() + 1));
    m[4] = msg::kTorrent;
    std::copy(t.begin(), t.end(), m.begin() + 5);
    return m;
  }

  std::unique_ptr<EngineUnderTest> src, dst;
};

// Enough peers that the engine spreads them over more than one connection group: the
// torrent arrives on several threads at once. The first install asks every ready link for a
// block (connection lock, then task lock) while later copies of the torrent are checked
// against the installed one; both orders must agree or two group threads hang each other.
TEST_F(LifetimeTest, ManyPeersSendTheTorrentAtOnce) {
  constexpr int kPeers = 120;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "storm" + std::to_string(round) + ".rmvb";
    Task* seed = publish(name, 8 << 20, 7 + round);
    ASSERT_NE(seed, nullptr);
    const TaskHash hash = seed->hash();
    const std::vector<uint8_t> torrent = torrent_message(name);
    Task* t = dst->engine->resume_by_hash(dst->home.root + "Down/" + name, hash, open_settings(0, 250));
    ASSERT_NE(t, nullptr);
    ASSERT_FALSE(t->meta().has_torrent());

    std::vector<std::unique_ptr<WireClient>> peers;
    std::vector<uint8_t> bitfield(5 + (seed->meta().bitfield_size), 0xFF);
    store_be32(bitfield.data(), static_cast<uint32_t>(bitfield.size() - 4));
    bitfield[4] = msg::kBitfield;
    // Unused bits of the last byte stay clear.
    const uint32_t spare = seed->meta().bitfield_size * 8 - seed->meta().piece_count;
    bitfield.back() = static_cast<uint8_t>(0xFF << spare);
    for (int i = 0; i < kPeers; ++i) {
      auto c = std::make_unique<WireClient>();
      ASSERT_TRUE(c->connect(dst->port())) << i;
      char id[21];
      std::snprintf(id, sizeof id, "WEXA1111%02d%04d222222", round, i);
      ASSERT_TRUE(c->handshake(hash, true, id)) << i;
      ASSERT_TRUE(read_until(*c, msg::kTorrentRequest)) << i;
      ASSERT_TRUE(c->send(bitfield)) << i;
      peers.push_back(std::move(c));
    }
    ASSERT_GT(dst->engine->group_count(), 1u);
    for (auto& c : peers) ASSERT_TRUE(c->send(torrent));
    // Every peer is asked for a block: the torrent was taken, and no two threads hang.
    int asked = 0;
    const uint32_t start = tick_count();
    for (auto& c : peers) {
      c->set_timeout(100);  // so that each read notices the deadline
      const uint32_t spent = tick_count() - start;
      asked += read_until(*c, msg::kRequest, spent < 30000 ? 30000 - spent : 200) ? 1 : 0;
    }
    if (asked != kPeers) {
      std::printf("round %d: %d of %d peers asked for a block\n", round, asked, kPeers);
      fail_hung("a torrent storm left the fetching task's threads waiting on each other");
    }
    EXPECT_TRUE(t->meta().has_torrent());
    EXPECT_TRUE(fs::exists(dst->home.root + "Data/" + name + ".torrent"));
  }
}

}  // namespace
}  // namespace wexa::test
