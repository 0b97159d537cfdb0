// The main window's directory operations against a scripted control server: which requests
// go out, what happens to the records and to the share list file.
#include <gtest/gtest.h>

#include "manager/core/directories.h"
#include "protocol/requests.h"
#include "tests/manager/manager_fixture.h"

namespace wexa::manager::test {
namespace {

struct Directories : ::testing::Test {
  std::atomic<uint8_t> status{control::kStatusOk};
  ScriptedServer server{[this](SocketHandle s, const std::vector<uint8_t>& req) {
    control::Header h;
    control::read_header(req, &h);
    return send_all(s, control::encode_status_reply(h.code, status));
  }};
  TempDir dir{"dirs"};
  std::string share = dir.root + kShareListFile;
  ControlClient client{[this] {
    ControlClient::Options o;
    o.port = server.port();
    o.debug = [](std::string_view) {};
    return o;
  }()};
  std::vector<DirectoryRecord> records;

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
  EXPECT_EQ(load_share_list(share), (std::vector<DirectoryRecord>{{"movies", "/srv/media/movies/", 0}}));

  // Inside a published folder: refused, nothing sent.
  const size_t before = server.requests().size();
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
  p = publish_directory(client, &records, share, "/srv/third/", "", true);
  EXPECT_EQ(p.result, control::kStatusFailed);
  EXPECT_FALSE(p.added);
  EXPECT_EQ(load_share_list(share), now);
}

TEST_F(Directories, RepublishUnpublishDelete) {
  records = {{"a", "/a/", 1}, {"b", "/b/", 0}};
  save_share_list(share, records);

  EXPECT_EQ(republish_directory(client, &records, share, 0), kOk);
  EXPECT_EQ(records[0].state, 0);
  EXPECT_EQ(sent().back(), control::Request(control::PublishRequest{"/a/", ""}));

  status = control::kStatusFailed;
  EXPECT_EQ(republish_directory(client, &records, share, 1), control::kStatusFailed);
  EXPECT_EQ(unpublish_directory(client, &records, share, 0), control::kStatusFailed);
  EXPECT_EQ(records[0].state, 1);  // a failed unpublish still marks it unpublished
  EXPECT_EQ(sent().back(), control::Request(control::WithdrawRequest{"/a/"}));

  status = control::kStatusOk;
  EXPECT_EQ(delete_directory(client, &records, share, 0), kOk);
  EXPECT_EQ(load_share_list(share), (std::vector<DirectoryRecord>{{"b", "/b/", 0}}));
}

}  // namespace
}  // namespace wexa::manager::test
