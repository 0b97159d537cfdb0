// The control commands against the real control loop on loopback: a table of requests and the
// replies they must get, the busy global lock, connections that must be closed, the socket
// limit, and the reply buffers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "common/bytes.h"
#include "common/link_hash.h"
#include "protocol/exchange.h"
#include "protocol/replies.h"
#include "protocol/requests.h"
#include "server/config.h"
#include "server/control_dispatch.h"
#include "platform/ticks.h"
#include "server/control_loop.h"
#include "tests/support/descriptor_shortage.h"
#include "tests/content/content_fixture.h"
#include "tests/content/too_deep_tree_posix.h"
#include "tests/server/control_test_engine.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace wexa {
namespace {

namespace fs = std::filesystem;
using namespace control;
using test::TestEngine;

// One server: private program folder, configuration, task table, dispatcher and control
// loop on an ephemeral loopback port, and one client connection.
// Time-out for exchanges that must succeed: generous, so a loaded machine never fails them.
constexpr uint32_t kPatient = 30'000;

// Fixture with a TestEngine in place of the real engine. Members are initialised in declaration
// order: tmp, then dir from its path, then ps, cfg over ps and engine over cfg. The constructor
// body points ps at the private folder before cfg.load(), so the load reads only from that folder.
struct World {
  // roots: the folders that may be published (a path relative to the program folder; none
  // given: anywhere).
  explicit World(std::optional<std::string> roots = std::nullopt) {
    ps.program_folder = dir;
    ps.data_folder = dir + "Data/";
    fs::create_directories(ps.data_folder);
    cfg.load();
    ControlDispatcher::Options o;
    // rules_load is read at each reload request, so a row can flip it between calls.
    o.reload_ip_rules = [this] { return rules_load; };
    o.tracker_url = "http://tracker.test.localhost";
    o.pause_hashing = false;
    // Roots are given relative to the program folder and parsed as full paths under dir.
    if (roots) o.publish_roots = PublishRoots::parse(dir + *roots);
    dispatcher = std::make_unique<ControlDispatcher>(cfg, engine, o);
    server = std::make_unique<ControlServer>(*dispatcher);
    // Failure is reported but does not stop construction, so the destructor can still join the
    // loop thread.
    if (!server->open(0)) ADD_FAILURE() << "control port";
    running = true;
    loop = std::thread([this] { server->run(running); });
    EXPECT_EQ(conn.connect(server->port(), kPatient), ExchangeError::kOk);
  }
  ~World() {
    running = false;
    loop.join();
    dispatcher->wait_for_jobs();
  }

  std::vector<uint8_t> call(const Request& r) {
    std::vector<uint8_t> reply;
    // The request code is streamed with any failure, so the message names the command.
    EXPECT_EQ(conn.call(r, &reply, kPatient), ExchangeError::kOk) << request_code(r);
    return reply;
  }
  uint8_t status(const Request& r) {
    auto reply = call(r);
    // A reply that does not decode is a failure of its own. Its status field is still returned.
    auto s = decode_status_reply(reply, request_code(r));
    EXPECT_TRUE(s.ok()) << request_code(r);
    return s.value.status;
  }
  // Sends bytes exactly as given, so malformed or hand-edited requests can be tried. The exchange
  // result goes to *e instead of being checked.
  std::vector<uint8_t> raw(std::vector<uint8_t> bytes, ExchangeError* e) {
    std::vector<uint8_t> reply;
    *e = conn.exchange(bytes, &reply, kPatient);
    return reply;
  }

  // The population most rows work on.
  void populate() {
    // Five tasks. t1 and t2 are kind 3 in /m/a/, with dates 1000 and 2000. t3 is kind 1 and t4 is
    // kind 4, both in /m/b/ with date 0. t5 is kind 3 in /m/ab/ with date 3000.
    ControlTaskView v;
    v.creation_date = 1000;
    v.report_size = 111;
    v.advert = "http://ad.localhost/1";
    v.sources = 300;
    t1 = engine.add("/m/a/", "one.rmvb", 3, v);
    // v is reused: t2 keeps t1's report_size and sources, gains two connections and loses the
    // advert.
    v.creation_date = 2000;
    v.connections = 2;
    v.advert.clear();
    t2 = engine.add("/m/a/", "two.mp4", 3, v);
    // Cleared, so t3 and t4 carry none of t1's or t2's values.
    v = {};
    t3 = engine.add("/m/b/", "dl.avi", 1, v);
    t4 = engine.add("/m/b/", "pub4.wmv", 4, v);
    v.creation_date = 3000;
    t5 = engine.add("/m/ab/", "x.mp3", 3, v);
    PeerRecord p;
    p.addr_net = 0x0100007F;
    p.port = 7000;
    p.sent = 5;
    // Two identical peer records on t2, so the peer reply holds exactly two entries.
    engine.set_peers(t2, {p, p});
    // Two files on t1, so indexes 0 and 1 are valid for stream selection and 2 is past the end.
    engine.set_files(t1, {{0, 10, "a.rm"}, {1, 20, "b.rm"}});
  }
  TaskHash hash_of(TaskHandle h) {
    ControlTaskView v;
    // The view's result is ignored: an unknown handle yields whatever hash the default view holds.
    engine.view(h, &v);
    return v.hash;
  }

