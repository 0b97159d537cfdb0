// WexaServer as a real process: it publishes the file its job records name, a scripted
// player fetches it byte-exact, and an engine in this test process fetches it as a peer.
#include <optional>

#include "protocol/exchange.h"
#include "protocol/replies.h"
#include "server/config.h"
#include "server/statistics_state.h"
#include "tests/server/engine_fixture.h"
#include "tests/support/server_process.h"

namespace wexa::test {
namespace {

// A program folder's Wexa.cfg with an HTTP port of its own and, when a file is named, one job
// that publishes it.
void write_config(const std::string& root, const std::string& media = {}) {
  ProcessState ps;
  ps.program_folder = root;
  Config c(ps);
  c.load();
  ps.settings.http_port = free_port();
  if (!media.empty()) {
    Job j;
    j.content_path = media;
    j.kind = to_byte(TaskCategory::kPublished);
    j.connection_limit = 10;
    j.source_limit = 10;
    j.run_state = 1;
    ASSERT_TRUE(c.record_job(j));
  }
  Lock g(ps.global_lock);
  ASSERT_TRUE(c.save());
}

// The job records of the program folder's Wexa.cfg as they stand.
std::vector<Job> recorded_jobs(const std::string& root) {
  const std::string text = read_text(root + "Wexa.cfg");
  ProcessState ps;
  ps.program_folder = root;
  Config c(ps);
  if (text.size() < 52) return {};
  c.parse(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return c.jobs();
}

// A control request's status byte; -1 when the exchange failed.
int control_status(uint16_t port, const control::Request& req) {
  control::ControlConnection cc;
  std::vector<uint8_t> reply;
  if (cc.connect(port) != control::ExchangeError::kOk || cc.call(req, &reply) != control::ExchangeError::kOk)
    return -1;
  auto r = control::decode_status_reply(reply, control::request_code(req));
  return r.ok() ? r.value.status : -1;
}

// A player fetches every piece of the task whose torrent is <Data/><stem>.torrent; the bytes
// it got, empty when the server would not serve the task.
constexpr uint32_t kBlock = 16384;

// The server's state as far as its torrents' task hashes go: its index server on the loopback,
// so the torrents of the network's own tracker hash as the server hashes them.
const ProcessState& server_seen() {
  static ProcessState ps;
  static const bool ready = (prepare_state(ps), true);
  (void)ready;
  return ps;
}

std::vector<uint8_t> player_fetch(uint16_t port, const std::string& data_folder, const std::string& name,
                                  const std::string& stem) {
  TorrentMeta meta(name, data_folder, &server_seen());
  meta.stem = stem.empty() ? name : stem;
  if (meta.load_file() != 0) return {};
  WireClient c;
  if (!c.connect(port) || !c.handshake(meta.task_hash())) return {};
  std::vector<uint8_t> m, got;
  if (!c.read_message(&m) || m[4] != msg::kBitfield) return {};
  for (uint32_t i = 0; i < meta.piece_count; ++i) {
    for (uint32_t at = 0; at < meta.piece_size(i); at += kBlock) {
      const uint32_t n = std::min(kBlock, meta.piece_size(i) - at);
      if (!c.request(i, at, n) || !c.read_message(&m) || m[4] != msg::kPiece) return {};
      got.insert(got.end(), m.begin() + 13, m.end());
    }
  }
  return got;
}

// Two files of one name in two folders: both publish, each seeds its own bytes, both come back
// after a restart under their own torrents, and each withdraws without the other.
TEST(EngineProcess, FilesOfOneNameInTwoFoldersPublishSeedRestartAndWithdrawApart) {
  Home home("proc-names");
  const std::string data = home.root + "Data/";
  const std::string a = home.root + "Media/A/trailer.mp4", b = home.root + "Media/B/trailer.mp4";
  const auto ca = pattern_bytes(300'007, 31), cb = pattern_bytes(200'003, 32);
  write_bytes(a, ca);
  write_bytes(b, cb);
  write_config(home.root);
  auto job_of = [&](const std::string& path) -> std::optional<Job> {
    for (const Job& j : recorded_jobs(home.root))
      if (j.content_path == path) return j;
    return std::nullopt;
  };
  auto stem_of = [&](const std::string& path) { return stem_of_second_path(data, job_of(path)->second_path); };
  {
    ServerProcess server(WEXA_SERVER_BIN, home.root);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(wait_for([&] { return control_status(server.control_port(), control::ServerInfoRequest{}) != -1 ||
                                      server.output().find("WexaServer started") != std::string::npos; }));
    ASSERT_TRUE(wait_for([&] { return control_status(server.control_port(), control::PublishRequest{a, ""}) == 0; },
                         30000));
    ASSERT_TRUE(wait_for([&] { return job_of(a).has_value(); })) << server.output();
    ASSERT_EQ(control_status(server.control_port(), control::PublishRequest{b, ""}), 0);
    ASSERT_TRUE(wait_for([&] { return job_of(b).has_value(); })) << server.output();
    // The first keeps the bare name in Data/; the second's record carries its own stem.
    EXPECT_EQ(job_of(a)->second_path, "");
    EXPECT_NE(stem_of(b), "");
    EXPECT_NE(stem_of(b), "trailer.mp4");
    EXPECT_EQ(player_fetch(server.peer_port(), data, "trailer.mp4", stem_of(a)), ca) << server.output();
    EXPECT_EQ(player_fetch(server.peer_port(), data, "trailer.mp4", stem_of(b)), cb) << server.output();
  }
  ServerProcess server(WEXA_SERVER_BIN, home.root);
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(wait_for([&] { return server.output().find("job replay: 2 of 2") != std::string::npos; }))
      << server.output();
  EXPECT_EQ(player_fetch(server.peer_port(), data, "trailer.mp4", stem_of(a)), ca) << server.output();
  EXPECT_EQ(player_fetch(server.peer_port(), data, "trailer.mp4", stem_of(b)), cb) << server.output();

  // Withdrawing A leaves B serving and recorded, and the other way round.
  const std::string b_stem = stem_of(b);
  ASSERT_EQ(control_status(server.control_port(), control::WithdrawRequest{home.root + "Media/A/"}), 0);
  EXPECT_FALSE(job_of(a).has_value());
  ASSERT_TRUE(job_of(b).has_value());
  EXPECT_TRUE(player_fetch(server.peer_port(), data, "trailer.mp4", "").empty());
  EXPECT_EQ(player_fetch(server.peer_port(), data, "trailer.mp4", b_stem), cb);
  ASSERT_EQ(control_status(server.control_port(), control::WithdrawRequest{home.root + "Media/B/"}), 0);
  EXPECT_TRUE(recorded_jobs(home.root).empty());
  EXPECT_TRUE(player_fetch(server.peer_port(), data, "trailer.mp4", b_stem).empty());
}

// The rankings' running counts survive restarts: each stop saves them beside the rankings, each
// start takes them back, and the uploads of the next run add to them.
TEST(EngineProcess, RankingCountsSurviveARestart) {
  Home home("proc-stats");
  const auto content = pattern_bytes(250'013, 41);
  const std::string media = home.root + "Media/clip.rmvb";
  write_bytes(media, content);
  write_config(home.root, media);
  auto counts = [&]() -> PeriodCounts {
    const std::string text = read_text(home.root + "FlexLog/" + kRankingStateFile);
    std::string why;
    auto s = decode_ranking_state({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, &why);
    if (!s || !s->counts.contains(media)) return {};
    return s->counts[media];
  };
  for (uint64_t run = 1; run <= 2; ++run) {
    {
      ServerProcess server(WEXA_SERVER_BIN, home.root);
      ASSERT_TRUE(server.start());
      ASSERT_TRUE(wait_for([&] { return server.output().find("job replay: 1 of 1") != std::string::npos; }))
          << server.output();
      ASSERT_EQ(player_fetch(server.peer_port(), home.root + "Data/", "clip.rmvb", ""), content) << server.output();
    }  // stopped by SIGTERM
    const PeriodCounts c = counts();
    for (uint64_t v : c) {
      EXPECT_GE(v, run * content.size()) << "run " << run;
      EXPECT_LT(v, (run + 1) * content.size()) << "run " << run;
    }
  }
}

// The media folder, watched: media files already there at start and ones put there later (in
// a folder made meanwhile, written in two steps) are published as 1026 publishes a file, once
// they stop growing, with a line; other kinds and hidden names are not; deleting a published
// file withdraws nothing. After a restart a file put there while the server was down is
// published, and one withdrawn by hand but left in the folder is not published again.
TEST(EngineProcess, MediaFolderFilesArePublishedOnceTheyStopGrowing) {
  Home home("proc-watch");
  const std::string media = home.root + "Media/", data = home.root + "Data/";
  const auto before = pattern_bytes(120'001, 51), later = pattern_bytes(180'007, 52);
  write_bytes(media + "before.mp4", before);
  write_bytes(media + "notes.txt", {'n'});
  write_bytes(media + ".partial.mp4", {'p'});
  write_config(home.root);
  auto recorded = [&](const std::string& path) {
    for (const Job& j : recorded_jobs(home.root))
      if (j.content_path == path) return j.kind == to_byte(TaskCategory::kPublished);
    return false;
  };
  {
    ServerProcess server(WEXA_SERVER_BIN, home.root);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(wait_for([&] { return recorded(media + "before.mp4"); }, 60000)) << server.output();
    EXPECT_EQ(player_fetch(server.peer_port(), data, "before.mp4", ""), before);

    std::vector<uint8_t> half(later.begin(), later.begin() + 90'000);
    write_bytes(media + "shows/later.mp4", half);
    sleep_ms(1000);
    std::ofstream(media + "shows/later.mp4", std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(later.data() + half.size()),
               static_cast<std::streamsize>(later.size() - half.size()));
    ASSERT_TRUE(wait_for([&] { return recorded(media + "shows/later.mp4"); }, 60000)) << server.output();
    EXPECT_EQ(player_fetch(server.peer_port(), data, "later.mp4", ""), later) << server.output();
    // The record is written before the publish job's closing line: the line is waited for.
    auto said = [&](const std::string& line) { return server.output().find(line) != std::string::npos; };
    EXPECT_TRUE(said("media folder: " + media + "shows/later.mp4 has stayed at 180007 bytes")) << server.output();
    EXPECT_TRUE(wait_for([&] { return said("publish " + media + "shows/later.mp4: 1 of 1 files published"); }))
        << server.output();

    // The watcher withdraws nothing: the deleted file's task and record stay.
    std::filesystem::remove(media + "before.mp4");
    write_bytes(media + "third.mp4", pattern_bytes(1000, 53));
    ASSERT_TRUE(wait_for([&] { return recorded(media + "third.mp4"); }, 60000)) << server.output();
    EXPECT_TRUE(recorded(media + "before.mp4"));
    EXPECT_EQ(recorded_jobs(home.root).size(), 3u);  // neither notes.txt nor the hidden file
    // Status 1 while the watcher's publish still holds the global lock.
    ASSERT_TRUE(wait_for(
        [&] { return control_status(server.control_port(), control::WithdrawRequest{media + "shows/"}) == 0; },
        30000));
    EXPECT_FALSE(recorded(media + "shows/later.mp4"));
  }
  write_bytes(media + "while_down.mp4", pattern_bytes(1000, 55));
  ServerProcess server(WEXA_SERVER_BIN, home.root);
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(wait_for([&] { return recorded(media + "while_down.mp4"); }, 60000)) << server.output();
  write_bytes(media + "fourth.mp4", pattern_bytes(1000, 54));
  ASSERT_TRUE(wait_for([&] { return recorded(media + "fourth.mp4"); }, 60000)) << server.output();
  EXPECT_EQ(server.output().find("later.mp4 has stayed"), std::string::npos) << server.output();
  EXPECT_FALSE(recorded(media + "shows/later.mp4"));
  // The deleted file's record went at the replay (its file is gone), not by the watcher.
  EXPECT_FALSE(recorded(media + "before.mp4"));
  EXPECT_TRUE(recorded(media + "third.mp4"));
  EXPECT_EQ(recorded_jobs(home.root).size(), 3u);
}

TEST(EngineProcess, ServerPublishesItsRecordedFileToPlayersAndPeers) {
  EngineUnderTest local("proc-dst");
  ASSERT_EQ(local.start(), 0);
  Home home("proc-src");
  const auto content = pattern_bytes(500'009, 17);
  const std::string media = home.root + "Media/clip.rmvb";
  write_bytes(media, content);
  write_config(home.root, media);
  ServerProcess server(WEXA_SERVER_BIN, home.root);
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(wait_for([&] { return server.output().find("job replay: 1 of 1") != std::string::npos; }))
      << server.output();

  TorrentMeta meta("clip.rmvb", home.root + "Data/", &server_seen());
  ASSERT_EQ(meta.load_file(), 0);
  const TaskHash hash = meta.task_hash();

  // A player of this network.
  WireClient c;
  ASSERT_TRUE(c.connect(server.peer_port())) << server.output();
  ASSERT_TRUE(c.handshake(hash));
  std::vector<uint8_t> m;
  ASSERT_TRUE(c.read_message(&m));
  ASSERT_EQ(m[4], msg::kBitfield);
  std::vector<uint8_t> got;
  for (uint32_t i = 0; i < meta.piece_count; ++i) {
    ASSERT_TRUE(c.request(i, 0, meta.piece_size(i)));
    ASSERT_TRUE(c.read_message(&m));
    ASSERT_EQ(m[4], msg::kPiece);
    got.insert(got.end(), m.begin() + 13, m.end());
  }
  EXPECT_EQ(got, content);

  // An engine here fetches it as a peer, told of the server as the index server would.
  Task* t = local.engine->resume_by_hash(local.home.root + "Down/clip.rmvb", hash, open_settings());
  ASSERT_NE(t, nullptr);
  index_wire::PeerEntry entry;
  std::memcpy(entry.id_tail.data(), "proc-server1", 12);
  entry.addr = loopback();
  entry.port = server.peer_port();
  const auto list = index_wire::encode_peer_list(0, hash, index_wire::kTaskOk, {&entry, 1});
  local.engine->dispatch(index_wire::kPeerRequest, list.data(), list.size());
  const std::string target = local.home.root + "Down/clip.rmvb";
  ASSERT_TRUE(wait_for([&] { return t->meta().is_complete() && std::filesystem::exists(target); }));
  EXPECT_EQ(read_bytes(target), content);
}

}  // namespace
}  // namespace wexa::test
