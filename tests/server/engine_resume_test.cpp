// A fetching task starts from its resume file only as far as its data is on disk: the torrent
// and resume files are named after the bare file name, so one may outlive its data or come
// from another folder's task of that name. A task never reports complete without its file.
#include <filesystem>
#include <mutex>

#include "content/resume_format.h"
#include "content/torrent_meta.h"
#include "content/torrent_writer.h"
#include "peers/fetch_task.h"
#include "tests/server/engine_fixture.h"

namespace wexa::test {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSize = 200'001;  // 13 pieces of 16 KiB, the last one short
constexpr int64_t kPiece = 16384;

class ResumeTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = std::make_unique<EngineUnderTest>("rsrc");
    ASSERT_EQ(src->start(), 0);
    content = pattern_bytes(kSize, 7);
    write_bytes(src->home.root + "Media/clip.rmvb", content);
    seed = src->engine->publish(src->home.root + "Media/clip.rmvb", open_settings());
    ASSERT_NE(seed, nullptr);
    ASSERT_EQ(seed->meta().piece_length, kPiece);
    torrent = src->home.root + "Data/clip.rmvb.torrent";
  }
  std::unique_ptr<EngineUnderTest> fresh_fetcher() {
    auto e = std::make_unique<EngineUnderTest>("rdst");
    EXPECT_EQ(e->start(), 0);
    return e;
  }
  // What an earlier task of this name left in the data folder: its torrent and a resume file
  // that claims every piece.
  void leave_complete_resume_file(EngineUnderTest& e, bool with_torrent) {
    const auto& m = seed->meta();
    if (with_torrent) fs::copy_file(torrent, e.home.root + "Data/clip.rmvb.torrent");
    std::vector<uint8_t> bits(m.bitfield_size, 0xFF);
    bits.back() = static_cast<uint8_t>(0xFF << (8 - m.piece_count % 8));
    ASSERT_TRUE(save_resume_file(e.home.root + "Data/clip.rmvb.mem", m.total_length, bits.data(),
                                 m.bitfield_size, m.total_length));
  }

  std::unique_ptr<EngineUnderTest> src;
  Task* seed = nullptr;
  std::vector<uint8_t> content;
  std::string torrent;
};

// Both ways a task starts from local state, by link with a partial file and from a torrent,
// with a resume file that claims more than the partial file holds.
TEST_F(ResumeTrustTest, StartTrustsOnlyPiecesOnDisk) {
  struct Case {
    const char* name;
    long partial;  // bytes of the content in "<name>.!mv"; -1: no such file
    int64_t have;  // what the task may claim
  } cases[] = {
      {"no data file", -1, 0},
      {"partial cut short", 5 * kPiece + 100, 5 * kPiece},
      {"whole partial, never renamed", static_cast<long>(kSize), static_cast<int64_t>(kSize)},
  };
  for (bool by_link : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_link ? ", by link" : ", from a torrent"));
      auto dst = fresh_fetcher();
      leave_complete_resume_file(*dst, true);
      const std::string target = dst->home.root + "Got/r2/clip.rmvb";
      if (c.partial >= 0)
        write_bytes(target + ".!mv", std::vector<uint8_t>(content.begin(), content.begin() + c.partial));
      Task* t = by_link ? dst->engine->resume_by_hash(target, seed->hash(), open_settings())
                        : dst->engine->open_from_torrent(target, dst->home.root + "Data/clip.rmvb.torrent",
                                                         open_settings());
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(have_bytes(t), c.have);
      // Complete only with the finished file there.
      EXPECT_EQ(t->meta().is_complete(), fs::exists(target));
      if (t->meta().is_complete()) {
        EXPECT_EQ(read_bytes(target), content);
        EXPECT_FALSE(fs::exists(target + ".!mv"));
      }
    }
  }
}