  test::TempDir tmp{"control"};
  std::string dir = tmp.path();
  ProcessState ps;
  Config cfg{ps};
  TestEngine engine{cfg};
  bool rules_load = true;
  std::unique_ptr<ControlDispatcher> dispatcher;
  std::unique_ptr<ControlServer> server;
  std::atomic<bool> running{false};
  std::thread loop;
  ControlConnection conn;
  TaskHandle t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0;
};

// Handles are kept in reply order, so the rows' expectations also fix the order.
std::vector<TaskHandle> handles(const std::vector<uint8_t>& reply) {
  auto l = decode_task_list(reply);
  EXPECT_TRUE(l.ok()) << wire_error_text(l.error);
  std::vector<TaskHandle> out;
  for (auto& e : l.value) out.push_back(e.handle);
  return out;
}

std::vector<std::string> report_paths(const std::vector<uint8_t>& reply) {
  auto l = decode_report(reply);
  EXPECT_TRUE(l.ok()) << wire_error_text(l.error);
  std::vector<std::string> out;
  for (auto& r : l.value) out.push_back(r.path);
  return out;
}

// Selector bits choose which of from, to and filter apply: folder, date range or path part.
ReportRequest report(uint8_t sel, uint32_t from, uint32_t to, std::string filter) {
  ReportRequest r;
  r.selector = sel;
  r.from = from;
  r.to = to;
  r.filter = std::move(filter);
  return r;
}

// Requests that only read: one world, every row in turn.
TEST(ControlProtocol, QueriesAnswerWithTheirLayouts) {
  World w;
  w.populate();
  using L = std::vector<TaskHandle>;
  using P = std::vector<std::string>;
  // Each row pairs a read-only request with a check on its raw reply. All rows share one populated
  // world.
  struct Row {
    const char* what;
    Request req;
    std::function<void(const std::vector<uint8_t>&)> check;
  };
  // Date rows: 1500 to 2500 within /m/a/ keeps only t2, at 2000. A range of 2000 to 2000 still
  // matches t2, because both bounds are inclusive. /m/ab/ is not /m/a/, so CountFolder and the
  // folder report take only t1 and t2.
  const Row rows[] = {
      {"1025 folder", CountFolderRequest{"/m/a/"},
       [](auto& r) { EXPECT_EQ(decode_count_reply(r).value, 2u); }},
      {"1025 needs the exact folder", CountFolderRequest{"/m/a"},
       [](auto& r) { EXPECT_EQ(decode_count_reply(r).value, 0u); }},
      {"1034 folder", ListTasksRequest{"/m/a/"}, [&](auto& r) { EXPECT_EQ(handles(r), (L{w.t1, w.t2})); }},
      {"1034 empty: busy or fetching", ListTasksRequest{""},
       [&](auto& r) { EXPECT_EQ(handles(r), (L{w.t2, w.t3})); }},
      {"1043 empty: kind 4", ListPublishedRequest{""}, [&](auto& r) { EXPECT_EQ(handles(r), (L{w.t4})); }},
      {"1043 names the full path", ListPublishedRequest{"/m/b/"},
       [&](auto& r) {
         auto l = decode_task_list(r).value;
         ASSERT_EQ(l.size(), 2u);
         // The second entry is t4, kind 4, named by its full path rather than its file name.
         EXPECT_EQ(l[1].name, "/m/b/pub4.wmv");
       }},
      {"1038 handle", ListOneRequest{w.t2}, [&](auto& r) { EXPECT_EQ(handles(r), (L{w.t2})); }},
      {"1038 unknown handle", ListOneRequest{999}, [&](auto& r) { EXPECT_EQ(handles(r), L{}); }},
      {"1041 full path", ListByPathRequest{"/m/a/two.mp4"}, [&](auto& r) { EXPECT_EQ(handles(r), (L{w.t2})); }},
      {"1041 folder only", ListByPathRequest{"/m/a/"}, [&](auto& r) { EXPECT_EQ(handles(r), L{}); }},
      {"1048 hash", ListByHashRequest{w.hash_of(w.t3)}, [&](auto& r) { EXPECT_EQ(handles(r), (L{w.t3})); }},
      {"1048 unknown hash", ListByHashRequest{test::hash_text("none")}, [&](auto& r) { EXPECT_EQ(handles(r), L{}); }},
      {"1035 handle", ListPeersRequest{w.t2, std::nullopt},
       [](auto& r) {
         auto p = decode_peer_list(r);
         ASSERT_TRUE(p.ok());
         ASSERT_EQ(p.value.size(), 2u);
         EXPECT_EQ(p.value[0].port, 7000);
         // A header plus two fixed-size records, with nothing else appended.
         EXPECT_EQ(r.size(), kHeaderSize + 2 * kPeerRecordSize);
       }},
      {"1035 hash", ListPeersRequest{0, w.hash_of(w.t2)},
       [](auto& r) { EXPECT_EQ(decode_peer_list(r).value.size(), 2u); }},
      {"1035 no task: header only", ListPeersRequest{999, std::nullopt},
       [](auto& r) { EXPECT_EQ(r.size(), kHeaderSize); }},
      {"1036 all published, each folder last first", report(0, 0, 0, ""),
       [](auto& r) { EXPECT_EQ(report_paths(r), (P{"/m/a/two.mp4", "/m/a/one.rmvb", "/m/ab/x.mp3"})); }},
      {"1036 folder", report(kReportByFolder, 0, 0, "/m/a/"),
       [](auto& r) { EXPECT_EQ(report_paths(r), (P{"/m/a/two.mp4", "/m/a/one.rmvb"})); }},
      {"1036 folder and dates", report(kReportByFolder | kReportByDate, 1500, 2500, "/m/a/"),
       [](auto& r) { EXPECT_EQ(report_paths(r), (P{"/m/a/two.mp4"})); }},
      {"1036 dates, empty filter matches all", report(kReportByDate, 1000, 3000, ""),
       [](auto& r) { EXPECT_EQ(report_paths(r), (P{"/m/a/two.mp4", "/m/a/one.rmvb", "/m/ab/x.mp3"})); }},
      {"1036 dates and path part", report(kReportByDate, 0, 5000, "x.mp"),
       [](auto& r) { EXPECT_EQ(report_paths(r), (P{"/m/ab/x.mp3"})); }},
      {"1036 dates bound inclusive", report(kReportByDate, 2000, 2000, ""),
       [](auto& r) { EXPECT_EQ(report_paths(r), (P{"/m/a/two.mp4"})); }},
      {"1036 path part", report(kReportByPath, 0, 0, "one"),
       [](auto& r) { EXPECT_EQ(report_paths(r), (P{"/m/a/one.rmvb"})); }},
      {"1039 files", ListFilesRequest{w.t1},
       [](auto& r) {
         auto f = decode_file_list(r);
         ASSERT_TRUE(f.ok());
         ASSERT_EQ(f.value.size(), 2u);
         EXPECT_EQ(f.value[1].name, "b.rm");
       }},
      {"1039 unknown handle", ListFilesRequest{999}, [](auto& r) { EXPECT_EQ(r.size(), kHeaderSize); }},
  };
  for (const Row& row : rows) {
    // The row's label is attached to any failure inside its check.
    SCOPED_TRACE(row.what);
    row.check(w.call(row.req));
  }

  // The entry's bytes: published flag, both source counts, the text.
  auto l = decode_task_list(w.call(ListTasksRequest{"/m/a/"})).value;
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].name, "one.rmvb");
  EXPECT_EQ(l[0].advert, "http://ad.localhost/1");
  EXPECT_EQ(l[0].published, 1);
  // A source count of 300 does not fit one byte. The entry shows 255 as sources, while
  // known_sources keeps the low byte: 300 & 0xFF = 44.
  EXPECT_EQ(l[0].sources, 255);
  EXPECT_EQ(l[0].known_sources, 300 & 0xFF);
  EXPECT_EQ(l[0].kind, 3);
  auto fetching = decode_task_list(w.call(ListOneRequest{w.t3})).value;
  ASSERT_EQ(fetching.size(), 1u);
  EXPECT_EQ(fetching[0].published, 0);

  // The report carries the link hash, not the task hash.
  auto rep = w.call(report(kReportByPath, 0, 0, "one"));
  ASSERT_GE(rep.size(), kHeaderSize + kReportFixedSize);
  // The 40 text bytes after the first 8 fixed bytes of the report entry.
  std::string link(rep.begin() + kHeaderSize + 8, rep.begin() + kHeaderSize + 48);
  EXPECT_EQ(link, link_hash_text(w.hash_of(w.t1)));
  // The link text is not the plain uppercase hex of the 20-byte hash. Even so, the decoder gives
  // back the task hash.
  EXPECT_NE(link, hex_upper(w.hash_of(w.t1).data(), 20));
  EXPECT_EQ(decode_report(rep).value.at(0).task_hash, w.hash_of(w.t1));
}

