// The main window's directory operations against a scripted control server: which requests
// go out, what happens to the records and to the share list file.
#include <gtest/gtest.h>

#include "manager/core/directories.h"
#include "manager/core/file_pages.h"
#include "protocol/requests.h"
#include "tests/manager/manager_fixture.h"

namespace wexa::manager::test {
namespace {

// Each request gets a status reply echoing its code with the current value of status, which is
// atomic so a test can change the reply while the server's handler reads it.
struct Directories : ::testing::Test {
  std::atomic<uint8_t> status{control::kStatusOk};
  ScriptedServer server{[this](SocketHandle s, const std::vector<uint8_t>& req) {
    control::Header h;
    control::read_header(req, &h);
    return send_all(s, control::encode_status_reply(h.code, status));
  }};
  TempDir dir{"dirs"};
  // Path of the share list file inside the temporary folder, rewritten by the directory operations
  // and read back with load_share_list.
  std::string share = dir.path() + kShareListFile;
  // Built after server because members are initialised in declaration order, so server.port() is
  // already valid; the debug sink drops all output.
  ControlClient client{[this] {
    ControlClient::Options o;
    o.port = server.port();
    o.debug = [](std::string_view) {};
    return o;
  }()};
  std::vector<DirectoryRecord> records;

  // Decodes every raw request the server has recorded, in arrival order, so tests can compare
  // against typed Request values.
  std::vector<control::Request> sent() {
    std::vector<control::Request> out;
    for (const auto& r : server.requests()) out.push_back(control::decode_request(r).request);
    return out;
  }
};

TEST_F(Directories, PublishAddsReplacesRefusesAndKeepsTheFileInStep) {
  // Not connected yet: the publish reconnects.
  DirectoryPublish p = publish_directory(client, &records, share, "/srv/media/movies/", "http://ad/", true);
  EXPECT_EQ(p.result, kOk);
  EXPECT_TRUE(p.added);
  EXPECT_EQ(sent().back(), control::Request(control::PublishRequest{"/srv/media/movies/", "http://ad/"}));
  // The record name is the last path component without its slash ("/srv/media/movies/" gives
  // "movies"), and state 0 marks it published.
  EXPECT_EQ(load_share_list(share), (std::vector<DirectoryRecord>{{"movies", "/srv/media/movies/", 0}}));

  // Inside a published folder: refused, nothing sent.
  const size_t before = server.requests().size();
  // A path below an already published folder is refused before anything is sent, so the request
  // count stays at before.
  p = publish_directory(client, &records, share, "/srv/media/movies/new/", "", true);
  EXPECT_EQ(p.result, kPublishRefused);
  EXPECT_EQ(server.requests().size(), before);

  // Folder only: nothing sent, a record in state 1.
  p = publish_directory(client, &records, share, "/srv/other/", "", false);
  EXPECT_EQ(p.result, kOk);
  EXPECT_TRUE(p.added);
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_EQ(records.back().state, 1);

  // A parent folder replaces the record it covers, in its place.
  p = publish_directory(client, &records, share, "/srv/media/", "", true);
  EXPECT_FALSE(p.added);
  EXPECT_EQ(p.index, 0u);
  const std::vector<DirectoryRecord> now = {{"media", "/srv/media/", 0}, {"other", "/srv/other/", 1}};
  EXPECT_EQ(records, now);
  EXPECT_EQ(load_share_list(share), now);

  // A failed publish adds no record.
  status = control::kStatusFailed;
  // The server's failure status comes back as the result, and both records and file stay as they
  // were.
  p = publish_directory(client, &records, share, "/srv/third/", "", true);
  EXPECT_EQ(p.result, control::kStatusFailed);
  EXPECT_FALSE(p.added);
  EXPECT_EQ(load_share_list(share), now);
}

TEST_F(Directories, RepublishUnpublishDelete) {
  records = {{"a", "/a/", 1}, {"b", "/b/", 0}};
  save_share_list(share, records);

  // Republishing record "a" sends a publish with an empty advert and sets its state from 1 to 0.
  EXPECT_EQ(republish_directory(client, &records, share, 0), kOk);
  EXPECT_EQ(records[0].state, 0);
  EXPECT_EQ(sent().back(), control::Request(control::PublishRequest{"/a/", ""}));

  status = control::kStatusFailed;
  EXPECT_EQ(republish_directory(client, &records, share, 1), control::kStatusFailed);
  EXPECT_EQ(unpublish_directory(client, &records, share, 0), control::kStatusFailed);
  // The withdraw request is still sent and the state is set even though the server answered with a
  // failure.
  EXPECT_EQ(records[0].state, 1);  // a failed unpublish still marks it unpublished
  EXPECT_EQ(sent().back(), control::Request(control::WithdrawRequest{"/a/"}));

  status = control::kStatusOk;
  // Deleting index 0 leaves only "b" in the records and in the saved file.
  EXPECT_EQ(delete_directory(client, &records, share, 0), kOk);
  EXPECT_EQ(load_share_list(share), (std::vector<DirectoryRecord>{{"b", "/b/", 0}}));
}

// A folder tree on disk; the server lists a.avi as published in the top folder.
TEST(FilePages, FolderRowsAndTheUnpublishedSearch) {
  TempDir dir("files");
  const std::string root = dir.path() + "media/";
  // 70'000 bytes shows as "68 KB" (70000 / 1024 = 68.4, shown as 68); the 100-byte, hidden and
  // .txt files do not appear in the rows below.
  write_text(root + "a.avi", std::string(70'000, 'a'));
  write_text(root + "small.avi", std::string(100, 's'));
  write_text(root + ".hidden.avi", std::string(70'000, 'h'));
  write_text(root + "notes.txt", std::string(70'000, 'n'));
  write_text(root + "sub/b.rmvb", std::string(70'000, 'b'));
  write_text(root + "sub/deeper/c.mp3", std::string(70'000, 'c'));
  // A link from sub back to the top folder makes a cycle the search must not follow.
  std::filesystem::create_directory_symlink(root, root + "sub/loop");

  control::TaskListEntry a;
  a.handle = 4;
  a.name = "a.avi";
  a.advert = "http://ad/";
  a.published = 1;
  a.run_state = 1;
  a.sent = 2048;
  a.send_rate = 4096;
  a.connections = 2;

  // Folders come before files; the task entry is matched by name, giving a.avi its advert, labels,
  // 2048 bytes as "2 KB", 4096 as "4 KB/s", and a pointer to the entry.
  std::vector<FileRow> rows = folder_rows(root, {a});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].folder);
  EXPECT_EQ(rows[0].name, "sub");
  EXPECT_FALSE(rows[1].folder);
  EXPECT_EQ(rows[1].name, "a.avi");
  EXPECT_EQ(rows[1].advert, "http://ad/");
  EXPECT_EQ(rows[1].size, "68 KB");
  EXPECT_EQ(rows[1].published, "已发布");
  EXPECT_EQ(rows[1].task_state, "运行");
  EXPECT_EQ(rows[1].sent, "2 KB");
  EXPECT_EQ(rows[1].send_speed, "4 KB/s");
  EXPECT_EQ(rows[1].connections, "2");
  ASSERT_TRUE(rows[1].record);
  EXPECT_EQ(rows[1].record->handle, 4u);
  a.published = 0;
  a.run_state = 2;
  rows = folder_rows(root, {a});
  // With published 0 the column is two spaces; with no matching entry at all it is empty.
  EXPECT_EQ(rows[1].published, "  ");
  EXPECT_EQ(rows[1].task_state, "暂停");
  rows = folder_rows(root + "sub/deeper/", {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size, "68 KB");
  EXPECT_EQ(rows[0].published, "");

  ScriptedServer server([&](SocketHandle s, const std::vector<uint8_t>& req) {
    control::DecodedRequest d = control::decode_request(req);
    control::ReplyBuilder b(control::cmd::kListTasks, control::kTaskListBuffer);
    // Only a listing of the top folder reports a.avi; every other folder gets an empty task list.
    if (d.ok() && std::get<control::ListTasksRequest>(d.request).folder == root) b.add(a);
    return send_all(s, b.finish());
  });
  ControlClient::Options o;
  o.port = server.port();
  o.debug = [](std::string_view) {};
  ControlClient client(o);
  std::vector<uint8_t> buffer(ReplyBuffer::kSize);
  // The folder is published twice over (itself and its subfolder): searched once.
  std::vector<UnpublishedFile> found =
      find_unpublished(client, {{"media", root, 0}, {"sub", root + "sub/", 0}}, buffer);
  // a.avi is published in the top folder and so is not reported; b.rmvb and c.mp3 come back in
  // folder order.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "b.rmvb");
  EXPECT_EQ(found[0].folder, root + "sub/");
  EXPECT_EQ(found[0].size, "68 KB");
  EXPECT_EQ(found[1].name, "c.mp3");
  EXPECT_EQ(found[1].folder, root + "sub/deeper/");
  EXPECT_EQ(server.requests().size(), 3u);  // media/, sub/, sub/deeper/; the link is not entered
}

}  // namespace
}  // namespace wexa::manager::test
