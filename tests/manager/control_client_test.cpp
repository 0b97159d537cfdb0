// ControlClient against a scripted control server (exact request bytes, replies that break
// off or never come, lists larger than their buffer, two threads on one client) and against
// a real WexaServer (every command's effect).
#include <gtest/gtest.h>

#include <thread>

#include "common/bytes.h"
#include "manager/client/control_client.h"
#include "protocol/requests.h"
#include "tests/manager/manager_fixture.h"

namespace wexa::manager::test {
namespace {

using namespace std::string_literals;
using control::cmd::kCountFolder;

// The expected requests are built with the `s` suffix, so embedded zero bytes stay in the string
// and are copied here byte for byte.
std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A client on `port` that keeps its debug lines.
struct Client {
  // The debug sink may run on whichever thread drives the client (one test uses two), so `lines`
  // is only touched under this lock.
  std::mutex lines_lock;
  std::string lines;
  // Declared after `lines_lock` and `lines`, because the debug lambda captures `this` and writes
  // both once the client logs.
  ControlClient client;
  explicit Client(uint16_t port, uint32_t create_timeout_ms = ControlClient::kCreateTimeoutMs,
                  std::function<bool()> running = nullptr)
      : client([&] {
          ControlClient::Options o;
          o.port = port;
          o.create_timeout_ms = create_timeout_ms;
          // When given, the page calls ask this before doing anything and answer `kPageNotRunning`
          // if it returns false.
          o.service_running = std::move(running);
          o.debug = [this](std::string_view l) {
            std::lock_guard hold(lines_lock);
            lines += l;
          };
          return o;
        }()) {}
  // Returns the collected lines and clears them, so each check sees only the lines logged since
  // the previous take.
  std::string take_lines() {
    std::lock_guard hold(lines_lock);
    return std::exchange(lines, {});
  }
};

// Forty hex digits, the length `create_from_link` and `list_peers` require; 39 digits, or digits
// that are not hex, are refused.
const char kHash[] = "000102030405060708090A0B0C0D0E0F10111213";

TEST(ControlClientBytes, RequestsAreExactForEveryEdgeCase) {
  ScriptedServer server;
  Client c(server.port());
  ControlClient& cl = c.client;
  ASSERT_EQ(cl.connect(), kOk);
  // `connect` logs two lines, and their exact text is part of what is checked.
  EXPECT_EQ(c.take_lines(), "connecting...!\nconnect ok!\n");

  struct Case {
    const char* what;
    std::function<int()> call;
    std::string bytes;
  };
  // Nineteen characters is the longest password the client accepts; twenty is refused in the next
  // test.
  const std::string pw19(19, 'p');
  // Each request opens with a 4-byte big-endian length counting the whole request, header
  // included, then the command code, e.g. 0x24 for the 36 bytes of 1029. For 1031, "/d/a.rm" is 7
  // bytes, plus 49 gives 56, i.e. 0x38. Each expected body also shows the details: the password
  // field is always 20 bytes, zero-filled or 19 characters plus a terminator; with an id the path
  // is sent as a lone zero byte; 1026 joins the folder and the advert with '|'.
  const Case cases[] = {
      {"1029, empty password: 36 bytes, the field zero",
       [&] { return cl.set_default_upload({1024, 50, 8, 8032, 16, ""}); },
       "\0\0\0\x24\0\0\x04\x05"s "\x00\x32\x08\x00" "\x1F\x60\x00\x10"s + std::string(20, '\0')},
      {"1029, 19-character password: still 36 bytes",
       [&] { return cl.set_default_upload({400, 1, 255, 80, 0, pw19}); },
       "\0\0\0\x24\0\0\x04\x05"s "\x64\x01\xFF\x00" "\x00\x50\x00\x00"s + pw19 + "\0"s},
      {"1029, 1-3 KB/s send as 1, 1023 as 255",
       [&] { return cl.set_default_upload({3, 1, 1, 1, 1, ""}); },
       "\0\0\0\x24\0\0\x04\x05"s "\x01\x01\x01\x00" "\x00\x01\x00\x01"s + std::string(20, '\0')},
      {"1030 by task id: 17 bytes, path ignored",
       [&] { return cl.set_task_upload({7, "/ignored/"}, {1023, 10, 20}); },
       "\0\0\0\x11\0\0\x04\x06" "\0\0\0\x07" "\xFF\x0A\x14\x00" "\0"s},
      {"1030 by path",
       [&] { return cl.set_task_upload({0, "/m/"}, {8, 1, 2}); },
       "\0\0\0\x14\0\0\x04\x06" "\0\0\0\0" "\x02\x01\x02\x00" "/m/\0"s},
      {"1044 by id: 14 bytes plus the advert",
       [&] { return cl.set_advert({9, "/ignored/"}, "http://ad/"); },
       "\0\0\0\x18\0\0\x04\x14" "\0\0\0\x09" "\0" "http://ad/\0"s},
      {"1044 by path",
       [&] { return cl.set_advert({0, "/m/"}, "a"); },
       "\0\0\0\x12\0\0\x04\x14" "\0\0\0\0" "/m/\0" "a\0"s},
      {"1046 anti-leech on by id: 15 bytes, value 1",
       [&] { return cl.set_switch({5, ""}, control::kFlagKeycode, true); },
       "\0\0\0\x0F\0\0\x04\x16" "\x01\x01" "\0\0\0\x05" "\0"s},
      {"1046 anti-download on by id: value 2",
       [&] { return cl.set_switch({5, ""}, control::kFlagNoSave, true); },
       "\0\0\0\x0F\0\0\x04\x16" "\x02\x02" "\0\0\0\x05" "\0"s},
      {"1046 anti-download off by path",
       [&] { return cl.set_switch({0, "/m/"}, control::kFlagNoSave, false); },
       "\0\0\0\x12\0\0\x04\x16" "\x02\x00" "\0\0\0\0" "/m/\0"s},
      {"1031: hash digits, then the rest; rest + 49 bytes",
       [&] { return cl.create_from_link(std::string(kHash) + "tail ignored", "/d/a.rm"); },
       "\0\0\0\x38\0\0\x04\x07"s + kHash + "/d/a.rm\0"s},
      {"1032", [&] { return cl.create_from_torrent("/t.torrent", "/d/"); },
       "\0\0\0\x17\0\0\x04\x08" "/t.torrent\0/d/\0"s},
      {"1033 remove", [&] { return cl.set_task_state(3, control::kOpRemove); },
       "\0\0\0\x10\0\0\x04\x09" "\0\0\0\x03" "\0\0\0\x03"s},
      {"1026 with advert", [&] { return cl.publish("/m/", "http://ad/"); }, "\0\0\0\x17\0\0\x04\x02" "/m/|http://ad/\0"s},
      {"1027", [&] { return cl.unpublish("/m/"); }, "\0\0\0\x0C\0\0\x04\x03" "/m/\0"s},
      {"1028: header only", [&] { return cl.reload_ip_rules(); }, "\0\0\0\x08\0\0\x04\x04"s},
  };
  // Each call must succeed against the scripted server and leave exactly the expected bytes as the
  // last request it received.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.call(), kOk);
    EXPECT_EQ(server.last_request(), bytes_of(k.bytes));
  }

