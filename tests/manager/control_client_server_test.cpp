// ControlClient against a real WexaServer on loopback: what each command changes on the
// server, seen through the client's own queries, and a server that goes away and comes back.
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/process_state.h"
#include "manager/client/control_client.h"
#include "platform/sync.h"
#include "server/config.h"
#include "tests/manager/manager_fixture.h"

namespace wexa::manager::test {
namespace {

// A program folder whose configuration names private HTTP port, and a media folder.
struct ServerHome {
  // The constructor writes this folder's configuration before the fixture's ServerProcess is
  // built, because `home` is declared before `server` and members are built in declaration order.
  TempDir dir{"server"};
  std::string media;
  // A port found free when the fixture is built; the constructor stores it as the server's HTTP
  // port.
  uint16_t http_port = free_port();
  ServerHome() {
    media = dir.path() + "Media/";
    std::filesystem::create_directories(dir.path() + "Data");
    std::filesystem::create_directories(dir.path() + "FlexLog");
    ProcessState ps;
    ps.program_folder = dir.path();
    Config c(ps);
    // Loads whatever configuration the new folder yields and changes only the HTTP port before
    // saving it back.
    c.load();
    ps.settings.http_port = http_port;
    // `save()` runs with `ps.global_lock` held, and `g` keeps it held until the constructor
    // returns.
    Lock g(ps.global_lock);
    c.save();
  }
  // Writes `size` filler bytes into the media folder; later list and search replies report exactly
  // this size, e.g. 200'000 for clip.rmvb.
  void media_file(const std::string& name, size_t size) {
    write_text(media + name, std::string(size, 'm'));
  }
};

struct Listed {
  // Stays -1 until a list call stores its own result code here.
  int result = -1;
  std::vector<control::TaskListEntry> tasks;
};

// Commands that only try the server's global lock answer 1 while a publish job holds it.
template <class Call>
int unless_busy(ControlClient& cl, Call call) {
  // Retries every 50 ms, for at most 20 s of `tick_count` time, and only while the answer is
  // `kStatusFailed` and the connection holds; any other code, or a closed socket, returns at once.
  // The unsigned subtraction keeps the elapsed time right across a counter wrap.
  const uint32_t start = tick_count();
  int r = call();
  while (r == control::kStatusFailed && cl.connected() && tick_count() - start < 20000) {
    sleep_ms(50);
    r = call();
  }
  return r;
}

Listed list(ControlClient& cl, const std::string& folder) {
  std::vector<uint8_t> buf(ReplyBuffer::kSize);
  ListExtent ext;
  Listed out;
  // An empty folder asks for the active task list instead of one folder's tasks.
  out.result = folder.empty() ? cl.list_active(buf, &ext) : cl.list_folder(folder, buf, &ext);
  // Only `ext.stored` bytes are decoded. A decode error fails the test through EXPECT_EQ, but
  // whatever records were decoded are still returned.
  auto records = control::decode_task_records(std::span(buf).first(ext.stored));
  EXPECT_EQ(records.error, control::WireError::kOk);
  out.tasks = std::move(records.records);
  return out;
}

class ClientAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client is built only after the server starts, because its port comes from
    // `server.control_port()`.
    ASSERT_TRUE(server.start());
    ControlClient::Options o;
    o.port = server.control_port();
    o.debug = [](std::string_view) {};
    client = std::make_unique<ControlClient>(o);
    // The server may not be listening yet, so connect is retried for up to 30 s; on failure the
    // server's output is printed.
    ASSERT_TRUE(wait_for([&] { return client->connect() == kOk; }, 30000)) << server.output();
  }

  ServerHome home;
  ServerProcess server{WEXA_SERVER_BIN, home.dir.path()};
  std::unique_ptr<ControlClient> client;
};

