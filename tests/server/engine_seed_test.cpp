// A published file served to scripted players over real loopback sockets: byte-exact
// content, clamped ranges, refused requests, the connection and source limits, and the
// upload limit's pace.
#include <filesystem>
#include <optional>
#include <thread>

#include "common/netaddr.h"
#include "platform/files.h"
#include "tests/server/engine_fixture.h"
#include "tests/support/small_disk.h"

namespace wexa::test {
namespace {

// How many of this process's descriptors are open on the file; none where the system does
// not list them (Linux lists them in /proc/self/fd; on Windows that path is a folder of the
// current drive, under Wine the host's view of the emulator's own descriptors).
std::optional<int> open_handles(const std::string& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path want = fs::canonical(file, ec);
  const std::string listed = "/proc/self/fd";
  if (!is_absolute_path(listed) || !fs::is_directory(listed, ec)) return std::nullopt;
  int n = 0;
  for (const auto& e : fs::directory_iterator(listed, ec)) {
    if (fs::read_symlink(e.path(), ec) == want) ++n;
  }
  return n;
}

class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    eut = std::make_unique<EngineUnderTest>("seed");
    ASSERT_EQ(eut->start(), 0);
    ASSERT_NE(eut->port(), 0);
  }
  Task* publish(size_t size, const TaskSettings& s = open_settings(), const std::string& sub = "Media/") {
    content = pattern_bytes(size, static_cast<uint32_t>(size));
    path = eut->home.root + sub + "clip.rmvb";
    write_bytes(path, content);
    return eut->engine->publish(path, s);
  }
  // Handshake plus the bitfield that follows it.
  void join(WireClient& c, Task* t, const char* id = "WEXA0001000011112222") {
    ASSERT_TRUE(c.connect(eut->port()));
    ASSERT_TRUE(c.handshake(t->hash(), true, id));
    std::vector<uint8_t> m;
    ASSERT_TRUE(c.read_message(&m));
    ASSERT_EQ(m[4], msg::kBitfield);
    EXPECT_EQ(m.size() - 5, t->meta().bitfield_size);
  }

  std::unique_ptr<EngineUnderTest> eut;
  std::vector<uint8_t> content;
  std::string path;
};

TEST_F(SeedTest, PlayerFetchesPublishedFileByteExact) {
  Task* t = publish(1'300'001);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->category(), TaskCategory::kPublished);
  EXPECT_EQ(t->run_state(), RunState::kActive);
  WireClient c;
  join(c, t);
  // Our handshake answers in kind: this network's protocol name, the task hash, our id.
  EXPECT_EQ(std::memcmp(c.answer().data() + 1, "WEXA protocol", 13), 0);
  EXPECT_EQ(std::memcmp(c.answer().data() + 28, t->hash().data(), 20), 0);
  ASSERT_TRUE(c.simple(msg::kInterested));
  std::vector<uint8_t> m;
  ASSERT_TRUE(c.read_message(&m));
  EXPECT_EQ(m[4], msg::kUnchoke);

  const TorrentMeta& meta = t->meta();
  std::vector<uint8_t> got(content.size());
  // Requests of 64 KiB, eight in flight, then whatever remains of each piece.
  struct Req { uint32_t index, begin, length; };
  std::vector<Req> reqs;
  for (uint32_t i = 0; i < meta.piece_count; ++i) {
    uint32_t size = static_cast<uint32_t>(std::min<int64_t>(meta.piece_length, meta.total_length - meta.piece_offset(i)));
    for (uint32_t b = 0; b < size; b += 65536) reqs.push_back({i, b, std::min<uint32_t>(65536, size - b)});
  }
  size_t sent = 0, done = 0;
  while (done < reqs.size()) {
    while (sent < reqs.size() && sent - done < 8) {
      ASSERT_TRUE(c.request(reqs[sent].index, reqs[sent].begin, reqs[sent].length));
      ++sent;
    }
    ASSERT_TRUE(c.read_message(&m));
    ASSERT_EQ(m[4], msg::kPiece);
    const Req& r = reqs[done++];
    ASSERT_EQ(load_be32(m.data() + 5), r.index);
    ASSERT_EQ(load_be32(m.data() + 9), r.begin);
    ASSERT_EQ(m.size() - 13, r.length);
    std::memcpy(got.data() + meta.piece_offset(r.index) + r.begin, m.data() + 13, r.length);
  }
  EXPECT_EQ(got, content);
  // The task counts a block once it is handed to the socket: the player may read it first.
  // Counting it before the send would count a block whose send failed.
  EXPECT_TRUE(wait_for([&] { return t->bytes_sent() == content.size(); }, 60000)) << t->bytes_sent();
  EXPECT_EQ(t->connection_count(), 1u);
  // Blocks went straight from the file, whose handle stays open only while the task has
  // links to serve.
  if (const auto n = open_handles(path)) {
    EXPECT_EQ(*n, 1);
  }
  c.close();
  EXPECT_TRUE(wait_for([&] { return t->connection_count() == 0; }, 60000));
  if (const auto n = open_handles(path)) {
    EXPECT_EQ(*n, 0);
  }
}

