// A second engine fetches a published file from the first over loopback: the torrent comes
// from the peer, pieces are verified and written, the file is finished; a restart resumes
// from the .mem file; a no-save task keeps its head in memory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "content/torrent_writer.h"
#include "peers/connect_attempts.h"
#include "peers/fetch_task.h"
#include "server/config.h"
#include "tests/server/engine_fixture.h"
#include "tests/support/small_disk.h"

namespace wexa::test {
namespace {

namespace fs = std::filesystem;

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = std::make_unique<EngineUnderTest>("src");
    dst = std::make_unique<EngineUnderTest>("dst");
    ASSERT_EQ(src->start(), 0);
    ASSERT_EQ(dst->start(), 0);
  }
  Task* publish(size_t size, const TaskSettings& s = open_settings()) {
    content = pattern_bytes(size, 99);
    write_bytes(src->home.root + "Media/clip.rmvb", content);
    return src->engine->publish(src->home.root + "Media/clip.rmvb", s);
  }
  std::string target() const { return dst->home.root + "Down/clip.rmvb"; }
  Task* fetch(const TaskHash& h, uint8_t flags = 0) {
    TaskSettings s = open_settings();
    s.flags = flags;
    Task* t = dst->engine->resume_by_hash(target(), h, s);
    if (t != nullptr) {
      auto list = peer_list(h, {src->port()});
      dst->engine->dispatch(index_wire::kPeerRequest, list.data(), list.size());
    }
    return t;
  }

  std::unique_ptr<EngineUnderTest> src, dst;
  std::vector<uint8_t> content;
};

TEST_F(FetchTest, SecondEngineFetchesPublishedFile) {
  Task* seed = publish(700'001);
  ASSERT_NE(seed, nullptr);
  Task* t = fetch(seed->hash());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->category(), TaskCategory::kFromHash);
  // Complete, then finished: the partial file becomes the final one.
  ASSERT_TRUE(wait_for([&] { return t->meta().is_complete() && fs::exists(target()); }));
  EXPECT_EQ(read_bytes(target()), content);
  EXPECT_FALSE(fs::exists(target() + ".!mv"));
  // The torrent came from the peer and was kept.
  EXPECT_TRUE(fs::exists(dst->home.root + "Data/clip.rmvb.torrent"));
  EXPECT_EQ(t->bytes_received(), content.size());
  EXPECT_GE(seed->bytes_sent(), content.size());
}