// A task by link that starts afresh, while a task of the same name elsewhere leaves a complete
// resume file behind: the torrent it then gets from a peer must not bring those pieces along.
TEST_F(ResumeTrustTest, TorrentFromPeerBringsNoPiecesOfAnotherTask) {
  auto dst = fresh_fetcher();
  const std::string target = dst->home.root + "Got/r5/clip.rmvb";
  Task* t = dst->engine->resume_by_hash(target, seed->hash(), open_settings());
  ASSERT_NE(t, nullptr);
  leave_complete_resume_file(*dst, false);
  auto list = peer_list(seed->hash(), {src->port()});
  dst->engine->dispatch(index_wire::kPeerRequest, list.data(), list.size());
  // is_complete() reads under the bitfield lock the torrent's install takes; has_torrent() would not.
  // The file gets its final name just after the last piece is marked.
  ASSERT_TRUE(wait_for([&] { return t->meta().is_complete() && fs::exists(target); }));
  EXPECT_EQ(read_bytes(target), content);
  EXPECT_EQ(t->bytes_received(), kSize);
}

// Two tasks may not share one name's torrent and resume files: the same content under that
// name is the existing task, other content is refused and leaves the first task's files alone.
TEST_F(ResumeTrustTest, SecondTaskOfTheSameNameIsTheFirstOrRefused) {
  auto dst = fresh_fetcher();
  const std::string data = dst->home.root + "Data/";
  fs::copy_file(torrent, data + "first.torrent");
  Task* first = dst->engine->open_from_torrent(dst->home.root + "Got/r1/clip.rmvb", data + "first.torrent",
                                               open_settings());
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(fs::exists(data + "clip.rmvb.torrent"));

  write_bytes(dst->home.root + "Other/clip.rmvb", pattern_bytes(kSize, 8));
  ASSERT_EQ(write_single_file_torrent(dst->home.root + "Other/clip.rmvb", dst->home.root + "other", "clip.rmvb",
                                      "http://127.0.0.1:1", "", false),
            0);
  TorrentMeta other("clip.rmvb", "", &dst->ps);
  auto other_bytes = read_bytes(dst->home.root + "other.torrent");
  ASSERT_EQ(other.load_memory(other_bytes.data(), other_bytes.size()), 0);
  ASSERT_NE(other.task_hash(), first->hash());

  const std::string second = dst->home.root + "Got/r2/clip.rmvb";
  EXPECT_EQ(dst->engine->open_from_torrent(second, torrent, open_settings()), first);
  EXPECT_EQ(dst->engine->open_from_torrent(second, dst->home.root + "other.torrent", open_settings()), nullptr);
  EXPECT_EQ(dst->engine->resume_by_hash(second, other.task_hash(), open_settings()), nullptr);
  EXPECT_EQ(dst->engine->task_count(), 1u);
  // The first task's torrent is still its own.
  TorrentMeta kept("clip.rmvb", data, &dst->ps);
  ASSERT_EQ(kept.load_file(), 0);
  EXPECT_EQ(kept.task_hash(), first->hash());
}

// An empty first peer list sets the long re-query interval (240 ticks of 5 s); a task without
// a single connection still asks the index server again after 12 ticks (a minute).
TEST(PeerRequery, TaskWithoutPeersAsksAgainSoon) {
  EngineUnderTest e("requery");
  ASSERT_EQ(e.start(), 0);
  std::mutex m;
  int requests = 0;
  e.engine->set_index_sink([&](std::vector<uint8_t> msg) {
    std::lock_guard<std::mutex> g(m);
    if (msg.size() >= 4 && load_be16(msg.data() + 2) == index_wire::kPeerRequest) ++requests;
  });
  auto asked = [&] {
    std::lock_guard<std::mutex> g(m);
    return std::exchange(requests, 0);
  };
  TaskHash h{};
  h[0] = 1;
  auto* t = dynamic_cast<FetchTask*>(e.engine->resume_by_hash(e.home.root + "Got/clip.rmvb", h, open_settings()));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(asked(), 1);
  auto empty = peer_list(h, {});
  e.engine->dispatch(index_wire::kPeerRequest, empty.data(), empty.size());
  EXPECT_EQ(t->requery_interval(), 240u);
  for (int i = 0; i < 12; ++i) t->tick();
  EXPECT_EQ(asked(), 0);
  t->tick();
  EXPECT_EQ(asked(), 1);
}

}  // namespace
}  // namespace wexa::test