// A task brought back paused or stopped (as its job record says) and activated later serves
// its file again: activation must not report a task active whose every read is refused.
TEST_F(SeedTest, ReplayedPausedOrStoppedTaskServesOnceActivated) {
  Task* t = publish(300'001);
  ASSERT_NE(t, nullptr);
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "paused");
    if (stopped)
      t->deactivate();
    else
      t->pause();
    t->activate();
    EXPECT_EQ(t->run_state(), RunState::kActive);
    std::vector<uint8_t> back(content.size());
    ASSERT_EQ(t->store().read_range(0, back.data(), static_cast<uint32_t>(back.size())),
              static_cast<int64_t>(back.size()));
    EXPECT_EQ(back, content);
    WireClient c;
    join(c, t);
    ASSERT_TRUE(c.simple(msg::kInterested));
    std::vector<uint8_t> m;
    ASSERT_TRUE(c.read_message(&m));
    EXPECT_EQ(m[4], msg::kUnchoke);
    ASSERT_TRUE(c.request(0, 0, 16384));
    ASSERT_TRUE(c.read_message(&m));
    ASSERT_EQ(m[4], msg::kPiece);
    EXPECT_TRUE(std::equal(m.begin() + 13, m.end(), content.begin()));
  }
  // Its file gone meanwhile: the task stays stopped instead of reporting itself active.
  t->deactivate();
  std::filesystem::rename(path, path + ".away");
  t->activate();
  EXPECT_EQ(t->run_state(), RunState::kStopped);
  std::filesystem::rename(path + ".away", path);
  t->activate();
  EXPECT_EQ(t->run_state(), RunState::kActive);
}

