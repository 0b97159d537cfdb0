// The control commands with the real publishing engine behind them: files published over the
// control port become seeding tasks, and the task commands reach those tasks.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "content/torrent_meta.h"
#include "content/torrent_writer.h"
#include "protocol/exchange.h"
#include "protocol/replies.h"
#include "protocol/requests.h"
#include "server/config.h"
#include "server/control_dispatch.h"
#include "server/control_engine_adapter.h"
#include "server/control_loop.h"
#include "tests/server/engine_fixture.h"

namespace wexa {
namespace {

using namespace control;

// Fixture around the real engine, built in dependency order: the config over the engine fixture's
// process state, then engine options that point at that config, then the engine, the adapter over
// it, the dispatcher, the control server on an ephemeral port, the loop thread and finally one
// client connection. Each part takes a reference to the one before, so the order cannot change.
struct RealWorld {
  RealWorld() : eut("control-engine") {
    cfg.reset(new Config(eut.ps));
    // The engine's job records go to this test's configuration.
    Engine::Options o;
    o.ps = &eut.ps;
    o.rules = &eut.rules;
    o.config = cfg.get();
    o.nat_test = false;
    o.any_port = true;
    o.port_mapping = false;
    // The network's own tracker stands for the index server: published files are of kind 3.
    eut.ps.index_addr = test::loopback();
    eut.engine = std::make_unique<Engine>(o);
    cfg->load();
    // EXPECT rather than ASSERT: a failed start is reported, but construction goes on so the
    // destructor can still join the loop thread.
    EXPECT_EQ(eut.start(), 0);
    adapter = std::make_unique<EngineControl>(*eut.engine);
    ControlDispatcher::Options d;
    // IP rule reloads always report success here; no rules file is involved.
    d.reload_ip_rules = [] { return true; };
    d.pause_hashing = false;
    dispatcher = std::make_unique<ControlDispatcher>(*cfg, *adapter, d);
    server = std::make_unique<ControlServer>(*dispatcher);
    EXPECT_TRUE(server->open(0));
    running = true;
    // The loop runs until the destructor clears the running flag. It must be joined before the
    // std::thread member is destroyed, or the program terminates.
    loop = std::thread([this] { server->run(running); });
    // open(0) let the system choose the port, and port() reports the one it chose.
    EXPECT_EQ(conn.connect(server->port()), ExchangeError::kOk);
  }
  // The loop is stopped first, so no new request can queue a job. Only then are the dispatcher's
  // outstanding jobs waited for, before the members are torn down in reverse order.
  ~RealWorld() {
    running = false;
    loop.join();
    dispatcher->wait_for_jobs();
  }
  // A failed exchange is recorded, and the possibly empty reply is still returned for the caller's
  // own checks.
  std::vector<uint8_t> call(const Request& r) {
    std::vector<uint8_t> reply;
    EXPECT_EQ(conn.call(r, &reply, 10000), ExchangeError::kOk);
    return reply;
  }
  // The status reply is decoded against the request's own code, so a reply meant for another
  // command does not decode.
  uint8_t status(const Request& r) { return decode_status_reply(call(r), request_code(r)).value.status; }
  std::vector<TaskListEntry> list(const std::string& folder) {
    return decode_task_list(call(ListTasksRequest{folder})).value;
  }
  // The job records are read under the process's global lock, the same lock the commands take when
  // they change them, so a copy is never taken halfway through a change.
  std::vector<Job> jobs() {
    Lock l(eut.ps.global_lock);
    return cfg->jobs();
  }

