// Lock order and task lifetimes under concurrency: many peers answering a fetch-by-hash
// task's torrent request at once, tasks removed while peers are busy in them and while
// other requests keep coming. Meant to run under TSan and ASan as well as plain.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "peers/fetch_task.h"
#include "server/control_engine_adapter.h"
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
    write_bytes(src->home.root + "Media/" + name, pattern_bytes(size, seed));
    return src->engine->publish(src->home.root + "Media/" + name, open_settings());
  }
  std::vector<uint8_t> torrent_message(const std::string& name) {
    std::vector<uint8_t> t = read_bytes(src->home.root + "Data/" + name + ".torrent");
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
    // The control port lists the task (size and date) while the torrent replaces them.
    std::atomic<bool> storm_over{false};
    std::thread lister([&] {
      EngineControl control(*dst->engine);
      uint64_t seen = 0;
      do {  // at least once, however late this thread starts
        control.walk([&](const ControlTaskView& v) {
          seen += v.report_size + v.creation_date + v.total_size;
          return true;
        });
      } while (!storm_over.load());
      EXPECT_GT(seen, 0u);
    });
    for (auto& c : peers) EXPECT_TRUE(c->send(torrent));
    // Every peer is asked for a block: the torrent was taken, and no two threads hang. Each
    // answers with the block: its link's thread checks the request another thread recorded.
    int asked = 0;
    uint64_t answered = 0;
    const uint32_t start = tick_count();
    const std::vector<uint8_t> content = pattern_bytes(8 << 20, 7 + round);
    const int64_t piece_length = seed->meta().piece_length;
    for (auto& c : peers) {
      c->set_timeout(100);  // so that each read notices the deadline
      const uint32_t spent = tick_count() - start;
      std::vector<uint8_t> req;
      if (!read_until(*c, msg::kRequest, spent < 30000 ? 30000 - spent : 200, &req) || req.size() < 17) continue;
      ++asked;
      const uint32_t index = load_be32(req.data() + 5), begin = load_be32(req.data() + 9);
      const uint32_t length = load_be32(req.data() + 13);
      std::vector<uint8_t> piece(13 + size_t{length});
      store_be32(piece.data(), 9 + length);
      piece[4] = msg::kPiece;
      store_be32(piece.data() + 5, index);
      store_be32(piece.data() + 9, begin);
      std::copy_n(content.begin() + index * piece_length + begin, length, piece.begin() + 13);
      EXPECT_TRUE(c->send(piece));
      answered += length;
    }
    if (asked != kPeers) {
      std::printf("round %d: %d of %d peers asked for a block\n", round, asked, kPeers);
      fail_hung("a torrent storm left the fetching task's threads waiting on each other");
    }
    storm_over = true;
    lister.join();
    EXPECT_TRUE(t->meta().has_torrent());
    EXPECT_TRUE(fs::exists(dst->home.root + "Data/" + name + ".torrent"));
    // The blocks were taken as asked: bytes arrived and no peer was closed for an unasked one.
    EXPECT_TRUE(wait_for([&] { return t->bytes_received() == answered; }))
        << t->bytes_received() << " of " << answered;
  }
}

// Removing tasks stops nobody else: the control port, the index server's answers and peers'
// handshakes are served while a hundred tasks go (each removal used to sleep a second with the
// table lock held: a hundred seconds of a server that answered nothing).
TEST_F(LifetimeTest, RemovingManyTasksStallsNoOneElse) {
  constexpr int kTasks = 100;
  std::vector<uint32_t> handles;
  for (int i = 0; i < kTasks; ++i) {
    Task* t = publish("many" + std::to_string(i) + ".rmvb", 2000, 100 + i);
    ASSERT_NE(t, nullptr) << i;
    handles.push_back(src->engine->handle_of(t));
  }
  Task* stays = publish("stays.rmvb", 50'000, 1);
  ASSERT_NE(stays, nullptr);
  const uint32_t stays_handle = src->engine->handle_of(stays);

  std::atomic<int> removed{0};
  std::thread remover([&] {
    for (uint32_t h : handles) {
      EXPECT_EQ(src->engine->remove_task(h), 0);
      ++removed;
    }
  });
  // Served meanwhile: a control view, an index-server answer for the task that stays, and a
  // player's handshake to it.
  EngineControl control(*src->engine);
  ControlTaskView v;
  EXPECT_TRUE(control.view(stays_handle, &v));
  EXPECT_EQ(v.name, "stays.rmvb");
  const auto offered = index_wire::encode_task_answer({index_wire::kOffer, 0, stays->hash(), index_wire::kTaskOk, 0});
  src->engine->dispatch(index_wire::kOffer, offered.data(), offered.size());
  EXPECT_TRUE(stays->registered());
  WireClient player;
  ASSERT_TRUE(player.connect(src->port()));
  EXPECT_TRUE(player.handshake(stays->hash()));

  // The removals themselves wait for nobody either (the old pause made this 100 s).
  const bool done = wait_for([&] { return removed.load() == kTasks; });
  if (!done) fail_hung("removing 100 tasks held the engine for more than a minute");
  remover.join();
  EXPECT_EQ(src->engine->task_count(), 1u);
}

// Tasks go while their peers are busy in them, on both sides of a fetch: the fetching
// engine removes its tasks (files deleted) while the publishing one withdraws its folder.
// Under ASan and TSan: no thread is inside a task, or a session, as it is destroyed.
TEST_F(LifetimeTest, TasksGoWhilePeersAreBusyInThem) {
  constexpr int kFiles = 6;
  std::vector<Task*> fetching;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "busy" + std::to_string(i) + ".rmvb";
    Task* seed = publish(name, 3 << 20, 200 + i);
    ASSERT_NE(seed, nullptr);
    Task* t = dst->engine->resume_by_hash(dst->home.root + "Down/" + name, seed->hash(), open_settings());
    ASSERT_NE(t, nullptr);
    auto list = peer_list(seed->hash(), {src->port()});
    dst->engine->dispatch(index_wire::kPeerRequest, list.data(), list.size());
    fetching.push_back(t);
  }
  // Every fetch is under way: bytes are flowing on every link.
  ASSERT_TRUE(wait_for([&] {
    for (Task* t : fetching)
      if (t->bytes_received() == 0) return false;
    return true;
  }));
  std::vector<uint32_t> handles;
  for (Task* t : fetching) handles.push_back(dst->engine->handle_of(t));
  std::thread withdraw([&] { EXPECT_EQ(src->engine->withdraw_folder(src->home.root + "Media/"), 0); });
  for (uint32_t h : handles) EXPECT_EQ(dst->engine->remove_task(h), 0);
  withdraw.join();
  EXPECT_EQ(src->engine->task_count(), 0u);
  EXPECT_EQ(dst->engine->task_count(), 0u);
  for (int i = 0; i < kFiles; ++i)
    EXPECT_FALSE(fs::exists(dst->home.root + "Down/busy" + std::to_string(i) + ".rmvb.!mv")) << i;
}

}  // namespace
}  // namespace wexa::test