// Publishing onto a full disk: the file is not published and the line says why.
TEST_F(SeedTest, PublishOntoAFullDiskNamesTheReason) {
  SmallDisk disk(eut->home.root + "Data/", "256k");
  if (!disk.mounted) GTEST_SKIP() << "no small disk can be mounted here (needs root)";
  disk.fill();
  testing::internal::CaptureStdout();
  Task* t = publish(300'001);
  std::fflush(stdout);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(t, nullptr);
  EXPECT_NE(said.find("cannot write " + eut->home.root + "Data/clip.rmvb.torrent: " + std::strerror(ENOSPC)),
            std::string::npos)
      << said;
}

TEST_F(SeedTest, RangePastTheEndIsClamped) {
  Task* t = publish(100'000);
  ASSERT_NE(t, nullptr);
  WireClient c;
  join(c, t);
  // From the start of the second-to-last piece, 128 KiB: only the bytes up to the end come.
  const uint32_t last = t->meta().piece_count - 2;
  const uint32_t begin = 0;
  ASSERT_TRUE(c.request(last, begin, 131072));
  std::vector<uint8_t> m;
  ASSERT_TRUE(c.read_message(&m));
  const int64_t off = t->meta().piece_offset(last) + begin;
  ASSERT_EQ(static_cast<int64_t>(m.size() - 13), static_cast<int64_t>(content.size()) - off);
  EXPECT_EQ(std::memcmp(m.data() + 13, content.data() + off, m.size() - 13), 0);
}

// Each case is sent on its own connection beside a well-behaved one, which must go on being
// served afterwards.
TEST_F(SeedTest, MalformedMessagesCloseOnlyTheirConnection) {
  Task* t = publish(300'000);
  ASSERT_NE(t, nullptr);
  const uint32_t pieces = t->meta().piece_count;
  auto request = [](uint32_t index, uint32_t begin, uint32_t length) {
    const auto r = peer_wire::encode_request({index, begin, length});
    return std::vector<uint8_t>(r.begin(), r.end());
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"request longer than 128 KiB", request(0, 0, 131073)},
      {"request of zero bytes", request(0, 0, 0)},
      {"request for a piece past the last", request(pieces, 0, 16384)},
      {"request starting past the end", request(pieces - 1, 1u << 30, 16384)},
      {"request too short for its fields", {0, 0, 0, 5, msg::kRequest, 0, 0, 0, 0}},
      {"have too short", {0, 0, 0, 2, msg::kHave, 1}},
      {"piece too short", {0, 0, 0, 3, msg::kPiece, 0, 0}},
      {"length near 2^32", {0xFF, 0xFF, 0xFF, 0xFE, msg::kRequest}},
      {"ordinary message over the buffer", {0x00, 0x02, 0x00, 0x00, msg::kBitfield}},
  };
  WireClient good;
  join(good, t);
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WireClient bad;
    char id[32];  // room for any int, though only 20 bytes are used
    std::snprintf(id, sizeof id, "WEXA00010000bad%05d", ++n % 100000);
    join(bad, t, id);
    ASSERT_TRUE(bad.send(k.bytes));
    EXPECT_TRUE(bad.closed_within(30000));
    ASSERT_TRUE(good.request(0, 0, 16384));
    std::vector<uint8_t> m;
    ASSERT_TRUE(good.read_message(&m));
    EXPECT_EQ(m[4], msg::kPiece);
  }
  // A bad first byte is no handshake at all.
  WireClient junk;
  ASSERT_TRUE(junk.connect(eut->port()));
  std::vector<uint8_t> hs(68, 0);
  hs[0] = 18;
  ASSERT_TRUE(junk.send(hs));
  EXPECT_TRUE(junk.closed_within(30000));
  // A handshake for a task nobody has.
  WireClient stranger;
  ASSERT_TRUE(stranger.connect(eut->port()));
  TaskHash other{};
  other[0] = 1;
  EXPECT_FALSE(stranger.handshake(other));
}

TEST_F(SeedTest, BitTorrentProtocolNameIsAcceptedOnLoopback) {
  Task* t = publish(100'000);
  ASSERT_NE(t, nullptr);
  WireClient c;
  ASSERT_TRUE(c.connect(eut->port()));
  // Loopback makes every peer one of ours by address; the protocol name decides nothing
  // more here, so this peer is served. Its "BitTorrent protocol" name is still accepted.
  ASSERT_TRUE(c.handshake(t->hash(), false));
  std::vector<uint8_t> m;
  ASSERT_TRUE(c.read_message(&m));
  EXPECT_EQ(m[4], msg::kBitfield);
}

TEST_F(SeedTest, ConnectionLimitRefusesTheNextHandshake) {
  Task* t = publish(100'000, open_settings(0, 2, 50));
  ASSERT_NE(t, nullptr);
  WireClient a, b, c;
  join(a, t);
  ASSERT_TRUE(b.connect(eut->port()));
  ASSERT_TRUE(b.handshake(t->hash(), true, "WEXA0001000011113333"));
  ASSERT_TRUE(c.connect(eut->port()));
  EXPECT_FALSE(c.handshake(t->hash(), true, "WEXA0001000011114444"));
  EXPECT_EQ(t->connection_count(), 2u);
}

TEST_F(SeedTest, DuplicatePeerKeepsTheDirectlyReachableConnection) {
  Task* t = publish(100'000);
  ASSERT_NE(t, nullptr);
  WireClient a, b;
  join(a, t);
  ASSERT_TRUE(b.connect(eut->port()));
  // Same last 12 id bytes, other first bytes: the same peer. Its first connection stays.
  EXPECT_FALSE(b.handshake(t->hash(), true, "ABCD0001000011112222"));
  ASSERT_TRUE(a.request(0, 0, 100));
  std::vector<uint8_t> m;
  ASSERT_TRUE(a.read_message(&m));
}

TEST_F(SeedTest, SourceLimitFromTheIndexServersUserCount) {
  Task* t = publish(100'000, open_settings(0, 50, 1));
  ASSERT_NE(t, nullptr);
  // The index server says 3 users (byte 31 is users + 1).
  const auto answer = index_wire::encode_task_answer({index_wire::kStateChange, 0, t->hash(), index_wire::kTaskOk, 4});
  eut->engine->dispatch(index_wire::kStateChange, answer.data(), answer.size());
  EXPECT_EQ(t->user_count(), 3u);
  // The statistics' seeds column counts the same sources as the task list (plus this server).
  EXPECT_EQ(t->stats_seeds(), 3u);
  // Above the limit each newcomer is turned away and the count comes down by one.
  const char* ids[] = {"WEXA0001000000000001", "WEXA0001000000000002", "WEXA0001000000000003"};
  WireClient a, b, c;
  ASSERT_TRUE(a.connect(eut->port()));
  EXPECT_TRUE(a.closed_within(0) || !a.handshake(t->hash(), true, ids[0]));
  EXPECT_EQ(t->user_count(), 2u);
  ASSERT_TRUE(b.connect(eut->port()));
  EXPECT_FALSE(b.handshake(t->hash(), true, ids[1]));
  EXPECT_EQ(t->user_count(), 1u);
  ASSERT_TRUE(c.connect(eut->port()));
  EXPECT_TRUE(c.handshake(t->hash(), true, ids[2]));
}

TEST_F(SeedTest, UploadLimitHoldsThePace) {
  // Limit 2: 8 KiB/s. A greedy player keeps requests queued for six seconds.
  Task* t = publish(2'000'000, open_settings(2));
  ASSERT_NE(t, nullptr);
  WireClient c;
  join(c, t);
  c.set_timeout(100);
  const uint32_t start = tick_count();
  uint64_t received = 0;
  std::vector<uint8_t> m;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(c.request(0, 0, 16384));
  while (tick_count() - start < 6000) {
    if (c.read_message(&m, 200)) {
      received += m.size() - 13;
      ASSERT_TRUE(c.request(0, 0, 16384));
    }
  }
  const double rate = static_cast<double>(received) / 6.0;
  std::printf("served %.0f bytes/s under a limit of 8192\n", rate);
  EXPECT_GT(received, 16384u);
  EXPECT_LT(rate, 3 * 8192.0);
}

TEST_F(SeedTest, CancelledDeferredRequestIsNeverServed) {
  // Limit 1: 4 KiB/s. The first block puts the task over its limit for seconds, so the next
  // two wait in arrival order; the cancel withdraws the first of them.
  Task* t = publish(200'000, open_settings(1));
  ASSERT_NE(t, nullptr);
  WireClient c;
  join(c, t);
  std::vector<uint8_t> burst;
  for (uint32_t begin : {0u, 16384u, 32768u}) {
    const auto r = peer_wire::encode_request({0, begin, 16384});
    burst.insert(burst.end(), r.begin(), r.end());
  }
  const auto cancel = peer_wire::encode_cancel({0, 16384, 16384});
  burst.insert(burst.end(), cancel.begin(), cancel.end());
  ASSERT_TRUE(c.send(burst));
  std::vector<uint32_t> served;
  std::vector<uint8_t> m;
  while (served.size() < 2 && c.read_message(&m, 60000)) {
    peer_wire::Block b;
    if (m[4] == msg::kPiece && peer_wire::decode_piece(m.data(), m.size(), &b)) served.push_back(b.begin);
  }
  // Had the cancelled block still been queued, it would have come before the third.
  EXPECT_EQ(served, (std::vector<uint32_t>{0, 32768}));
}

TEST_F(SeedTest, IpRulesFilterIncomingPeers) {
  Task* t = publish(50'000);
  ASSERT_NE(t, nullptr);
  // A deny list with the one-address range "a-a": that address, and only it, is refused.
  ASSERT_TRUE(eut->rules.load_text(
      "ifstart=1\r\niprule=1\r\nexcept:\r\nbegin\r\n127.0.0.2-127.0.0.2\r\nend\r\n"
      "accept:\r\nbegin\r\nend\r\n"));
  uint32_t refused, allowed;
  ASSERT_TRUE(parse_ipv4("127.0.0.2", &refused));
  ASSERT_TRUE(parse_ipv4("127.0.0.3", &allowed));
  WireClient out;
  ASSERT_TRUE(out.connect(eut->port(), refused));
  EXPECT_TRUE(out.closed_within(30000));
  WireClient in;
  ASSERT_TRUE(in.connect(eut->port(), allowed));
  EXPECT_TRUE(in.handshake(t->hash()));
}

// Files of one name in several folders: the first keeps the bare name in the data folder,
// each other one a stem of its own derived from its folder (the same again after a withdraw),
// a stem asked for is taken while free; the same content under a second path stays refused.
TEST_F(SeedTest, FilesOfTheSameNameInOtherFoldersGetStemsOfTheirOwn) {
  Task* first = publish(50'000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->stem(), "clip.rmvb");
  const std::string data = eut->home.root + "Data/";
  std::vector<Task*> others;
  for (const char* sub : {"B/", "C/"}) {
    const std::string other = eut->home.root + sub + "clip.rmvb";
    write_bytes(other, pattern_bytes(1000 + others.size(), 7));
    others.push_back(eut->engine->publish(other, open_settings()));
    ASSERT_NE(others.back(), nullptr) << sub;
    EXPECT_TRUE(others.back()->stem().starts_with("clip.rmvb~")) << others.back()->stem();
    EXPECT_TRUE(std::filesystem::exists(data + others.back()->stem() + ".torrent"));
  }
  EXPECT_NE(others[0]->stem(), others[1]->stem());
  EXPECT_NE(others[0]->hash(), first->hash());
  // Publishing a path again gives its task.
  EXPECT_EQ(eut->engine->publish(path, open_settings()), first);
  EXPECT_EQ(eut->engine->publish(others[0]->content_path(), open_settings()), others[0]);
  // Withdrawn and published again, a file finds the same stem.
  const std::string c_stem = others[1]->stem();
  ASSERT_EQ(eut->engine->withdraw_folder(eut->home.root + "C/"), 0);
  Task* again = eut->engine->publish(eut->home.root + "C/clip.rmvb", open_settings());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->stem(), c_stem);
  // A stem asked for is used while no task has it; a taken one is not.
  write_bytes(eut->home.root + "D/clip.rmvb", pattern_bytes(900, 8));
  Task* asked = eut->engine->publish(eut->home.root + "D/clip.rmvb", open_settings(), "mine");
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->stem(), "mine");
  EXPECT_TRUE(std::filesystem::exists(data + "mine.torrent"));
  write_bytes(eut->home.root + "E/clip.rmvb", pattern_bytes(800, 9));
  Task* refused_stem = eut->engine->publish(eut->home.root + "E/clip.rmvb", open_settings(), "mine");
  ASSERT_NE(refused_stem, nullptr);
  EXPECT_NE(refused_stem->stem(), "mine");
  // The same bytes under a second path would be a second task of one hash.
  write_bytes(eut->home.root + "F/copy.rmvb", content);
  EXPECT_EQ(eut->engine->publish(eut->home.root + "F/copy.rmvb", open_settings()), nullptr);
  EXPECT_EQ(eut->engine->task_count(), 5u);
}

}  // namespace
}  // namespace wexa::test