  test::EngineUnderTest eut;
  std::unique_ptr<Config> cfg;
  std::unique_ptr<EngineControl> adapter;
  std::unique_ptr<ControlDispatcher> dispatcher;
  std::unique_ptr<ControlServer> server;
  std::atomic<bool> running{false};
  std::thread loop;
  ControlConnection conn;
};

TEST(ControlEngine, PublishedFilesAreTasksTheCommandsReach) {
  RealWorld w;
  const std::string media = w.eut.home.root + "Media/";
  test::write_bytes(media + "a.mp3", test::pattern_bytes(70000, 1));
  test::write_bytes(media + "b.avi", test::pattern_bytes(20000, 2));
  test::write_bytes(media + "notes.txt", test::pattern_bytes(100, 3));

  // A folder: every media file found becomes a task; the text file does not.
  ASSERT_EQ(w.status(PublishRequest{media, "http://ad.localhost/m"}), kStatusOk);
  // Publishing runs as a dispatcher job. Without this wait, the listing could come back before the
  // job has added any task.
  w.dispatcher->wait_for_jobs();
  auto l = w.list(media);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(decode_count_reply(w.call(CountFolderRequest{media})).value, 2u);
  // The listing's order is not relied on: whichever of the two entries is named a.mp3 is taken.
  const TaskListEntry a = l[0].name == "a.mp3" ? l[0] : l[1];
  EXPECT_EQ(a.name, "a.mp3");
  EXPECT_EQ(a.kind, 3);
  EXPECT_EQ(a.published, 1);
  EXPECT_EQ(a.total_size, 70000u);
  // A published file is complete, so completed equals total_size: both are 70000 bytes.
  EXPECT_EQ(a.completed, 70000u);
  EXPECT_EQ(a.advert, "http://ad.localhost/m");
  // With no limit in the request, the task takes the default upload limit from the settings.
  EXPECT_EQ(a.upload_limit, w.eut.ps.settings.default_upload);
  // One job record for each published media file; notes.txt has none.
  ASSERT_EQ(w.jobs().size(), 2u);

  // The same hash finds it; the report names it by its link hash.
  EXPECT_EQ(decode_task_list(w.call(ListByHashRequest{a.hash})).value.at(0).handle, a.handle);
  // The by-path selector matches on part of the path, so "a.mp3" alone finds the task.
  auto rep = decode_report(w.call(ReportRequest{kReportByPath, 0, 0, "a.mp3"}));
  ASSERT_TRUE(rep.ok());
  ASSERT_EQ(rep.value.size(), 1u);
  EXPECT_EQ(rep.value[0].task_hash, a.hash);
  EXPECT_EQ(rep.value[0].size, 70000u);
  EXPECT_EQ(rep.value[0].path, media + "a.mp3");
  auto files = decode_file_list(w.call(ListFilesRequest{a.handle})).value;
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "a.mp3");
  EXPECT_EQ(files[0].length, 70000u);
  // The task has exactly one file, so stream 0 is the only valid index and 1 is already past the
  // end.
  EXPECT_EQ(w.status(SelectStreamRequest{a.handle, 0}), kStatusOk);
  EXPECT_EQ(w.status(SelectStreamRequest{a.handle, 1}), kStatusFailed);

  // Pause, limits, switches and advert reach the task and its record.
  EXPECT_EQ(w.status(TaskControlRequest{a.handle, kOpPause}), kStatusOk);
  // The fields are upload, connection and source limits. The checks below read back 4 as the
  // connection limit and 5 as the source limit.
  EXPECT_EQ(w.status(SetTaskLimitsRequest{a.handle, 3, 4, 5, ""}), kStatusOk);
  // Mask, then value: both bits are masked and only NoSave is set. Keycode is cleared and NoSave
  // set, so the flags read back as kFlagNoSave alone.
  EXPECT_EQ(w.status(SetFlagsRequest{kFlagKeycode | kFlagNoSave, kFlagNoSave, a.handle, ""}), kStatusOk);
  EXPECT_EQ(w.status(SetAdvertRequest{a.handle, "", "http://ad.localhost/new"}), kStatusOk);
  auto one = decode_task_list(w.call(ListOneRequest{a.handle})).value.at(0);
  // Run state 2 is what a pause leaves behind; activating later reads back as 1.
  EXPECT_EQ(one.run_state, 2);
  EXPECT_EQ(one.connection_limit, 4);
  EXPECT_EQ(one.flags, kFlagNoSave);
  EXPECT_EQ(one.advert, "http://ad.localhost/new");
  // Only a.mp3's record is checked: the pause, the source limit and the flags all reach the saved
  // job as well as the live task.
  for (const Job& j : w.jobs()) {
    if (j.content_path != media + "a.mp3") continue;
    EXPECT_EQ(j.run_state, 2);
    EXPECT_EQ(j.source_limit, 5);
    EXPECT_EQ(j.flags, kFlagNoSave);
  }
  EXPECT_EQ(w.status(TaskControlRequest{a.handle, kOpActivate}), kStatusOk);
  EXPECT_EQ(decode_task_list(w.call(ListOneRequest{a.handle})).value.at(0).run_state, 1);