  // Lists: 1034 is 13 bytes plus the path, 1035 always 52, 1036 18 plus the text.
  std::vector<uint8_t> buf(64);
  // `list_active` sends the same command as `list_folder` with an empty path. 1035 always carries
  // 40 hash bytes, which are zeros when the task is named by id. The first body byte of 1036
  // differs for by-folder, by-keyword and all.
  ListExtent ext;
  EXPECT_EQ(cl.list_folder("/m/", buf, &ext), kOk);
  EXPECT_EQ(server.last_request(), bytes_of("\0\0\0\x10\0\0\x04\x0A" "\0\0\0\0" "/m/\0"s));
  EXPECT_EQ(cl.list_active(buf, &ext), kOk);
  EXPECT_EQ(server.last_request(), bytes_of("\0\0\0\x0D\0\0\x04\x0A" "\0\0\0\0" "\0"s));
  EXPECT_EQ(cl.list_peers(4, "", buf, &ext), kOk);
  EXPECT_EQ(server.last_request(), bytes_of("\0\0\0\x34\0\0\x04\x0B" "\0\0\0\x04"s + std::string(40, '\0')));
  EXPECT_EQ(cl.list_peers(0, kHash, buf, &ext), kOk);
  EXPECT_EQ(server.last_request(), bytes_of("\0\0\0\x34\0\0\x04\x0B" "\0\0\0\0"s + kHash));
  EXPECT_EQ(cl.search({"/m/", "", 0, 0}, buf, &ext), kOk);
  EXPECT_EQ(server.last_request(), bytes_of("\0\0\0\x15\0\0\x04\x0C" "\x01" "\0\0\0\0" "\0\0\0\0" "/m/\0"s));
  EXPECT_EQ(cl.search({"", "clip", 0x10, 0x20}, buf, &ext), kOk);
  EXPECT_EQ(server.last_request(),
            bytes_of("\0\0\0\x16\0\0\x04\x0C" "\x06" "\0\0\0\x10" "\0\0\0\x20" "clip\0"s));
  EXPECT_EQ(cl.search({}, buf, &ext), kOk);
  EXPECT_EQ(server.last_request(), bytes_of("\0\0\0\x12\0\0\x04\x0C" "\x00" "\0\0\0\0" "\0\0\0\0" "\0"s));
}

// A refused argument is answered `kBadArgs` before anything reaches the socket: no request is
// recorded, nothing is logged, and the connection stays up.
TEST(ControlClientBytes, RefusedArgumentsSendNothing) {
  ScriptedServer server;
  Client c(server.port());
  ControlClient& cl = c.client;
  ASSERT_EQ(cl.connect(), kOk);
  std::vector<uint8_t> buf(64);
  ListExtent ext;
  // Starts at 9 so the check after the loop shows that the refused `count_published` still cleared
  // its output to 0.
  uint32_t count = 9;
  // The cases cover missing paths, ids and hashes, oversized fields, a path that would end early
  // at its zero byte, and a request whose encoded size passes 1024 bytes.
  const std::pair<const char*, std::function<int()>> cases[] = {
      {"1025 no path", [&] { return cl.count_published("", &count); }},
      {"1026 no path", [&] { return cl.publish(""); }},
      {"1027 no path", [&] { return cl.unpublish(""); }},
      {"1029 password of 20", [&] { return cl.set_default_upload({0, 1, 1, 1, 1, std::string(20, 'p')}); }},
      {"1030 neither id nor path", [&] { return cl.set_task_upload({0, ""}, {}); }},
      {"1031 hash of 39", [&] { return cl.create_from_link(std::string(kHash, 39), "/d/a.rm"); }},
      {"1031 hash not hexadecimal", [&] { return cl.create_from_link(std::string(40, 'g'), "/d/a.rm"); }},
      {"1031 no rest", [&] { return cl.create_from_link(kHash, ""); }},
      {"1032 no save folder", [&] { return cl.create_from_torrent("/t.torrent", ""); }},
      {"1034 no path", [&] { return cl.list_folder("", buf, &ext); }},
      {"1035 neither id nor hash", [&] { return cl.list_peers(0, "", buf, &ext); }},
      {"1035 short hash", [&] { return cl.list_peers(0, "ABC", buf, &ext); }},
      {"1036 folder and keyword", [&] { return cl.search({"/m/", "clip", 0, 0}, buf, &ext); }},
      {"1044 neither id nor path", [&] { return cl.set_advert({0, ""}, "a"); }},
      {"1046 neither id nor path", [&] { return cl.set_switch({0, ""}, 1, true); }},
      {"a zero byte inside a path", [&] { return cl.publish("/m\0x/"s); }},
      {"a request above 1024 bytes", [&] { return cl.publish(std::string(1100, 'a')); }},
  };
  for (const auto& [what, call] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(call(), kBadArgs);
  }
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(c.take_lines(), "connecting...!\nconnect ok!\n");
  EXPECT_TRUE(cl.connected());
}

TEST(ControlClientReplies, ResultCodesAndDebugLines) {
  // Answers by code: 1026 with 0, 1027 with status 7, 1029 cut to 8 bytes (a short reply),
  // 1032 with status 4 and handle 12, 1037 with a record, 1025 with 3.
  ScriptedServer server([](SocketHandle s, const std::vector<uint8_t>& req) {
    using namespace control;
    // Only the header's command code decides each answer; the scripted replies are built from it.
    Header h;
    read_header(req, &h);
    switch (h.code) {
      // A status reply of 7: `unpublish` returns that status as its result and logs a failure
      // line.
      case cmd::kWithdraw: return send_all(s, encode_status_reply(h.code, 7));
      // A reply that is just the 8-byte header. The failure line logged below shows the request
      // did go out, so this `kBadArgs` comes from the short reply, not from a refused argument.
      case cmd::kSetDefaults: return send_all(s, Writer(h.code).finish());
      case cmd::kCreateFromTorrent: return send_all(s, encode_create_reply({12, 4}));
      case cmd::kCountFolder: return send_all(s, encode_count_reply(3));
      case cmd::kServerInfo: {
        ServerInfo info;
        // Twenty id bytes with no terminator; `server_id_text` must give exactly those 20
        // characters.
        std::memcpy(info.peer_id.data(), "WEXA1234567800000000", 20);
        info.default_upload = 4;
        info.password = "secret";
        return send_all(s, encode_server_info(info));
      }
      default: return send_all(s, plain_reply(h.code));
    }
  });
  Client c(server.port());
  ControlClient& cl = c.client;
  ASSERT_EQ(cl.connect(), kOk);
  c.take_lines();

  EXPECT_EQ(cl.publish("/m/"), kOk);
  EXPECT_EQ(c.take_lines(), "share /m/ success!\n");
  EXPECT_EQ(cl.unpublish("/m/"), 7);
  EXPECT_EQ(c.take_lines(), "share /m/ faild!\n");
  EXPECT_EQ(cl.set_default_upload({}), kBadArgs);
  EXPECT_EQ(c.take_lines(), "set default upload para faild!\n");
  TaskHandle h = 0;
  // Status and handle come back separately: the result is 4, `h` receives 12, and a failure line
  // is logged.
  EXPECT_EQ(cl.create_from_torrent("/t.torrent", "/d/", &h), 4);
  EXPECT_EQ(h, 12u);
  EXPECT_EQ(c.take_lines(), "create bt download faild!\n");
  uint32_t count = 0;
  EXPECT_EQ(cl.count_published("/m/", &count), kOk);
  EXPECT_EQ(count, 3u);
  ServerInfo info;
  EXPECT_EQ(cl.server_info(&info), kOk);
  EXPECT_EQ(info.default_upload, 4);
  EXPECT_EQ(info.password, "secret");
  EXPECT_EQ(server_id_text(info), "WEXA1234567800000000");
  EXPECT_EQ(cl.set_task_state(1, control::kOpPause), kOk);
  EXPECT_EQ(c.take_lines(), "setstatus success!\n");
  EXPECT_TRUE(cl.connected());
}

TEST(ControlClientReplies, ServerStoppingMidExchangeGivesClosedAndTheWrapperReopens) {
  // The first connection reads one request and closes without a reply; later ones answer.
  std::atomic<int> served{0};
  ScriptedServer server([&](SocketHandle s, const std::vector<uint8_t>& req) {
    // `served` counts requests, not connections, so only the very first request goes unanswered;
    // returning false drops that connection.
    if (served++ == 0) return false;
    control::Header h;
    control::read_header(req, &h);
    return send_all(s, plain_reply(h.code));
  });
  Client c(server.port());
  ControlClient& cl = c.client;
  ASSERT_EQ(cl.connect(), kOk);
  c.take_lines();
  ServerInfo info;
  EXPECT_EQ(cl.server_info(&info), kClosed);
  // The failure is found while receiving the reply, and the client marks itself disconnected.
  EXPECT_EQ(c.take_lines(), "recv connection is closed!\n");
  EXPECT_FALSE(cl.connected());
  // Without a wrapper the socket stays closed.
  EXPECT_EQ(cl.server_info(&info), kClosed);
  // `server_info` still tries to send on the closed socket and logs a send failure, while
  // `publish` below stops at the closed check, with a different line.
  EXPECT_EQ(c.take_lines(), "send connection is closed!\n");
  EXPECT_EQ(cl.publish("/m/"), kClosed);
  EXPECT_EQ(c.take_lines(), "connection is closed!\n");
  // No call reconnected on its own: the server has still seen one connection.
  EXPECT_EQ(server.connections(), 1);
  // The wrapper reconnects once and asks again.
  EXPECT_EQ(cl.server_info_retry(&info), kOk);
  // The wrapper logs the failed send, then connects once and repeats the request on the second
  // connection.
  EXPECT_EQ(c.take_lines(), "send connection is closed!\nconnecting...!\nconnect ok!\n");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_TRUE(cl.connected());
}

TEST(ControlClientReplies, WrappersGiveUpAfterThreeConnects) {
  Client c(free_port());  // nothing listens there
  ControlClient& cl = c.client;
  // Nothing listens on a port just found free, so the connect fails.
  EXPECT_EQ(cl.connect(), kClosed);
  EXPECT_EQ(c.take_lines(), "connecting...!\nconnect false!\n");
  EXPECT_EQ(cl.publish_retry("/m/"), kClosed);
  std::string three;
  for (int i = 0; i < 3; ++i) three += "connecting...!\nconnect false!\n";
  // The wrapper first logs the closed socket, then makes exactly three connect attempts, each
  // logged, before giving up with `kClosed`.
  EXPECT_EQ(c.take_lines(), "connection is closed!\n" + three);
  EXPECT_EQ(cl.set_default_upload_retry({}), kClosed);
  EXPECT_EQ(cl.unpublish_retry("/m/"), kClosed);
  ServerInfo info;
  EXPECT_EQ(cl.server_info_retry(&info), kClosed);
}

TEST(ControlClientReplies, CreateWaitsForItsReplyAndATimeOutClosesTheSocket) {
  // 1031 is answered after 400 ms the first time; the second time not at all.
  std::atomic<int> creates{0};
  ScriptedServer server([&](SocketHandle s, const std::vector<uint8_t>& req) {
    control::Header h;
    control::read_header(req, &h);
    if (h.code == control::cmd::kCreateFromLink) {
      // From the second create on, the handler keeps the connection open and never answers.
      if (creates++ > 0) return true;  // keeps the connection, never answers
      sleep_ms(400);
    }
    return send_all(s, plain_reply(h.code));
  });
  // A time-out far above the 400 ms, even on a loaded machine.
  Client c(server.port(), /*create_timeout_ms=*/5000);
  // 5000 ms is well above the 400 ms delay, so only the second create can time out.
  ControlClient& cl = c.client;
  // Not connected: the create command connects first.
  EXPECT_EQ(cl.create_from_link_connecting(kHash, "/d/a.rm"), kOk);
  // The first create waits out the 400 ms delay and takes its reply rather than timing out.
  EXPECT_EQ(c.take_lines(), "connecting...!\nconnect ok!\ncreate Wexa download success!\n");
  // The second create waits the full time-out, then closes the socket and gives `kClosed`.
  EXPECT_EQ(cl.create_from_link_connecting(kHash, "/d/a.rm"), kClosed);
  EXPECT_EQ(c.take_lines(), "connection is closed!\n");
  EXPECT_FALSE(cl.connected());
  // A later reply could not be taken for the next command's: it needs a new connection.
  EXPECT_EQ(cl.create_from_torrent_connecting("/t.torrent", "/d/"), kOk);
  // Because the timed-out create closed its socket, this command had to open a second connection.
  EXPECT_EQ(server.connections(), 2);
}

TEST(ControlClientLists, ReplyLargerThanTheBufferIsReadToItsEndAndCut) {
  control::TaskListEntry e;
  e.name = "clip.rmvb";
  // Three thousand entries numbered from 1, so a decoded prefix can be checked by handle against
  // its own position.
  control::ReplyBuilder list(control::cmd::kListTasks, control::kTaskListBuffer);
  for (uint32_t i = 1; i <= 3000; ++i) {
    e.handle = i;
    list.add(e);
  }
  const std::vector<uint8_t> reply = list.finish();  // about 300 KB: several pieces
  ScriptedServer server([&](SocketHandle s, const std::vector<uint8_t>& req) {
    control::Header h;
    control::read_header(req, &h);
    return send_all(s, h.code == control::cmd::kListTasks ? reply : plain_reply(h.code));
  });
  Client c(server.port());
  ControlClient& cl = c.client;
  ASSERT_EQ(cl.connect(), kOk);

  // A 100,000-byte buffer inside a larger one whose tail must stay untouched.
  std::vector<uint8_t> storage(100'000 + 64, 0xAA);
  // The client may fill only the first 100,000 bytes; the 64 bytes of 0xAA after them must stay
  // untouched.
  std::span<uint8_t> buf(storage.data(), 100'000);
  ListExtent ext;
  ASSERT_EQ(cl.list_folder("/m/", buf, &ext), kOk);
  // `data_length` is the whole reply less its 8-byte header, while `stored` stops at the buffer
  // size, so `cut()` is true.
  EXPECT_EQ(ext.data_length, reply.size() - 8);
  EXPECT_EQ(ext.stored, 100'000u);
  EXPECT_TRUE(ext.cut());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), reply.begin() + 8));
  for (size_t i = 100'000; i < storage.size(); ++i) ASSERT_EQ(storage[i], 0xAA);
  // The stored bytes end inside a record: the whole records before it decode, then `kTruncated`.
  // With handles numbered from 1, the last whole record's handle equals the record count.
  auto prefix = control::decode_task_records(buf);
  EXPECT_EQ(prefix.error, control::WireError::kTruncated);
  ASSERT_FALSE(prefix.records.empty());
  EXPECT_EQ(prefix.records.back().handle, prefix.records.size());

  // The stream is still in step: the next reply is the next command's.
  uint32_t count = 1;
  // Had the unread rest of the list stayed in the socket, this read would take list bytes as the
  // count reply; the plain reply gives 0.
  EXPECT_EQ(cl.count_published("/m/", &count), kOk);
  EXPECT_EQ(count, 0u);

  // A buffer large enough holds the whole list.
  std::vector<uint8_t> big(ReplyBuffer::kSize);
  // `ReplyBuffer::kSize` holds all 3000 records, so nothing is cut.
  ASSERT_EQ(cl.list_folder("/m/", big, &ext), kOk);
  EXPECT_FALSE(ext.cut());
  auto all = control::decode_task_records(std::span(big).first(ext.stored));
  EXPECT_EQ(all.error, control::WireError::kOk);
  EXPECT_EQ(all.records.size(), 3000u);
}

TEST(ControlClientLists, PageResults) {
  std::atomic<bool> running{false};
  std::atomic<int> mode{0};  // 0 answer, 1 close, 2 a length word below the header
  ScriptedServer server([&](SocketHandle s, const std::vector<uint8_t>& req) {
    control::Header h;
    control::read_header(req, &h);
    if (mode == 1) return false;
    if (mode == 2) return send_all(s, bytes_of("\0\0\0\x04\0\0\x04\x0A"s));
    return send_all(s, plain_reply(h.code));
  });
  Client c(server.port(), ControlClient::kCreateTimeoutMs, [&] { return running.load(); });
  ControlClient& cl = c.client;
  ReplyBuffer reply;
  std::vector<uint8_t> own(1024);
  ListExtent ext;

  // The path check comes before the running check, so an empty folder gives `kPageNoPath` even
  // while the service is stopped.
  EXPECT_EQ(cl.list_folder_page("", reply, &ext), kPageNoPath);
  // While `service_running` returns false, the page calls neither connect nor send.
  EXPECT_EQ(cl.list_folder_page("/m/", reply, &ext), kPageNotRunning);
  EXPECT_EQ(cl.list_active_page(own, &ext), kPageNotRunning);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(server.requests().empty());

  running = true;
  // Page calls never connect on their own: unconnected, the folder page gives `kPageClosed` and
  // the active page `kPageFailed`.
  EXPECT_EQ(cl.list_folder_page("/m/", reply, &ext), kPageClosed);  // never connected
  EXPECT_EQ(cl.list_active_page(own, &ext), kPageFailed);
  // The unpublished-files page reconnects.
  EXPECT_EQ(cl.list_folder_page_retry("/m/", own, &ext), kPageOk);
  // Only the `_retry` form reconnects; after it, both plain page calls succeed on that connection.
  EXPECT_EQ(cl.list_folder_page("/m/", reply, &ext), kPageOk);
  EXPECT_EQ(cl.list_active_page(own, &ext), kPageOk);
  mode = 2;
  // A reply whose length word is smaller than its own 8-byte header gives `kPageShortReply`.
  EXPECT_EQ(cl.list_folder_page("/m/", reply, &ext), kPageShortReply);
  mode = 0;
  ASSERT_EQ(cl.connect(), kOk);
  mode = 1;
  // With mode 1 the handler drops the connection: the folder page gives `kPageClosed`. After a
  // fresh connect the handler drops it again, so the active page gives `kPageFailed`.
  EXPECT_EQ(cl.list_folder_page("/m/", reply, &ext), kPageClosed);
  EXPECT_EQ(cl.connect(), kOk);
  EXPECT_EQ(cl.list_active_page(own, &ext), kPageFailed);
}

TEST(ControlClientThreads, TwoThreadsOnOneClientEachGetTheirOwnReplies) {
  // 1025 is answered with the number the folder name carries, so a reply that went to the
  // wrong thread shows at once.
  ScriptedServer server([](SocketHandle s, const std::vector<uint8_t>& req) {
    control::DecodedRequest d = control::decode_request(req);
    if (d.ok() && d.code == kCountFolder) {
      const auto& r = std::get<control::CountFolderRequest>(d.request);
      // The folder is "/n/" followed by a number, so `substr(3)` leaves just the digits:
      // "/n/1000005" is answered with 1000005.
      return send_all(s, control::encode_count_reply(static_cast<uint32_t>(std::stoul(r.folder.substr(3)))));
    }
    return send_all(s, plain_reply(d.code));
  });
  Client c(server.port());
  ControlClient& cl = c.client;
  ASSERT_EQ(cl.connect(), kOk);
  constexpr uint32_t kEach = 2000;
  std::atomic<uint32_t> wrong{0};
  // Each thread counts in its own range, 1,000,000 up or 2,000,000 up, so a reply delivered to the
  // wrong thread shows as a wrong count.
  auto drive = [&](uint32_t base) {
    for (uint32_t i = 0; i < kEach; ++i) {
      uint32_t count = 0;
      const uint32_t n = base + i;
      if (cl.count_published("/n/" + std::to_string(n), &count) != kOk || count != n) ++wrong;
      // Every hundredth round also sends `server_info`, mixing command types: 20 per thread.
      if (i % 100 == 0) {
        ServerInfo info;
        if (cl.server_info(&info) != kOk) ++wrong;
      }
    }
  };
  std::thread a(drive, 1'000'000);
  std::thread b(drive, 2'000'000);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(server.connections(), 1);
  // 2 × 2000 counts plus 2 × 20 info requests, 4040 in all, over one connection.
  EXPECT_EQ(server.requests().size(), 2 * kEach + 2 * (kEach / 100));
}

TEST(ControlClientUnits, SendLimitUnits) {
  // One unit is 4 KB/s, so 8 gives 2 and 1020 gives 255. Non-zero values below 8 give 1. 1024 and
  // 1028 give 0 and 1, because the unit count wraps in its single byte.
  const std::pair<uint32_t, uint8_t> cases[] = {{0, 0},     {1, 1},     {3, 1},      {4, 1},   {7, 1},
                                                {8, 2},     {1020, 255}, {1023, 255}, {1024, 0}, {1028, 1}};
  for (auto [kbs, units] : cases) EXPECT_EQ(send_limit_units(kbs), units) << kbs;
}

}  // namespace
}  // namespace wexa::manager::test