TEST(ControlProtocol, ServerInformation) {
  World w;
  w.populate();
  w.ps.settings.http_port = 9001;
  w.ps.settings.http_send_limit = 77;
  w.ps.settings.set_password("secret");
  w.engine.logged_in = true;
  auto reply = w.call(ServerInfoRequest{});
  ASSERT_EQ(reply.size(), kServerInfoSize);
  // Host order for the two 16-bit values.
  EXPECT_EQ(load_le16(reply.data() + 48), 9001);
  auto info = decode_server_info(reply);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value.peer_id, w.ps.settings.peer_id());
  // Five tasks, from populate.
  EXPECT_EQ(info.value.task_count, 5u);
  EXPECT_EQ(info.value.http_send_limit, 77);
  EXPECT_EQ(info.value.password, "secret");
  EXPECT_TRUE(info.value.logged_in);
}

// Requests that change things: a fresh world per row, then the row's own checks.
TEST(ControlProtocol, ChangesTakeEffectAndAreSaved) {
  // Each row runs in a fresh World, built at the loop's end, so no row sees another's tasks or
  // saved file.
  struct Row {
    const char* what;
    std::function<void(World&)> run;
  };
  // Points into cfg's live records; nullptr when no record has that path.
  auto job_of = [](World& w, const std::string& path) -> Job* {
    for (Job& j : w.cfg.jobs())
      if (j.content_path == path) return &j;
    return nullptr;
  };
  // populate only adds tasks to the TestEngine. This writes a record for each task and saves them,
  // so rows can check how the saved records change.
  auto record_all = [](World& w) {
    Lock l(w.ps.global_lock);
    w.engine.walk([&](const ControlTaskView& v) {
      TaskDescription d;
      w.engine.describe(v.handle, &d);
      w.cfg.record_task(d);
      return true;
    });
    w.cfg.save();
  };
  // Loads the saved file into a new ProcessState and Config, so only what reached disk is seen.
  auto saved_jobs = [](World& w) {
    ProcessState fresh;
    fresh.program_folder = w.dir;
    Config c(fresh);
    c.load();
    return c.jobs();
  };
  const Row rows[] = {
      {"1028 reload ok / failed",
       [](World& w) {
         EXPECT_EQ(w.status(ReloadIpRulesRequest{}), kStatusOk);
         w.rules_load = false;
         // The reply follows what the reload callback returns, and rules_load is now false.
         EXPECT_EQ(w.status(ReloadIpRulesRequest{}), kStatusFailed);
       }},
      {"1029 defaults, password cut to 19",
       [&](World& w) {
         // The fields are upload, an unchecked value, sources, HTTP port, another unchecked value
         // and a 19-character password.
         SetDefaultsRequest r{12, 34, 56, 8123, 99, "0123456789012345678"};
         EXPECT_EQ(w.status(r), kStatusOk);
         EXPECT_EQ(w.ps.settings.default_upload, 12);
         EXPECT_EQ(w.ps.settings.default_sources, 56);
         EXPECT_EQ(w.ps.settings.http_port, 8123);
         EXPECT_EQ(w.ps.settings.password(), "0123456789012345678");
         // Twenty password bytes on the wire: the last one is taken as zero.
         auto bytes = encode_request(r).value;
         // Every byte from offset 16 on, through the end of the 20-byte password field, becomes
         // 'x', so no terminator is sent.
         std::fill(bytes.begin() + 16, bytes.end(), 'x');
         ExchangeError e;
         w.raw(bytes, &e);
         EXPECT_EQ(e, ExchangeError::kOk);
         EXPECT_EQ(w.ps.settings.password(), std::string(19, 'x'));
         // Reloading from disk shows the 19-byte password was saved, not just set in memory.
         ProcessState fresh;
         fresh.program_folder = w.dir;
         Config c(fresh);
         c.load();
         EXPECT_EQ(fresh.settings.password(), std::string(19, 'x'));
       }},
      {"1030 by handle, by folder, unknown handle",
       [&](World& w) {
         w.populate();
         record_all(w);
         EXPECT_EQ(w.status(SetTaskLimitsRequest{w.t1, 10, 20, 30, ""}), kStatusOk);
         ControlTaskView v;
         w.engine.view(w.t1, &v);
         EXPECT_EQ(v.connection_limit, 20);
         EXPECT_EQ(w.status(SetTaskLimitsRequest{999, 1, 2, 3, ""}), kStatusFailed);
         // Handle 0 with a folder applies the limits to every task in /m/a/: upload 7, connections
         // 8, sources 9.
         EXPECT_EQ(w.status(SetTaskLimitsRequest{0, 7, 8, 9, "/m/a/"}), kStatusOk);
         w.engine.view(w.t2, &v);
         EXPECT_EQ(v.source_limit, 9);
         // The saved records of the folder's tasks carry the new upload limit too.
         for (const Job& j : saved_jobs(w))
           if (j.content_path.starts_with("/m/a/")) {
             EXPECT_EQ(j.upload_limit, 7);
           }
       }},
      {"1031 a fetching task from a hash, recorded",
       [&](World& w) {
         const TaskHash h = test::hash_text("linked");
         EXPECT_EQ(w.status(CreateFromLinkRequest{h, "/dl/film.avi"}), kStatusOk);
         // A handle of 0 would mean no task has this hash.
         const TaskHandle t = w.engine.find_by_hash(h);
         ASSERT_NE(t, 0u);
         ControlTaskView v;
         w.engine.view(t, &v);
         EXPECT_EQ(v.kind, 1);
         EXPECT_EQ(v.full_path(), "/dl/film.avi");
         auto jobs = saved_jobs(w);
         ASSERT_EQ(jobs.size(), 1u);
         EXPECT_EQ(jobs[0].kind, 1);
         EXPECT_EQ(jobs[0].hash, h);
         // The same hash again is the same task, not a second record.
         EXPECT_EQ(w.status(CreateFromLinkRequest{h, "/dl/film.avi"}), kStatusOk);
         EXPECT_EQ(saved_jobs(w).size(), 1u);
       }},
      {"1032 from a torrent file",
       [&](World& w) {
         const std::string t = w.dir + "clip.torrent";
         // A minimal torrent: an info dictionary holding only a length.
         std::ofstream(t) << "d4:infod6:lengthi1eee";
         auto reply = w.call(CreateFromTorrentRequest{t, "/dl"});
         auto c = decode_create_reply(reply);
         ASSERT_TRUE(c.ok());
         EXPECT_EQ(c.value.status, kStatusOk);
         ASSERT_NE(c.value.handle, 0u);
         ControlTaskView v;
         ASSERT_TRUE(w.engine.view(c.value.handle, &v));
         // With no name in the torrent, the task is named after the torrent file's stem, under the
         // destination /dl.
         EXPECT_EQ(v.full_path(), "/dl/clip");
         EXPECT_EQ(v.connection_limit, 255);
         // The torrent is copied into the data folder, and the record's second path points at that
         // copy.
         EXPECT_TRUE(fs::exists(w.ps.data_folder + "clip.torrent"));
         auto jobs = saved_jobs(w);
         ASSERT_EQ(jobs.size(), 1u);
         EXPECT_EQ(jobs[0].kind, 2);
         EXPECT_EQ(jobs[0].second_path, w.ps.data_folder + "clip.torrent");
         // A missing torrent fails, with handle 0 in the reply.
         auto missing = decode_create_reply(w.call(CreateFromTorrentRequest{w.dir + "none.torrent", "/dl"}));
         EXPECT_EQ(missing.value.status, kStatusFailed);
         EXPECT_EQ(missing.value.handle, 0u);
       }},
      {"1033 pause, activate, remove, unknown operation",
       [&](World& w) {
         w.populate();
         record_all(w);
         EXPECT_EQ(w.status(TaskControlRequest{w.t1, kOpPause}), kStatusOk);
         ControlTaskView v;
         w.engine.view(w.t1, &v);
         EXPECT_EQ(v.run_state, 2);
         EXPECT_EQ(job_of(w, "/m/a/one.rmvb")->run_state, 2);
         EXPECT_EQ(w.status(TaskControlRequest{w.t1, kOpActivate}), kStatusOk);
         w.engine.view(w.t1, &v);
         EXPECT_EQ(v.run_state, 1);
         // Operation 4 is neither pause, activate nor remove, and it answers kStatusRemoveFailed.
         EXPECT_EQ(w.status(TaskControlRequest{w.t1, 4}), kStatusRemoveFailed);
         // An unknown handle still answers success for pause.
         EXPECT_EQ(w.status(TaskControlRequest{999, kOpPause}), kStatusOk);
         EXPECT_EQ(w.status(TaskControlRequest{w.t5, kOpRemove}), kStatusOk);
         EXPECT_FALSE(w.engine.view(w.t5, &v));
         // Removal also drops the saved record.
         for (const Job& j : saved_jobs(w)) EXPECT_NE(j.content_path, "/m/ab/x.mp3");
       }},
      {"1027 withdraws the published tasks of a folder",
       [&](World& w) {
         w.populate();
         record_all(w);
         // Only tasks directly in /m/a/ go: t5 in /m/ab/ shares the prefix but stays, leaving t3,
         // t4 and t5.
         EXPECT_EQ(w.status(WithdrawRequest{"/m/a/"}), kStatusOk);
         EXPECT_EQ(w.engine.count_in_folder("/m/a/"), 0u);
         EXPECT_EQ(w.engine.size(), 3u);
         for (const Job& j : saved_jobs(w)) EXPECT_FALSE(j.content_path.starts_with("/m/a/"));
       }},
      {"empty and relative paths are refused: nothing published, withdrawn, fetched or stored",
       [&](World& w) {
         w.populate();
         record_all(w);
         const size_t jobs = saved_jobs(w).size();
         const std::string media = w.ps.media_folder();
         // Each refused request below must leave the tasks, the saved records and the media folder
         // as they were.
         EXPECT_EQ(w.status(WithdrawRequest{""}), kStatusFailed);
         EXPECT_EQ(w.status(WithdrawRequest{"m/a/"}), kStatusFailed);
         EXPECT_EQ(w.status(PublishRequest{"clip.rmvb", ""}), kStatusFailed);
         EXPECT_EQ(w.status(PublishRequest{"media/", "http://ad.localhost/"}), kStatusFailed);
         EXPECT_EQ(w.status(PublishFileRequest{"clip.rmvb", "/m/clip", "clip", ""}), kStatusFailed);
         EXPECT_EQ(w.status(PublishFileRequest{"/m/clip.rmvb", "clip", "clip", ""}), kStatusFailed);
         EXPECT_EQ(w.status(CreateFromLinkRequest{TaskHash{1}, "down/clip.rmvb"}), kStatusFailed);
         for (const auto& r : {CreateFromTorrentRequest{"x.torrent", "/m/d/"},
                               CreateFromTorrentRequest{w.dir + "x.torrent", "d/"}}) {
           auto reply = decode_create_reply(w.call(r));
           ASSERT_TRUE(reply.ok());
           EXPECT_EQ(reply.value.status, kStatusFailed) << r.torrent_path << " " << r.content_path;
         }
         EXPECT_EQ(w.status(SetMediaFolderRequest{44, "Media/"}), kStatusFailed);
         // Waiting for jobs first ensures no refused request left a job behind that would change
         // the counts later.
         w.dispatcher->wait_for_jobs();
         EXPECT_EQ(w.engine.size(), 5u);
         EXPECT_EQ(saved_jobs(w).size(), jobs);
         EXPECT_EQ(w.ps.media_folder(), media);
       }},
      {"1042 torrent stems that leave the data folder or name no file are refused",
       [&](World& w) {
         fs::create_directories(w.dir + "media");
         fs::create_directories(w.dir + "elsewhere");
         fs::create_directories(w.ps.data_folder + "sub");
         // The "out" link inside the data folder leads to a folder outside it.
         fs::create_directory_symlink(w.dir + "elsewhere", w.ps.data_folder + "out");
         const std::string file = w.dir + "media/c.mp4";
         std::ofstream(file) << std::string(40000, 'c');
         // Stems that escape through "..", escape through the link, or name the data folder
         // itself, "." or " " are all refused.
         for (const std::string& stem : {w.dir + "elsewhere/c", w.ps.data_folder + "../c",
                                         w.ps.data_folder + "sub/../../c", w.ps.data_folder + "out/c",
                                         w.ps.data_folder, w.ps.data_folder + ".", w.ps.data_folder + "..",
                                         w.ps.data_folder + " ", w.ps.data_folder + "sub/.."})
           EXPECT_EQ(w.status(PublishFileRequest{file, stem, "c.mp4", ""}), kStatusFailed) << stem;
         w.dispatcher->wait_for_jobs();
         EXPECT_EQ(w.engine.size(), 0u);
         EXPECT_TRUE(saved_jobs(w).empty());
         // Where the refused stems would have put their torrents: none of them was written.
         for (const std::string& written : {w.dir + "elsewhere/c.torrent", w.dir + "c.torrent",
                                            w.ps.data_folder + ".torrent", w.dir + "..torrent"})
           EXPECT_FALSE(fs::exists(written)) << written;
         // A folder inside the data folder is the data folder still.
         EXPECT_EQ(w.status(PublishFileRequest{file, w.ps.data_folder + "sub/c", "c.mp4", ""}), kStatusOk);
         w.dispatcher->wait_for_jobs();
         EXPECT_TRUE(fs::exists(w.ps.data_folder + "sub/c.torrent"));
       }},
      {"1040 index within, equal to and past the file count",
       [&](World& w) {
         w.populate();
         EXPECT_EQ(w.status(SelectStreamRequest{w.t1, 1}), kStatusOk);
         // t1 has two files, so index 1 is valid, and 2 equals the count and fails.
         EXPECT_EQ(w.engine.selected_stream, 1);
         EXPECT_EQ(w.status(SelectStreamRequest{w.t1, 2}), kStatusFailed);
         EXPECT_EQ(w.status(SelectStreamRequest{999, 0}), kStatusFailed);
       }},
      {"1044 by handle, by folder, failures",
       [&](World& w) {
         w.populate();
         EXPECT_EQ(w.status(SetAdvertRequest{w.t2, "", "http://ad.localhost/2"}), kStatusOk);
         ControlTaskView v;
         w.engine.view(w.t2, &v);
         EXPECT_EQ(v.advert, "http://ad.localhost/2");
         EXPECT_EQ(w.status(SetAdvertRequest{0, "/m/a/", "http://ad.localhost/3"}), kStatusOk);
         w.engine.view(w.t1, &v);
         EXPECT_EQ(v.advert, "http://ad.localhost/3");
         // An unknown handle answers success.
         EXPECT_EQ(w.status(SetAdvertRequest{999, "", "x"}), kStatusOk);
         // advert_result makes the engine fail the change. By handle, its value 2 is the status;
         // by folder, the reply is kStatusFailed.
         w.engine.advert_result = 2;
         EXPECT_EQ(w.status(SetAdvertRequest{w.t1, "", "x"}), 2);
         EXPECT_EQ(w.status(SetAdvertRequest{0, "/m/a/", "x"}), kStatusFailed);
       }},
      {"1045 media folder and attempt limit; empty folder refused",
       [&](World& w) {
         EXPECT_EQ(w.status(SetMediaFolderRequest{25, "/srv/media/"}), kStatusOk);
         EXPECT_EQ(w.ps.settings.connect_attempt_limit, 25);
         EXPECT_EQ(w.ps.media_folder(), "/srv/media/");
         EXPECT_EQ(w.status(SetMediaFolderRequest{3, ""}), kStatusFailed);
         // A refused request changes nothing, not even the attempt limit it carried.
         EXPECT_EQ(w.ps.settings.connect_attempt_limit, 25);
       }},
      {"1046 flags by handle and by folder, job records follow",
       [&](World& w) {
         w.populate();
         record_all(w);
         EXPECT_EQ(w.status(SetFlagsRequest{kFlagKeycode, kFlagKeycode, w.t1, ""}), kStatusOk);
         EXPECT_EQ(w.status(SetFlagsRequest{kFlagNoSave, kFlagNoSave, 0, "/m/a/"}), kStatusOk);
         ControlTaskView v;
         w.engine.view(w.t1, &v);
         // Keycode, then NoSave from the folder row: t1 holds both bits, 3, and t2 holds NoSave
         // only, 2.
         EXPECT_EQ(v.flags, 3);
         w.engine.view(w.t2, &v);
         EXPECT_EQ(v.flags, 2);
         for (const Job& j : saved_jobs(w))
           if (j.content_path == "/m/a/one.rmvb") {
             EXPECT_EQ(j.flags, 3);
           }
         // Only the masked bit changes.
         EXPECT_EQ(w.status(SetFlagsRequest{kFlagKeycode, 0, w.t1, ""}), kStatusOk);
         w.engine.view(w.t1, &v);
         EXPECT_EQ(v.flags, 2);
       }},
      {"1026 one file with its advert, then a folder",
       [&](World& w) {
         fs::create_directories(w.dir + "media/sub");
         std::ofstream(w.dir + "media/a.mp3") << "aaaa";
         std::ofstream(w.dir + "media/sub/b.mp3") << "bb";
         // The advert is stored verbatim, including the '|'.
         EXPECT_EQ(w.status(PublishRequest{w.dir + "media/a.mp3", "http://ad.localhost/x|y"}), kStatusOk);
         w.dispatcher->wait_for_jobs();
         ASSERT_EQ(w.engine.count_in_folder(w.dir + "media/"), 1u);
         auto l = decode_task_list(w.call(ListTasksRequest{w.dir + "media/"})).value;
         EXPECT_EQ(l.at(0).advert, "http://ad.localhost/x|y");
         EXPECT_EQ(saved_jobs(w).size(), 1u);
         // A folder: every file found, each a task of its own folder, each with the advert.
         EXPECT_EQ(w.status(PublishRequest{w.dir + "media/sub/", "http://ad.localhost/z"}), kStatusOk);
         w.dispatcher->wait_for_jobs();
         auto sub = decode_task_list(w.call(ListTasksRequest{w.dir + "media/sub/"})).value;
         ASSERT_EQ(sub.size(), 1u);
         EXPECT_EQ(sub[0].advert, "http://ad.localhost/z");
         auto jobs = saved_jobs(w);
         ASSERT_EQ(jobs.size(), 2u);
         EXPECT_EQ(jobs[1].kind, 3);
         // A folder that cannot be read whole publishes none of it (the line says why).
         fs::create_directories(w.dir + "media/part/");
         std::ofstream(w.dir + "media/part/a.mp3") << "a";
         // The tree is removed again after the job, so the temporary folder can be deleted.
         ASSERT_TRUE(test::make_too_deep_tree(w.dir + "media/part/"));
         EXPECT_EQ(w.status(PublishRequest{w.dir + "media/part/", ""}), kStatusOk);
         w.dispatcher->wait_for_jobs();
         test::remove_too_deep_tree(w.dir + "media/part/");
         // Neither a.mp3 nor anything else from the unreadable folder was published, and there is
         // no new record.
         EXPECT_EQ(w.engine.count_in_folder(w.dir + "media/part/"), 0u);
         EXPECT_EQ(saved_jobs(w).size(), 2u);
         // A path that is neither a file nor a folder still answers 0 and publishes nothing.
         EXPECT_EQ(w.status(PublishRequest{w.dir + "nothing", ""}), kStatusOk);
         w.dispatcher->wait_for_jobs();
         EXPECT_EQ(w.engine.size(), 2u);
       }},
      {"1042 writes the torrent at its stem and publishes the file",
       [&](World& w) {
         fs::create_directories(w.dir + "media");
         std::ofstream(w.dir + "media/c.mp4") << std::string(40000, 'c');
         // The torrent is written at the stem plus ".torrent": the data folder plus c.mp4.torrent.
         PublishFileRequest r{w.dir + "media/c.mp4", w.ps.data_folder + "c.mp4", "c.mp4", "http://ad.localhost/c"};
         EXPECT_EQ(w.status(r), kStatusOk);
         w.dispatcher->wait_for_jobs();
         EXPECT_TRUE(fs::exists(w.ps.data_folder + "c.mp4.torrent"));
         auto l = decode_task_list(w.call(ListByPathRequest{w.dir + "media/c.mp4"})).value;
         ASSERT_EQ(l.size(), 1u);
         EXPECT_EQ(l[0].advert, "http://ad.localhost/c");
         EXPECT_EQ(saved_jobs(w).size(), 1u);
         // Again: the torrent is reused and the file keeps its one task and one record.
         const auto written = fs::last_write_time(w.ps.data_folder + "c.mp4.torrent");
         EXPECT_EQ(w.status(r), kStatusOk);
         w.dispatcher->wait_for_jobs();
         // An unchanged write time shows the existing torrent was reused, not rewritten.
         EXPECT_EQ(fs::last_write_time(w.ps.data_folder + "c.mp4.torrent"), written);
         EXPECT_EQ(w.engine.size(), 1u);
         EXPECT_EQ(saved_jobs(w).size(), 1u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    World w;
    row.run(w);
  }
}

// Holds the global lock on another thread, as a job thread would.
class LockHolder {
 public:
  // The thread holds the lock until release(). The constructor waits for held_, so callers start
  // only once the lock is surely taken.
  explicit LockHolder(CriticalSection& cs) : cs_(cs) {
    t_ = std::thread([this] {
      cs_.enter();
      held_.set();
      release_.wait();
      cs_.leave();
    });
    held_.wait();
  }
  ~LockHolder() { release(); }
  void release() {
    // Makes release() safe to call twice: the destructor calls it again after an explicit release.
    if (!t_.joinable()) return;
    release_.set();
    t_.join();
  }

 private:
  CriticalSection& cs_;
  Event held_, release_;
  std::thread t_;
};

// With publish roots, files and folders outside them are neither published nor fetched into:
// status 1, nothing stored; inside them everything works as before.
TEST(ControlProtocol, PublishRootsLimitPublishingAndFetching) {
  // The only root is media/show, under the program folder.
  World w("media/show");
  fs::create_directories(w.dir + "media/show/sub");
  fs::create_directories(w.dir + "media/show2");
  fs::create_directories(w.dir + "secret");
  std::ofstream(w.dir + "media/show/a.mp3") << "aaaa";
  std::ofstream(w.dir + "media/show/sub/b.mp3") << "bb";
  std::ofstream(w.dir + "media/show2/c.mp3") << "cc";
  std::ofstream(w.dir + "secret/passwd") << "root:x:0:0";
  // A .mp3 name inside the root that links to a file outside it.
  fs::create_symlink(w.dir + "secret/passwd", w.dir + "media/show/sub/passwd.mp3");
  const std::string show = w.dir + "media/show/";

  EXPECT_EQ(w.status(PublishRequest{w.dir + "secret/passwd", ""}), kStatusFailed);
  // media/show2 shares the root's leading text but is outside it, so roots are compared as
  // folders, not as string prefixes.
  EXPECT_EQ(w.status(PublishRequest{w.dir + "media/show2/", ""}), kStatusFailed);
  EXPECT_EQ(w.status(PublishRequest{show + "../show2/c.mp3", ""}), kStatusFailed);
  EXPECT_EQ(w.status(PublishRequest{show + "sub/passwd.mp3", ""}), kStatusFailed);
  EXPECT_EQ(w.status(PublishFileRequest{w.dir + "secret/passwd", w.ps.data_folder + "passwd", "passwd", ""}),
            kStatusFailed);
  EXPECT_EQ(w.status(CreateFromLinkRequest{TaskHash{1}, w.dir + "secret/new.rmvb"}), kStatusFailed);
  auto refused = decode_create_reply(w.call(CreateFromTorrentRequest{w.dir + "x.torrent", w.dir + "secret/x/"}));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value.status, kStatusFailed);
  w.dispatcher->wait_for_jobs();
  EXPECT_EQ(w.engine.size(), 0u);
  EXPECT_TRUE(w.cfg.jobs().empty());
  // The refused PublishFile wrote no torrent either.
  EXPECT_FALSE(fs::exists(w.ps.data_folder + "passwd.torrent"));

  // Inside: a file, then the folder, whose link out of the root is left out.
  EXPECT_EQ(w.status(PublishRequest{show + "a.mp3", ""}), kStatusOk);
  EXPECT_EQ(w.status(PublishRequest{show + "sub/", ""}), kStatusOk);
  w.dispatcher->wait_for_jobs();
  // a.mp3 in the root, and b.mp3 in sub; passwd.mp3 in sub is skipped, leaving two tasks.
  EXPECT_EQ(w.engine.count_in_folder(show), 1u);
  EXPECT_EQ(w.engine.count_in_folder(show + "sub/"), 1u);
  EXPECT_EQ(w.engine.size(), 2u);
  EXPECT_EQ(w.status(CreateFromLinkRequest{TaskHash{1}, show + "new.rmvb"}), kStatusOk);
}

TEST(ControlProtocol, BusyGlobalLock) {
  World w;
  w.populate();
  {
    // Saved once before the lock is taken, so the file's write time can show later that nothing
    // was written while busy.
    Lock l(w.ps.global_lock);
    w.engine.walk([&](const ControlTaskView& v) {
      TaskDescription d;
      w.engine.describe(v.handle, &d);
      w.cfg.record_task(d);
      return true;
    });
    w.cfg.save();
  }
  const auto before = fs::last_write_time(w.dir + "Wexa.cfg");
  // From here the global lock is held on another thread until busy.release().
  LockHolder busy(w.ps.global_lock);

  // Nothing changes, and the manager hears "busy".
  EXPECT_EQ(w.status(SetTaskLimitsRequest{w.t1, 1, 2, 3, ""}), kStatusFailed);
  EXPECT_EQ(w.status(TaskControlRequest{w.t1, kOpPause}), kStatusFailed);
  EXPECT_EQ(w.status(TaskControlRequest{w.t1, kOpRemove}), kStatusFailed);
  EXPECT_EQ(w.status(SetMediaFolderRequest{44, "/new/"}), kStatusFailed);
  EXPECT_EQ(w.status(WithdrawRequest{"/m/a/"}), kStatusFailed);
  ControlTaskView v;
  ASSERT_TRUE(w.engine.view(w.t1, &v));
  // t1 was never paused: run state 0, as populate left it.
  EXPECT_EQ(v.run_state, 0);
  EXPECT_NE(w.ps.settings.connect_attempt_limit, 44);
  EXPECT_EQ(w.engine.count_in_folder("/m/a/"), 2u);

  // Stored at once, saved later.
  EXPECT_EQ(w.status(SetDefaultsRequest{9, 9, 9, 8000, 9, "later"}), kStatusOk);
  EXPECT_EQ(w.status(SetFlagsRequest{kFlagNoSave, kFlagNoSave, w.t1, ""}), kStatusOk);
  EXPECT_EQ(w.ps.settings.password(), "later");
  w.engine.view(w.t1, &v);
  EXPECT_EQ(v.flags, kFlagNoSave);
  EXPECT_TRUE(w.cfg.save_pending());
  EXPECT_FALSE(w.cfg.save_deferred());  // the housekeeping thread's try while still busy
  EXPECT_EQ(fs::last_write_time(w.dir + "Wexa.cfg"), before);

  // With the lock free, the deferred save goes through and clears the pending mark.
  busy.release();
  EXPECT_TRUE(w.cfg.save_deferred());
  EXPECT_FALSE(w.cfg.save_pending());
  ProcessState fresh;
  fresh.program_folder = w.dir;
  Config c(fresh);
  c.load();
  // The fresh load sees both the deferred settings and t1's flags.
  EXPECT_EQ(fresh.settings.password(), "later");
  EXPECT_EQ(fresh.settings.http_port, 8000);
  bool seen = false;
  for (const Job& j : c.jobs()) {
    if (j.content_path != "/m/a/one.rmvb") continue;
    seen = true;
    EXPECT_EQ(j.flags, kFlagNoSave);
  }
  EXPECT_TRUE(seen);
}

TEST(ControlProtocol, UnknownCodesAnd1047CloseTheConnection) {
  World w;
  // An 8-byte header: big-endian total length 8, then the command code, with no body.
  auto header_only = [](uint32_t code) {
    std::vector<uint8_t> b(8);
    store_be32(b.data(), 8);
    store_be32(b.data() + 4, code);
    return b;
  };
  const std::vector<std::vector<uint8_t>> closing = {
      header_only(1024), header_only(1049), header_only(cmd::kUnhandled), header_only(0xFFFFFFFF),
      {1, 2, 3},  // shorter than a header
  };
  for (const auto& req : closing) {
    ExchangeError e;
    w.raw(req, &e);
    EXPECT_EQ(e, ExchangeError::kClosed) << req.size();
    // Each closing request ends the connection, so a new one is opened for the next request.
    ASSERT_EQ(w.conn.connect(w.server->port(), kPatient), ExchangeError::kOk);
  }
  // A request cut short of its fixed fields is answered as a failure; the connection stays.
  ExchangeError e;
  // A known code with no body: a failure reply, while the connection stays open, as the ServerInfo
  // call after it shows.
  auto reply = w.raw(header_only(cmd::kTaskControl), &e);
  ASSERT_EQ(e, ExchangeError::kOk);
  EXPECT_EQ(decode_status_reply(reply, cmd::kTaskControl).value.status, kStatusFailed);
  EXPECT_EQ(w.call(ServerInfoRequest{}).size(), kServerInfoSize);
}

// Requests pass through the loop one read at a time: several clients, each served in turn.
TEST(ControlProtocol, SixtyFifthClient) {
  World w;
  // The listener and 63 clients fill the 64 sockets (the fixture's own connection is one).
  std::vector<ControlConnection> clients(64);
  std::vector<uint8_t> reply;
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_EQ(clients[i].connect(w.server->port(), kPatient), ExchangeError::kOk) << i;
    ASSERT_EQ(clients[i].call(ServerInfoRequest{}, &reply, kPatient), ExchangeError::kOk) << i;
  }
  // The fixture's connection and clients 0..61 fill the 63 client sockets. The 64th client
  // (62) closed the most recent one (61) to make room, and the 65th (63) closed 62.
  EXPECT_EQ(w.call(ServerInfoRequest{}).size(), kServerInfoSize);
  for (size_t i = 0; i < clients.size(); ++i) {
    const ExchangeError e = clients[i].call(ServerInfoRequest{}, &reply, kPatient);
    // Only clients 61 and 62 lost their connections; every other client, and the fixture's, still
    // gets replies.
    if (i == 61 || i == 62)
      EXPECT_NE(e, ExchangeError::kOk) << i;
    else
      EXPECT_EQ(e, ExchangeError::kOk) << i;
  }
}

// Out of descriptors the listener rests instead of spinning on failed accepts (which also
// starved the clients it serves), and takes the waiting client once descriptors are free.
TEST(ControlProtocol, OutOfDescriptorsTheListenerRestsAndRecovers) {
  // The test cannot run while the sanitizer needs spare descriptors for its own checks.
  if (test::kSanitizerNeedsDescriptors)
    GTEST_SKIP() << "the sanitizer's own checks need free descriptors";
  World w;
  // The fixture's connection is accepted before the shortage starts: a reply proves it (its
  // connect alone may still wait in the kernel's queue on a busy machine).
  ASSERT_EQ(w.call(ServerInfoRequest{}).size(), kServerInfoSize);
  ControlConnection late;
  {
    test::DescriptorShortage shortage;
    ASSERT_TRUE(shortage.ok());
    shortage.give_one();  // for the client's own socket
    const uint32_t start = tick_count();
    // The kernel completes the connect even though the listener cannot yet accept it.
    ASSERT_EQ(late.connect(w.server->port(), kPatient), ExchangeError::kOk);  // queued by the kernel
    const auto short_of = [&] { return w.server->shortages() >= 1; };
    ASSERT_TRUE(test::wait_for(short_of));
    sleep_ms(1500);  // long enough for a spinning listener to fail thousands of times
    // Resting 50 ms doubling to 1 s: fewer than one try per 100 ms, however long this took.
    EXPECT_LT(w.server->shortages(), 10u + (tick_count() - start) / 100);
    // A client connected before the shortage is served all along.
    EXPECT_EQ(w.call(ServerInfoRequest{}).size(), kServerInfoSize);
  }
  std::vector<uint8_t> reply;
  // Once the shortage ends, the waiting client is accepted and served.
  ASSERT_EQ(late.call(ServerInfoRequest{}, &reply, kPatient), ExchangeError::kOk);
  EXPECT_EQ(reply.size(), kServerInfoSize);
}

TEST(ControlProtocol, ListingsStopBeforeTheirBuffer) {
  World w;
  // About 190 bytes an entry: 7,000 entries would pass 1,024,000 bytes.
  const std::string name(100, 'n');
  // Each entry holds a 100-character name plus a number, so 7,000 entries cannot fit the listing
  // buffer.
  for (int i = 0; i < 7000; ++i) w.engine.add("/big/", name + std::to_string(i) + ".rm", 3);
  auto reply = w.call(ListTasksRequest{"/big/"});
  EXPECT_LE(reply.size(), kTaskListBuffer);
  auto l = decode_task_list(reply);
  ASSERT_TRUE(l.ok());
  EXPECT_GT(l.value.size(), 5000u);
  EXPECT_LT(l.value.size(), 7000u);
  // The listing stops only when the next entry would not fit: one more fixed part, name and digits
  // would pass the buffer.
  EXPECT_GT(reply.size() + kTaskEntryFixedSize + name.size() + 10, kTaskListBuffer);
  // The same over the 1,024,000-byte report buffer of a selector.
  auto rep = w.call(report(kReportByPath, 0, 0, ""));
  EXPECT_LE(rep.size(), kReportBufferFiltered);
  ASSERT_TRUE(decode_report(rep).ok());
  // Selector 0 has 2,560,000 bytes: everything fits.
  EXPECT_EQ(decode_report(w.call(report(0, 0, 0, ""))).value.size(), 7000u);
}

TEST(ControlProtocol, LoopEndsSoonAfterTheRunningFlagDrops) {
  World w;
  const auto t0 = std::chrono::steady_clock::now();
  w.running = false;
  w.loop.join();
  // An empty thread replaces the joined one, so the World destructor can join it again.
  w.loop = std::thread([] {});
  // The loop polls the flag every 100 ms. The bound is far above any delay a loaded machine
  // adds: passing it means the loop waited on something else (a client, a long wait).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  std::vector<uint8_t> reply;
  // The loop has ended: the open connection gets no reply, and a new connect is refused.
  EXPECT_NE(w.conn.call(ServerInfoRequest{}, &reply, 1000), ExchangeError::kOk);
  ControlConnection late;
  EXPECT_EQ(late.connect(w.server->port(), 500), ExchangeError::kConnectFailed);
}

}  // namespace
}  // namespace wexa