  // Remove one, withdraw the rest.
  EXPECT_EQ(w.status(TaskControlRequest{a.handle, kOpRemove}), kStatusOk);
  EXPECT_TRUE(decode_task_list(w.call(ListOneRequest{a.handle})).value.empty());
  // Removing the task also drops its record, which leaves b.avi's record alone.
  EXPECT_EQ(w.jobs().size(), 1u);
  // Withdrawing the folder removes the remaining published task and its record.
  EXPECT_EQ(w.status(WithdrawRequest{media}), kStatusOk);
  EXPECT_TRUE(w.list(media).empty());
  EXPECT_TRUE(w.jobs().empty());
}

TEST(ControlEngine, OneFileWithItsOwnTorrentAndAFetchByHash) {
  RealWorld w;
  const std::string file = w.eut.home.root + "Media/c.mp4";
  test::write_bytes(file, test::pattern_bytes(50000, 4));
  // Fields: content file, torrent stem, name, advert. The stem lies in the data folder, where the
  // torrent is written as the stem plus ".torrent".
  ASSERT_EQ(w.status(PublishFileRequest{file, w.eut.ps.data_folder + "c.mp4", "c.mp4", "http://ad.localhost/c"}),
            kStatusOk);
  w.dispatcher->wait_for_jobs();
  auto l = decode_task_list(w.call(ListByPathRequest{file})).value;
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].advert, "http://ad.localhost/c");
  EXPECT_EQ(w.jobs().size(), 1u);

  // 1031: a fetching task of kind 1, recorded.
  TaskHash h{};
  h[0] = 0xAB;
  ASSERT_EQ(w.status(CreateFromLinkRequest{h, w.eut.home.root + "Down/film.avi"}), kStatusOk);
  auto f = decode_task_list(w.call(ListByHashRequest{h})).value;
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].kind, 1);
  EXPECT_EQ(f[0].published, 0);
  // Fetching tasks show in the listing without a folder.
  bool listed = false;
  // The task is looked for by handle, without depending on where it sits in the list.
  for (auto& e : w.list("")) listed = listed || e.handle == f[0].handle;
  EXPECT_TRUE(listed);
  ASSERT_EQ(w.jobs().size(), 2u);
  // Records are kept in creation order, so the fetching task's record follows the published
  // file's.
  EXPECT_EQ(w.jobs()[1].kind, 1);
}

// 1032 under the file name of a task being fetched: the same content is that task, other
// content is refused, and the data folder keeps the first task's torrent either way.
TEST(ControlEngine, TorrentUnderAFetchedNameIsThatTaskOrRefused) {
  RealWorld w;
  const std::string root = w.eut.home.root;
  std::string torrents[2];
  // Two sources with the same file name but different byte patterns give two torrents with
  // different content under the same name.
  for (int k = 0; k < 2; ++k) {
    const std::string src = root + "Src" + std::to_string(k) + "/clip.rmvb";
    test::write_bytes(src, test::pattern_bytes(60000, 10 + k));
    torrents[k] = root + "T" + std::to_string(k) + "/clip.rmvb";
    std::filesystem::create_directories(root + "T" + std::to_string(k));
    // A return of 0 means the torrent was written. The writer adds ".torrent" to the given path,
    // which the next line mirrors.
    ASSERT_EQ(write_single_file_torrent(src, torrents[k], "clip.rmvb", "http://127.0.0.1:1", "", false), 0);
    torrents[k] += ".torrent";
  }
  const CreateReply first = decode_create_reply(w.call(CreateFromTorrentRequest{torrents[0], root + "Got/r1"})).value;
  ASSERT_EQ(first.status, kStatusOk);
  // The same torrent with another destination finds the existing task: same handle, no new task.
  const CreateReply same = decode_create_reply(w.call(CreateFromTorrentRequest{torrents[0], root + "Got/r2"})).value;
  EXPECT_EQ(same.status, kStatusOk);
  EXPECT_EQ(same.handle, first.handle);
  // Same name, other content: refused instead of creating a second task.
  const CreateReply other = decode_create_reply(w.call(CreateFromTorrentRequest{torrents[1], root + "Got/r3"})).value;
  EXPECT_NE(other.status, kStatusOk);
  EXPECT_EQ(w.jobs().size(), 1u);
  // The data folder's copy still holds the first torrent's bytes, even after the refused second
  // one.
  EXPECT_EQ(test::read_bytes(w.eut.ps.data_folder + "clip.rmvb.torrent"), test::read_bytes(torrents[0]));
}

}  // namespace
}  // namespace wexa