TEST_F(ClientAgainstServer, EveryCommandChangesTheServer) {
  ControlClient& cl = *client;
  home.media_file("clip.rmvb", 200'000);
  home.media_file("song.mp3", 100'000);

  // 1029, seen in 1037.
  const uint16_t http = free_port();
  // 400 KB/s goes out as 100 units of 4 KB/s, which is why the server reports 100 below. The
  // password has 19 characters, the longest the client accepts.
  ASSERT_EQ(cl.set_default_upload({400, 30, 12, http, 64, "pass19charactersxyz"}), kOk);
  ServerInfo info;
  ASSERT_EQ(cl.server_info(&info), kOk);
  EXPECT_EQ(info.default_upload, 100);
  EXPECT_EQ(info.default_connections, 30);
  EXPECT_EQ(info.default_sources, 12);
  EXPECT_EQ(info.http_port, http);
  EXPECT_EQ(info.http_send_limit, 64);
  EXPECT_EQ(info.password, "pass19charactersxyz");

  // 1026 publishes the folder (a job thread does it after the reply); 1025 and 1034 see it.
  ASSERT_EQ(cl.publish(home.media, "http://ad.localhost/"), kOk);
  // `publish` answers before the job thread has indexed the folder, so the count is polled until
  // both media files are in.
  uint32_t count = 0;
  ASSERT_TRUE(wait_for([&] { return cl.count_published(home.media, &count) == kOk && count == 2; }, 30000))
      << server.output();
  Listed l = list(cl, home.media);
  ASSERT_EQ(l.result, kOk);
  ASSERT_EQ(l.tasks.size(), 2u);
  // `clip` points into `l.tasks`, which is not changed again, so `clip->hash` can still be read
  // for the search check further down.
  const control::TaskListEntry* clip = nullptr;
  for (const auto& t : l.tasks) {
    if (t.name == "clip.rmvb") clip = &t;
  }
  ASSERT_NE(clip, nullptr);
  const TaskHandle id = clip->handle;
  EXPECT_EQ(clip->total_size, 200'000u);
  EXPECT_EQ(clip->kind, 3);
  EXPECT_EQ(clip->advert, "http://ad.localhost/");
  EXPECT_NE(clip->published, 0);

  // Lists the folder afresh on every call and returns the entry with `id`, or a default entry if
  // it is gone, so each check sees the server's current state.
  auto one = [&] {
    for (const auto& t : list(cl, home.media).tasks) {
      if (t.handle == id) return t;
    }
    return control::TaskListEntry{};
  };

  // 1030 by id and by path.
  ASSERT_EQ(unless_busy(cl, [&] { return cl.set_task_upload({id, ""}, {1024, 7, 9}); }), kOk);
  // 1024 KB/s is 256 units, which wraps to 0 in the one-byte field; the 8 KB/s set below gives 2.
  EXPECT_EQ(one().upload_limit, 0);
  EXPECT_EQ(one().connection_limit, 7);
  EXPECT_EQ(one().source_limit, 9);
  // With id 0 the path picks the tasks, so every task in the media folder takes the new limits.
  ASSERT_EQ(unless_busy(cl, [&] { return cl.set_task_upload({0, home.media}, {8, 3, 4}); }), kOk);
  for (const auto& t : list(cl, home.media).tasks) {
    EXPECT_EQ(t.upload_limit, 2);
    EXPECT_EQ(t.connection_limit, 3);
  }

  // 1046 by id: anti-leech, then anti-download, then anti-leech off.
  ASSERT_EQ(cl.set_switch({id, ""}, control::kFlagKeycode, true), kOk);
  // Each call changes one flag bit and leaves the other alone: Keycode, then Keycode|NoSave, then
  // NoSave.
  EXPECT_EQ(one().flags, control::kFlagKeycode);
  ASSERT_EQ(cl.set_switch({id, ""}, control::kFlagNoSave, true), kOk);
  EXPECT_EQ(one().flags, control::kFlagKeycode | control::kFlagNoSave);
  ASSERT_EQ(cl.set_switch({id, ""}, control::kFlagKeycode, false), kOk);
  EXPECT_EQ(one().flags, control::kFlagNoSave);

  // 1044 by id.
  ASSERT_EQ(cl.set_advert({id, ""}, "http://other.localhost/"), kOk);
  EXPECT_EQ(one().advert, "http://other.localhost/");

  // 1033 pause and activate.
  ASSERT_EQ(unless_busy(cl, [&] { return cl.set_task_state(id, control::kOpPause); }), kOk);
  EXPECT_EQ(one().run_state, 2);
  ASSERT_EQ(unless_busy(cl, [&] { return cl.set_task_state(id, control::kOpActivate); }), kOk);
  EXPECT_EQ(one().run_state, 1);

  // 1036 by folder, by keyword, all.
  std::vector<uint8_t> buf(2'560'000);
  // The buffer is far larger than two records; `ext.stored` bounds what is decoded.
  ListExtent ext;
  // A folder with an empty keyword searches that folder, and a keyword with an empty folder
  // matches by name. Giving both is refused before sending.
  ASSERT_EQ(cl.search({home.media, "", 0, 0}, buf, &ext), kOk);
  auto report = control::decode_report_records(std::span(buf).first(ext.stored));
  EXPECT_EQ(report.error, control::WireError::kOk);
  EXPECT_EQ(report.records.size(), 2u);
  ASSERT_EQ(cl.search({"", "clip", 0, 0}, buf, &ext), kOk);
  report = control::decode_report_records(std::span(buf).first(ext.stored));
  ASSERT_EQ(report.records.size(), 1u);
  EXPECT_EQ(report.records[0].path, home.media + "clip.rmvb");
  EXPECT_EQ(report.records[0].size, 200'000u);
  // The search record carries the same hash as the list entry, which ties the two replies to the
  // same task.
  EXPECT_EQ(report.records[0].task_hash, clip->hash);

  // 1035 by id and by hash: no peers, an empty list.
  ASSERT_EQ(cl.list_peers(id, "", buf, &ext), kOk);
  // With no peers, the reply has no data after its header.
  EXPECT_EQ(ext.data_length, 0u);
  // The second form passes id 0 and the task's hash written as upper-case hex.
  ASSERT_EQ(cl.list_peers(0, hex_upper(clip->hash.data(), clip->hash.size()), buf, &ext), kOk);

  // 1028 with a rules file.
  write_text(home.dir.path() + "iprule.rule", "ifstart=0\r\niprule=1\r\nexcept:\r\nbegin\r\nend\r\naccept:\r\nbegin\r\nend\r\n");
  // The file is switched off with both lists empty, in the format `IpRuleList::save` writes; the
  // reload only has to succeed.
  EXPECT_EQ(cl.reload_ip_rules(), kOk);

  // 1031 creates a fetching task (listed without a path); 1033 removes it.
  const std::string hash(40, 'A');
  // Any 40 hex digits pass the client's hash check; the task only needs to be created, not to find
  // sources.
  const std::string down = home.dir.path() + "Down/";
  std::filesystem::create_directories(down);
  ASSERT_EQ(unless_busy(cl, [&] { return cl.create_from_link_connecting(hash, down + "fetched.rmvb"); }), kOk) << server.output();
  Listed active = list(cl, "");
  ASSERT_EQ(active.result, kOk);
  const control::TaskListEntry* fetched = nullptr;
  for (const auto& t : active.tasks) {
    if (t.name == "fetched.rmvb") fetched = &t;
  }
  // `fetched` points into `active.tasks`, which stays unchanged, so its handle is still readable
  // for the remove.
  ASSERT_NE(fetched, nullptr);
  EXPECT_EQ(fetched->kind, 1);
  // After the remove, no active task may carry that name.
  ASSERT_EQ(unless_busy(cl, [&] { return cl.set_task_state(fetched->handle, control::kOpRemove); }), kOk);
  for (const auto& t : list(cl, "").tasks) EXPECT_NE(t.name, "fetched.rmvb");

  // 1032 with a torrent that does not exist: the server's own failure byte.
  EXPECT_EQ(cl.create_from_torrent_connecting(home.dir.path() + "none.torrent", down), control::kStatusFailed);

  // 1027 withdraws the folder.
  ASSERT_EQ(unless_busy(cl, [&] { return cl.unpublish(home.media); }), kOk);
  // The withdrawal above goes through `unless_busy` like the other lock-taking commands;
  // afterwards the folder counts 0 files.
  ASSERT_EQ(cl.count_published(home.media, &count), kOk);
  EXPECT_EQ(count, 0u);
}

TEST_F(ClientAgainstServer, ServerGoneGivesClosedAndTheWrapperReopensOnceItIsBack) {
  ControlClient& cl = *client;
  ServerInfo info;
  ASSERT_EQ(cl.server_info(&info), kOk);
  // The first call after the stop finds the socket closed and marks the client disconnected.
  server.stop();
  EXPECT_EQ(cl.server_info(&info), kClosed);
  EXPECT_FALSE(cl.connected());
  // With nothing listening, the wrapper's own reconnect fails as well, so it also gives `kClosed`.
  EXPECT_EQ(cl.server_info_retry(&info), kClosed);
  ASSERT_TRUE(server.start());
  // The restarted server may need time before it listens, so the wrapper, which reconnects on its
  // own, is polled.
  ASSERT_TRUE(wait_for([&] { return cl.server_info_retry(&info) == kOk; }, 30000)) << server.output();
  EXPECT_TRUE(cl.connected());
  // A different command over the reopened connection shows the new socket carries further requests
  // too.
  EXPECT_EQ(cl.publish_retry(home.media), kOk);
}

}  // namespace
}  // namespace wexa::manager::test