// Two servers in one process, each with its own peer id: the publisher sees the fetcher's id
// in its handshake, not one id shared by the process.
TEST_F(FetchTest, EachEngineHandshakesWithItsOwnPeerId) {
  PeerId fetcher{};
  std::memcpy(fetcher.data(), "WEXA8765432100000000", 20);
  dst->ps.settings.set_peer_id(fetcher);
  ASSERT_NE(src->ps.settings.peer_id(), fetcher);
  Task* seed = publish(300'007);
  ASSERT_NE(seed, nullptr);
  Task* t = fetch(seed->hash());
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(wait_for([&] {
    for (const Task::PeerReport& r : seed->peer_reports())
      if (r.peer_id == fetcher) return true;
    return false;
  }));
  ASSERT_TRUE(wait_for([&] { return t->meta().is_complete(); }));
}

// The operator's lines of a publish and a fetch: standard output goes to a file the test reads
// while the engines run.
TEST_F(FetchTest, PublishAndCompletedFetchAreLogged) {
  const std::string log = src->home.root + "said.txt";
  std::fflush(stdout);
  const int saved = dup(1);
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  dup2(fd, 1);
  close(fd);
  auto said = [&] {
    std::fflush(stdout);
    return read_text(log);
  };
  Task* seed = publish(300'001);
  Task* t = seed ? fetch(seed->hash()) : nullptr;
  const std::string fetched = "fetch " + target() + ": complete, 300001 bytes";
  const bool logged = t && wait_for([&] { return said().find(fetched) != std::string::npos; }, 60000);
  const std::string text = said();
  dup2(saved, 1);
  close(saved);
  ASSERT_NE(t, nullptr) << text;
  EXPECT_TRUE(logged) << text;
  const std::string published = "publish " + src->home.root + "Media/clip.rmvb: ";
  EXPECT_NE(text.find(published + "started"), std::string::npos) << text;
  EXPECT_NE(text.find(published + "finished, 300001 bytes in "), std::string::npos) << text;
}

TEST_F(FetchTest, RestartResumesFromTheResumeFile) {
  // The seed is slowed down so that the first run ends part-way.
  Task* seed = publish(3'000'000, open_settings(32));
  ASSERT_NE(seed, nullptr);
  Task* t = fetch(seed->hash());
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(wait_for([&] { return have_bytes(t) > 0; }));
  dst->engine.reset();  // the server stops
  const std::string mem = dst->home.root + "Data/clip.rmvb.mem";
  ASSERT_TRUE(fs::exists(mem));
  ASSERT_TRUE(fs::exists(target() + ".!mv"));
  ASSERT_TRUE(wait_for([&] { return seed->connection_count() == 0; }));
  seed->set_limits(open_settings().limits);

  Engine::Options o;
  o.ps = &dst->ps;
  o.rules = &dst->rules;
  o.nat_test = false;
  o.any_port = true;
  o.port_mapping = false;
  dst->engine = std::make_unique<Engine>(o);
  ASSERT_EQ(dst->engine->start(), 0);
  Task* again = fetch(seed->hash());
  ASSERT_NE(again, nullptr);
  // It picks up where it stopped: the pieces it had are there before any byte arrives.
  EXPECT_GT(have_bytes(again), 0);
  ASSERT_TRUE(wait_for([&] { return again->meta().is_complete() && fs::exists(target()); }));
  EXPECT_EQ(read_bytes(target()), content);
  EXPECT_LT(again->bytes_received(), content.size());
}

// With one connect attempt allowed at a time, the listed peers wait in the task and each
// ended attempt (refused or not) lets the next one start, until the seed is reached.
TEST_F(FetchTest, AttemptLimitQueuesPeersUntilAnAttemptEnds) {
  Task* seed = publish(100'000);
  ASSERT_NE(seed, nullptr);
  dst->ps.settings.connect_attempt_limit = 1;
  const uint16_t dead1 = free_port();
  Task* t = dst->engine->resume_by_hash(target(), seed->hash(), open_settings());
  ASSERT_NE(t, nullptr);
  // Two addresses where nobody listens, then the seed; one address each.
  auto list = peer_list(seed->hash(), {dead1, dead1, src->port()}, {2, 4, 3});
  dst->engine->dispatch(index_wire::kPeerRequest, list.data(), list.size());
  auto* f = dynamic_cast<FetchTask*>(t);
  ASSERT_NE(f, nullptr);
  EXPECT_LE(connect_attempts_in_flight(), 1);
  ASSERT_TRUE(wait_for([&] { return t->meta().is_complete() && fs::exists(target()); }));
  EXPECT_EQ(read_bytes(target()), content);
  EXPECT_EQ(f->pending_count(), 0u);
}

// Behind a NAT the index server lists this server at its public address: the fetch must not
// connect to itself there (nor at its local address), only to the others.
TEST_F(FetchTest, PeerListEntriesOfThisServerAreSkipped) {
  Task* seed = publish(100'000);
  ASSERT_NE(seed, nullptr);
  // Stands for this server at its public address 127.0.0.2: a connect there would reach us.
  Socket self = Socket::tcp();
  ASSERT_EQ(bind_ipv4(self.get(), loopback_host(2), 0), NetError::kOk);
  ASSERT_EQ(listen_socket(self.get(), 8), NetError::kOk);
  uint16_t self_port = 0;
  local_endpoint(self.get(), nullptr, &self_port);
  // The fetching engine's own identity; the seeding engine in the same process keeps its own.
  dst->ps.local_addr = loopback_host(3);
  dst->ps.public_addr = loopback_host(2);
  dst->ps.peer_port = self_port;
  Task* t = dst->engine->resume_by_hash(target(), seed->hash(), open_settings());
  ASSERT_NE(t, nullptr);
  auto list = peer_list(seed->hash(), {self_port, self_port, src->port()}, {2, 3, 1});
  dst->engine->dispatch(index_wire::kPeerRequest, list.data(), list.size());
  ASSERT_TRUE(wait_for([&] { return t->meta().is_complete() && fs::exists(target()); }));
  set_nonblocking(self.get());
  EXPECT_EQ(accept_socket(self.get(), nullptr, nullptr), kInvalidSocket) << "connected to itself";
}

// The target's disk fills up part-way: the task says so once, asks for nothing while held
// (no endless refetch), and once there is room again the retry after the back-off finishes
// the file.
TEST_F(FetchTest, FullDiskHoldsRequestsAndRetriesAfterABackOff) {
  SmallDisk disk(dst->home.root + "Down/", "1m");
  if (!disk.mounted) GTEST_SKIP() << "no small disk can be mounted here (needs root)";
  Task* seed = publish(4'000'000);
  ASSERT_NE(seed, nullptr);
  testing::internal::CaptureStdout();
  Task* t = fetch(seed->hash());
  ASSERT_NE(t, nullptr);
  auto* f = dynamic_cast<FetchTask*>(t);
  ASSERT_NE(f, nullptr);
  const bool held = wait_for([&] { return f->writes_held(); });
  const uint64_t at_hold = t->bytes_received();
  // Only requests already under way may still arrive (a window's worth per peer at most).
  sleep_ms(1500);
  const uint64_t after = t->bytes_received();
  ASSERT_TRUE(disk.resize("16m"));
  // The housekeeping's periodic pass ends the hold once the back-off has passed.
  const bool done = wait_for(
      [&] {
        dst->engine->periodic_pass();
        return t->meta().is_complete() && fs::exists(target());
      },
      FetchTask::kFirstWriteBackoffMs + 20000);
  std::fflush(stdout);
  const std::string said = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(held) << said;
  EXPECT_LE(after, at_hold + 64 * 65536);
  EXPECT_LT(at_hold, content.size());
  ASSERT_TRUE(done) << said;
  EXPECT_EQ(read_bytes(target()), content);
  const std::string line = "cannot write its data (" + std::string(std::strerror(ENOSPC)) + ")";
  const size_t first = said.find(line);
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find(line, first + 1), std::string::npos) << "said more than once:\n" << said;
  EXPECT_NE(said.find("writing again"), std::string::npos) << said;
}

TEST_F(FetchTest, NoSaveTaskKeepsItsHeadInMemory) {
  Task* seed = publish(300'000);
  ASSERT_NE(seed, nullptr);
  Task* t = fetch(seed->hash(), to_byte(TaskFlag::kNoSave));
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(wait_for([&] { return t->meta().is_complete(); }));
  // Never finished: the file on disk lacks its first 65,535 bytes.
  EXPECT_FALSE(fs::exists(target()));
  ASSERT_TRUE(fs::exists(target() + ".!mv"));
  EXPECT_EQ(fs::file_size(target() + ".!mv"), content.size() - 65535);
  std::vector<uint8_t> back(content.size());
  ASSERT_EQ(t->store().read_range(0, back.data(), static_cast<uint32_t>(back.size())),
            static_cast<int64_t>(back.size()));
  EXPECT_EQ(back, content);
}

TEST_F(FetchTest, WithdrawTakesWholeFoldersWithSubfoldersAndOnlyTheirOwnJobRecords) {
  Config cfg(src->ps);
  cfg.load();
  Engine::Options o;
  o.ps = &src->ps;
  o.config = &cfg;
  o.rules = &src->rules;
  o.nat_test = false;
  o.any_port = true;
  o.port_mapping = false;
  src->engine = std::make_unique<Engine>(o);
  const std::string a = src->home.root + "Media/a/";
  write_bytes(a + "clip.rm", pattern_bytes(20000, 1));
  write_bytes(a + "sub/deep.rmvb", pattern_bytes(20000, 2));
  write_bytes(src->home.root + "Media/b/keep.rm", pattern_bytes(20000, 3));
  for (const std::string& p : {a + "clip.rm", a + "sub/deep.rmvb", src->home.root + "Media/b/keep.rm"}) {
    ASSERT_NE(src->engine->publish(p, open_settings()), nullptr) << p;
    Job j;
    j.content_path = p;
    j.kind = 3;
    ASSERT_TRUE(cfg.record_job(j));
  }
  // A record of another file whose name begins with a withdrawn one's.
  Job other;
  other.content_path = a + "clip.rmvb";
  other.kind = 1;
  ASSERT_TRUE(cfg.record_job(other));

  // A sibling whose name begins with the folder's, and a withdraw that names no folder.
  const std::string sibling = src->home.root + "Media/ab/";
  write_bytes(sibling + "next.rm", pattern_bytes(20000, 4));
  ASSERT_NE(src->engine->publish(sibling + "next.rm", open_settings()), nullptr);
  Job next;
  next.content_path = sibling + "next.rm";
  next.kind = 3;
  ASSERT_TRUE(cfg.record_job(next));
  EXPECT_EQ(src->engine->withdraw_folder(""), 1);
  EXPECT_EQ(src->engine->task_count(), 4u);

  // Named without its final "/": still the whole folder "a" only.
  EXPECT_EQ(src->engine->withdraw_folder(a.substr(0, a.size() - 1)), 0);
  EXPECT_EQ(src->engine->count_in_folder(sibling), 1u);
  ASSERT_EQ(src->engine->withdraw_folder(sibling), 0);
  EXPECT_EQ(src->engine->task_count(), 1u);
  EXPECT_EQ(src->engine->count_in_folder(a), 0u);
  std::vector<std::string> left;
  for (const Job& j : cfg.jobs()) left.push_back(j.content_path);
  EXPECT_EQ(left, (std::vector<std::string>{src->home.root + "Media/b/keep.rm", a + "clip.rmvb"}));
}

// End game: every block is asked of one peer that never answers. A second peer gets the
// same requests once they look late, answers them, and the first peer's copies are
// cancelled; its late reply to a cancelled request is still taken without closing it.
TEST_F(FetchTest, EndGameAsksASecondPeerAndCancelsTheFirstPeersCopies) {
  constexpr uint32_t kPieces = 4;
  content = pattern_bytes(kPieces * 16384, 5);  // 16 KiB pieces: one block each
  const std::string source = dst->home.root + "Source/clip.rmvb";
  write_bytes(source, content);
  const std::string stem = dst->home.root + "Source/clip.rmvb";
  ASSERT_EQ(write_single_file_torrent(source, stem, "clip.rmvb", "http://127.0.0.1", "", false), 0);
  Task* t = dst->engine->open_from_torrent(target(), stem + ".torrent", open_settings());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->meta().piece_count, kPieces);
  std::vector<uint8_t> bitfield = {0, 0, 0, 2, msg::kBitfield, 0xF0};

  // The silent peer takes a request for every piece.
  WireClient silent;
  ASSERT_TRUE(silent.connect(dst->port()));
  ASSERT_TRUE(silent.handshake(t->hash(), true, "WEXA0000SILENT000001"));
  ASSERT_TRUE(silent.send(bitfield));
  std::vector<peer_wire::BlockRequest> asked_silent;
  std::vector<uint8_t> m;
  while (asked_silent.size() < kPieces && read_until(silent, msg::kRequest, 20000, &m)) {
    peer_wire::BlockRequest r;
    ASSERT_TRUE(peer_wire::decode_request(m.data(), m.size(), &r));
    asked_silent.push_back(r);
  }
  ASSERT_EQ(asked_silent.size(), kPieces);

  // The second peer is asked for the same blocks (the periodic pass asks idle links again)
  // and answers them.
  WireClient helper;
  ASSERT_TRUE(helper.connect(dst->port()));
  ASSERT_TRUE(helper.handshake(t->hash(), true, "WEXA0000HELPER000002"));
  ASSERT_TRUE(helper.send(bitfield));
  helper.set_timeout(200);
  std::vector<peer_wire::BlockRequest> asked_helper;
  ASSERT_TRUE(wait_for(
      [&] {
        dst->engine->periodic_pass();
        std::vector<uint8_t> r;
        while (helper.read_message(&r, 200)) {
          peer_wire::BlockRequest req;
          if (r[4] != msg::kRequest || !peer_wire::decode_request(r.data(), r.size(), &req)) continue;
          asked_helper.push_back(req);
          const auto head = peer_wire::encode_piece_head(req.piece, req.begin, req.length);
          EXPECT_TRUE(helper.send(head.data(), head.size()));
          EXPECT_TRUE(helper.send(content.data() + size_t{req.piece} * 16384 + req.begin, req.length));
        }
        return t->meta().is_complete();
      },
      60000));
  for (const auto& r : asked_helper)
    EXPECT_NE(std::find(asked_silent.begin(), asked_silent.end(), r), asked_silent.end()) << "not a duplicate";
  ASSERT_TRUE(wait_for([&] { return fs::exists(target()); }, 20000));
  EXPECT_EQ(read_bytes(target()), content);

  // The silent peer hears a cancel for each block the helper brought.
  std::vector<peer_wire::BlockRequest> cancelled;
  while (cancelled.size() < asked_helper.size() && read_until(silent, msg::kCancel, 20000, &m)) {
    peer_wire::BlockRequest r;
    ASSERT_TRUE(peer_wire::decode_request(m.data(), m.size(), &r));
    cancelled.push_back(r);
  }
  EXPECT_EQ(cancelled, asked_helper);
  // Its reply to a cancelled request is late, not unasked-for: the link stays.
  const peer_wire::BlockRequest late = cancelled.front();
  const auto head = peer_wire::encode_piece_head(late.piece, late.begin, late.length);
  ASSERT_TRUE(silent.send(head.data(), head.size()));
  ASSERT_TRUE(silent.send(content.data() + size_t{late.piece} * 16384 + late.begin, late.length));
  EXPECT_FALSE(silent.closed_within(1000));
}

}  // namespace
}  // namespace wexa::test
