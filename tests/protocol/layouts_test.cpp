// Byte-exact layouts of every request and reply, against hand-written bytes: encoding gives
// exactly these bytes and decoding them gives back the value.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/replies.h"
#include "protocol/requests.h"
#include "tests/support/wire_bytes.h"

namespace wexa::control {
namespace {

using namespace test;

// One table row: a label shown through SCOPED_TRACE, a request value, and the exact bytes that
// encode_request must produce and decode_request must turn back into that value.
struct RequestCase {
  const char* name;
  Request value;
  std::string bytes;
};

// Copies counting_hash() and overwrites only byte 0. The 1048 row expects "FE" followed by the
// untouched bytes 01 to 13, all as upper-case hex.
TaskHash hash_with(uint8_t first) {
  TaskHash h = counting_hash();
  h[0] = first;
  return h;
}

// Fixed-width padding: 20 zero bytes fill the empty string field of a 1029 request, and 40 zero
// bytes fill the 40-character hash slot of a 1035 request that has no hash.
const std::string k20Zeros(20, '\0');
const std::string k40Zeros(40, '\0');

TEST(RequestLayouts, EncodeAndDecodeEveryCommand) {
  // Every row starts with a 4-byte big-endian total length that counts the 8-byte header itself,
  // then the 4-byte big-endian command code (1025 is 0x0401). For "1025 count", 8 + "/m/\0" = 12 =
  // 0x0C. Strings end in NUL, and multi-part fields are joined with '|'. An empty advert drops the
  // separator in 1026 but keeps it in 1042. Numbers are big-endian, so port 8032 is "\x1F\x60",
  // and "1030 by handle" is 8 + 4 + 4 + 1 = 17 = 0x11.
  const RequestCase cases[] = {
      {"1025 count", CountFolderRequest{"/m/"}, "\0\0\0\x0C" "\0\0\x04\x01" "/m/\0"s},
      {"1026 publish with advert", PublishRequest{"/m/a.rm", "http://ad"},
       "\0\0\0\x1A" "\0\0\x04\x02" "/m/a.rm|http://ad\0"s},
      {"1026 publish without advert", PublishRequest{"/m/", ""}, "\0\0\0\x0C" "\0\0\x04\x02" "/m/\0"s},
      {"1027 withdraw", WithdrawRequest{"/m/"}, "\0\0\0\x0C" "\0\0\x04\x03" "/m/\0"s},
      {"1028 reload", ReloadIpRulesRequest{}, "\0\0\0\x08" "\0\0\x04\x04"s},
      {"1029 defaults", SetDefaultsRequest{50, 8, 5, 8032, 16, "pw"},
       "\0\0\0\x24" "\0\0\x04\x05" "\x32\x08\x05\0" "\x1F\x60" "\0\x10" "pw"s + std::string(18, '\0')},
      {"1029 empty password", SetDefaultsRequest{0, 255, 1, 80, 0, ""},
       "\0\0\0\x24" "\0\0\x04\x05" "\0\xFF\x01\0" "\0\x50" "\0\0"s + k20Zeros},
      {"1030 by handle", SetTaskLimitsRequest{0x01020304, 10, 20, 30, ""},
       "\0\0\0\x11" "\0\0\x04\x06" "\x01\x02\x03\x04" "\x0A\x14\x1E\0" "\0"s},
      {"1030 by folder", SetTaskLimitsRequest{0, 1, 2, 3, "/m/"},
       "\0\0\0\x14" "\0\0\x04\x06" "\0\0\0\0" "\x01\x02\x03\0" "/m/\0"s},
      {"1031 link", CreateFromLinkRequest{counting_hash(), "/save/a.rm"},
       "\0\0\0\x3B" "\0\0\x04\x07"s + kCountingHex + "/save/a.rm\0"s},
      {"1032 torrent", CreateFromTorrentRequest{"/t/a.torrent", "/save/"},
       "\0\0\0\x1C" "\0\0\x04\x08" "/t/a.torrent\0" "/save/\0"s},
      {"1033 remove", TaskControlRequest{7, kOpRemove}, "\0\0\0\x10" "\0\0\x04\x09" "\0\0\0\x07" "\0\0\0\x03"s},
      {"1034 no folder", ListTasksRequest{""}, "\0\0\0\x0D" "\0\0\x04\x0A" "\0\0\0\0" "\0"s},
      {"1034 folder", ListTasksRequest{"/m/"}, "\0\0\0\x10" "\0\0\x04\x0A" "\0\0\0\0" "/m/\0"s},
      {"1035 by handle", ListPeersRequest{5, std::nullopt}, "\0\0\0\x34" "\0\0\x04\x0B" "\0\0\0\x05"s + k40Zeros},
      {"1035 by hash", ListPeersRequest{0, counting_hash()},
       "\0\0\0\x34" "\0\0\x04\x0B" "\0\0\0\0"s + kCountingHex},
      {"1036 folder and dates", ReportRequest{3, 0x01020304, 0x05060708, "/m/"},
       "\0\0\0\x15" "\0\0\x04\x0C" "\x03" "\x01\x02\x03\x04" "\x05\x06\x07\x08" "/m/\0"s},
      {"1036 all", ReportRequest{0, 0, 0, ""}, "\0\0\0\x12" "\0\0\x04\x0C" "\0" "\0\0\0\0" "\0\0\0\0" "\0"s},
      {"1037 info", ServerInfoRequest{}, "\0\0\0\x08" "\0\0\x04\x0D"s},
      {"1038 one", ListOneRequest{0xAABBCCDD}, "\0\0\0\x0C" "\0\0\x04\x0E" "\xAA\xBB\xCC\xDD"s},
      {"1039 files", ListFilesRequest{1}, "\0\0\0\x0C" "\0\0\x04\x0F" "\0\0\0\x01"s},
      {"1040 stream", SelectStreamRequest{2, 3}, "\0\0\0\x0D" "\0\0\x04\x10" "\0\0\0\x02" "\x03"s},
      {"1041 by path", ListByPathRequest{"/m/a.rm"}, "\0\0\0\x14" "\0\0\x04\x11" "\0\0\0\0" "/m/a.rm\0"s},
      {"1042 publish file", PublishFileRequest{"/m/a.rm", "/d/a.rm", "a.rm", "http://ad"},
       "\0\0\0\x27" "\0\0\x04\x12" "/m/a.rm|/d/a.rm|a.rm|http://ad\0"s},
      {"1042 no advert", PublishFileRequest{"/m/a.rm", "/d/a", "a.rm", ""},
       "\0\0\0\x1B" "\0\0\x04\x12" "/m/a.rm|/d/a|a.rm|\0"s},
      {"1043 published", ListPublishedRequest{""}, "\0\0\0\x0D" "\0\0\x04\x13" "\0\0\0\0" "\0"s},
      {"1044 by handle", SetAdvertRequest{9, "", "http://ad"},
       "\0\0\0\x17" "\0\0\x04\x14" "\0\0\0\x09" "\0" "http://ad\0"s},
      {"1044 by folder", SetAdvertRequest{0, "/m/", "x"}, "\0\0\0\x12" "\0\0\x04\x14" "\0\0\0\0" "/m/\0" "x\0"s},
      {"1045 media", SetMediaFolderRequest{10, "/media/"}, "\0\0\0\x11" "\0\0\x04\x15" "\x0A" "/media/\0"s},
      {"1046 anti-leech on by handle", SetFlagsRequest{kFlagKeycode, kFlagKeycode, 4, ""},
       "\0\0\0\x0F" "\0\0\x04\x16" "\x01\x01" "\0\0\0\x04" "\0"s},
      {"1046 anti-download off by folder", SetFlagsRequest{kFlagNoSave, 0, 0, "/m/"},
       "\0\0\0\x12" "\0\0\x04\x16" "\x02\0" "\0\0\0\0" "/m/\0"s},
      {"1048 by hash", ListByHashRequest{hash_with(0xFE)},
       "\0\0\0\x30" "\0\0\x04\x18" "FE0102030405060708090A0B0C0D0E0F10111213"s},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An ASSERT inside the loop ends the whole test at the first row that fails to encode,
    // printing the error through wire_error_text.
    Result<std::vector<uint8_t>> enc = encode_request(c.value);
    ASSERT_TRUE(enc.ok()) << wire_error_text(enc.error);
    EXPECT_EQ(text(enc.value), c.bytes);
    // Bytes 4 to 7 of the encoding hold the command code big-endian, and they must agree with
    // request_code, which works from the value alone.
    EXPECT_EQ(request_code(c.value), load_be32(enc.value.data() + 4));

    // Decoding starts from the hand-written bytes rather than from enc.value, so an encoder and
    // decoder that share a mistake still fail against the literal.
    const std::vector<uint8_t> raw = wire(c.bytes);
    DecodedRequest dec = decode_request(raw);
    ASSERT_TRUE(dec.ok()) << wire_error_text(dec.error);
    EXPECT_EQ(dec.code, request_code(c.value));
    // The whole decoded value, including which request alternative it holds, must equal the row's
    // original value.
    EXPECT_TRUE(dec.request == c.value);
  }
}

// Fixed-size replies: a status reply is the header plus one status byte (9 bytes), a count reply
// carries a 4-byte big-endian count, and a create reply carries a 4-byte handle and one status
// byte under code 1032 (0x0408).
TEST(ReplyLayouts, FixedReplies) {
  EXPECT_EQ(text(encode_status_reply(cmd::kTaskControl, kStatusRemoveFailed)),
            "\0\0\0\x09" "\0\0\x04\x09" "\xFF"s);
  EXPECT_EQ(text(encode_count_reply(3)), "\0\0\0\x0C" "\0\0\x04\x01" "\0\0\0\x03"s);
  EXPECT_EQ(text(encode_create_reply({0x11223344, kStatusOk})), "\0\0\0\x0D" "\0\0\x04\x08" "\x11\x22\x33\x44" "\0"s);

  auto st = decode_status_reply(wire("\0\0\0\x09" "\0\0\x04\x09" "\xFF"s), cmd::kTaskControl);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.value.status, kStatusRemoveFailed);
  // The count's top byte is set, so getting 0x01000003 shows the decoder reads all four bytes
  // big-endian, not just the last one.
  auto count = decode_count_reply(wire("\0\0\0\x0C" "\0\0\x04\x01" "\x01\0\0\x03"s));
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.value, 0x01000003u);
  // A status byte of 1 decodes to kStatusFailed, whereas the encoder above wrote kStatusOk as 0.
  auto created = decode_create_reply(wire("\0\0\0\x0D" "\0\0\x04\x08" "\x11\x22\x33\x44" "\x01"s));
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created.value, (CreateReply{0x11223344, kStatusFailed}));
}

// The server information reply mixes byte orders. It holds the 20-byte id and five big-endian
// counters. Then come http_port and http_send_limit little-endian (8032 is "\x60\x1F", 16 is
// "\x10\0"), three default limits and logged_in as single bytes, and a 20-byte zero-padded
// password. The total is 8 + 20 + 20 + 4 + 4 + 20 = 76 = 0x4C.
TEST(ReplyLayouts, ServerInformation) {
  ServerInfo info;
  const std::string id = "WEXA1234ABCD0123ABCD";
  std::copy(id.begin(), id.end(), info.peer_id.begin());
  info.sent_mib = 0x01020304;
  info.received_mib = 5;
  info.send_rate = 0x10000;
  info.receive_rate = 7;
  info.task_count = 42;
  info.http_port = 8032;  // 0x1F60, little-endian here
  info.http_send_limit = 16;
  info.default_upload = 50;
  info.default_connections = 8;
  info.default_sources = 5;
  info.logged_in = true;
  info.password = "secret";
  const std::string bytes = "\0\0\0\x4C" "\0\0\x04\x0D"s + id +
                            "\x01\x02\x03\x04" "\0\0\0\x05" "\0\x01\0\0" "\0\0\0\x07" "\0\0\0\x2A"
                            "\x60\x1F" "\x10\0" "\x32\x08\x05\x01" "secret"s + std::string(14, '\0');
  // Checking the literal's length against kServerInfoSize first catches a miscounted hand-written
  // literal before the content is compared.
  ASSERT_EQ(bytes.size(), kServerInfoSize);
  EXPECT_EQ(text(encode_server_info(info)), bytes);
  auto back = decode_server_info(wire(bytes));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value, info);
}

// A task list entry is 86 fixed bytes plus "name|advert\0". It holds the handle, two 8-byte
// big-endian sizes written high word first, and four big-endian counters. Four limit and state
// bytes sit at 36 to 39. Single bytes at 40 to 44 hold sources, connections, kind, published and
// flags. A 40-character hex hash starts at 45, and known sources sit at 85.
TEST(ReplyLayouts, TaskListEntry) {
  TaskListEntry e;
  e.handle = 0x0A0B0C0D;
  e.total_size = 0x0000000180000000ull;  // 6 GiB: the high word matters
  e.completed = 0x0000000100000001ull;
  e.sent = 0x11;
  e.received = 0x22;
  e.send_rate = 0x33;
  e.receive_rate = 0x44;
  e.upload_limit = 50;
  e.connection_limit = 8;
  e.source_limit = 5;
  e.run_state = 1;
  set_source_count(&e, 300);  // byte 40 saturates, byte 85 keeps the low 8 bits
  e.connections = 3;
  e.kind = 3;
  e.published = published_flag(3, false);
  e.flags = kFlagKeycode | kFlagNoSave;
  e.hash = counting_hash();
  e.name = "a.rm";
  e.advert = "http://ad";
  const std::string bytes = "\x0A\x0B\x0C\x0D" "\0\0\0\x01" "\x80\0\0\0" "\0\0\0\x01" "\0\0\0\x01"
                            "\0\0\0\x11" "\0\0\0\x22" "\0\0\0\x33" "\0\0\0\x44"
                            "\x32\x08\x05\x01" "\xFF\x03\x03\x01\x03"s +
                            kCountingHex + "\x2C" "a.rm|http://ad\0"s;
  ASSERT_EQ(bytes.size(), 86u + 15u);

  // The builder takes the reply code and kTaskListBuffer. Entries are added in order, and finish()
  // returns the whole reply with the header in front.
  ReplyBuilder b(cmd::kListTasks, kTaskListBuffer);
  ASSERT_TRUE(b.add(e));
  TaskListEntry second;
  second.handle = 2;
  second.kind = 1;
  second.name = "b.rm";  // no advert: "b.rm|"
  ASSERT_TRUE(b.add(second));
  // A default entry: handle 2, zeros up to byte 41, kind 1 at byte 42, then the unset hash as 40
  // '0' characters rather than zero bytes. Known sources 0 follow, then "b.rm|\0", which keeps the
  // separator for the empty advert. The size is 4 + 38 + 3 + 40 + 1 + 6 = 92 bytes.
  const std::string second_bytes = "\0\0\0\x02"s + std::string(38, '\0') + "\x01\0\0"s +
                                   std::string(40, '0') + "\0" "b.rm|\0"s;
  const std::string reply = "\0\0\0\xC9" "\0\0\x04\x0A"s + bytes + second_bytes;
  // 8 + 101 + 92 = 201 = 0xC9.
  ASSERT_EQ(reply.size(), 0xC9u);
  EXPECT_EQ(text(b.finish()), reply);

  auto back = decode_task_list(wire(reply));
  ASSERT_TRUE(back.ok()) << wire_error_text(back.error);
  ASSERT_EQ(back.value.size(), 2u);
  EXPECT_EQ(back.value[0], e);
  // The decoder keeps each byte as stored: 255 from the saturated byte 40, and 44 (300 minus 256)
  // from byte 85. It does not rebuild 300.
  EXPECT_EQ(back.value[0].sources, 255);
  EXPECT_EQ(back.value[0].known_sources, 44);
  EXPECT_EQ(back.value[1], second);
}

// A peer record is 46 bytes: a 20-byte id, the address as stored, the port big-endian (8080 is
// "\x1F\x90"), three big-endian counters, receive_rate, then nat_type little-endian as
// "\x04\0\0\0". receive_rate 0x01000000 comes out as "\x01\0\0\0", which is its big-endian form.
TEST(ReplyLayouts, PeerReportAndFileRecords) {
  PeerRecord p;
  const std::string id = "-WX0001-abcdefghijkl";
  std::copy(id.begin(), id.end(), p.peer_id.begin());
  const uint8_t addr[4] = {127, 0, 0, 9};
  std::memcpy(&p.addr_net, addr, 4);
  p.port = 8080;
  p.sent = 1;
  p.received = 2;
  p.send_rate = 3;
  p.receive_rate = 0x01000000;
  p.nat_type = 4;
  ReplyBuilder peers(cmd::kListPeers, kPeerListBuffer);
  ASSERT_TRUE(peers.add(p));
  const std::string peer_reply = "\0\0\0\x36" "\0\0\x04\x0B"s + id +
                                 "\x7F\0\0\x09" "\x1F\x90" "\0\0\0\x01" "\0\0\0\x02" "\0\0\0\x03"
                                 "\x01\0\0\0" "\x04\0\0\0"s;
  EXPECT_EQ(text(peers.finish()), peer_reply);
  auto peers_back = decode_peer_list(wire(peer_reply));
  ASSERT_TRUE(peers_back.ok());
  ASSERT_EQ(peers_back.value.size(), 1u);
  EXPECT_EQ(peers_back.value[0], p);

  // The report carries the link hash, not the task hash.
  ReportRecord r{0x00100000, 0x5F000000, counting_hash(), "/m/a.rm"};
  ReplyBuilder report(cmd::kReport, kReportBufferAll);
  ASSERT_TRUE(report.add(r));
  // The size is 8 + two big-endian 4-byte values + 40 hex characters + "/m/a.rm\0" = 64 = 0x40.
  // The hex differs from kCountingHex although r holds counting_hash(). Decoding still returns r,
  // so the reader undoes the conversion the writer made.
  const std::string report_reply = "\0\0\0\x40" "\0\0\x04\x0C" "\0\x10\0\0" "\x5F\0\0\0"
                                   "58C7902F6AFBB6073BC2B76E40DF8837CA5B16A7" "/m/a.rm\0"s;
  EXPECT_EQ(text(report.finish()), report_reply);
  auto report_back = decode_report(wire(report_reply));
  ASSERT_TRUE(report_back.ok());
  ASSERT_EQ(report_back.value.size(), 1u);
  EXPECT_EQ(report_back.value[0], r);

  ReplyBuilder files(cmd::kListFiles, kFileListBuffer);
  ASSERT_TRUE(files.add(FileRecord{0, 0x01020304, "a.rm"}));
  ASSERT_TRUE(files.add(FileRecord{1, 5, "b"}));
  // A file record is one index byte, a 4-byte big-endian size, four zero bytes and a NUL-ended
  // name, so the reply is 8 + 14 + 11 = 33 = 0x21.
  const std::string file_reply = "\0\0\0\x21" "\0\0\x04\x0F" "\0" "\x01\x02\x03\x04" "\0\0\0\0" "a.rm\0"
                                 "\x01" "\0\0\0\x05" "\0\0\0\0" "b\0"s;
  EXPECT_EQ(text(files.finish()), file_reply);
  auto files_back = decode_file_list(wire(file_reply));
  ASSERT_TRUE(files_back.ok());
  EXPECT_EQ(files_back.value, (std::vector<FileRecord>{{0, 0x01020304, "a.rm"}, {1, 5, "b"}}));
}

// failure_reply gives each command's empty or failed answer. That is a zero count, a create reply
// with handle 0 and status 1, header-only lists, and a single status byte of 1 for commands that
// answer with a status.
TEST(ReplyLayouts, EmptyListsAndFailureReplies) {
  struct Case {
    uint32_t code;
    std::string bytes;
  };
  const Case cases[] = {
      {cmd::kCountFolder, "\0\0\0\x0C" "\0\0\x04\x01" "\0\0\0\0"s},
      {cmd::kCreateFromTorrent, "\0\0\0\x0D" "\0\0\x04\x08" "\0\0\0\0" "\x01"s},
      {cmd::kListTasks, "\0\0\0\x08" "\0\0\x04\x0A"s},
      {cmd::kListOne, "\0\0\0\x08" "\0\0\x04\x0A"s},  // every task list answers as 1034
      {cmd::kListByHash, "\0\0\0\x08" "\0\0\x04\x0A"s},
      {cmd::kListPeers, "\0\0\0\x08" "\0\0\x04\x0B"s},
      {cmd::kReport, "\0\0\0\x08" "\0\0\x04\x0C"s},
      {cmd::kListFiles, "\0\0\0\x08" "\0\0\x04\x0F"s},
      {cmd::kSetDefaults, "\0\0\0\x09" "\0\0\x04\x05" "\x01"s},
      {cmd::kCreateFromLink, "\0\0\0\x09" "\0\0\x04\x07" "\x01"s},
  };
  // Printing c.code on a mismatch names the failing row, since this loop has no SCOPED_TRACE.
  for (const Case& c : cases) EXPECT_EQ(text(failure_reply(c.code)), c.bytes) << c.code;
}

// Reply buffer sizes depend on the command, and for reports also on the second argument, where
// kReportByPath gets less room than 0. list_reply_code maps a list command to the code its reply
// carries, so published listings answer as 1034 while peer lists keep their own code.
TEST(ReplyLayouts, BufferSizesAndListCodes) {
  EXPECT_EQ(reply_buffer_size(cmd::kListTasks), 1'024'000u);
  EXPECT_EQ(reply_buffer_size(cmd::kListOne), 102'400u);
  EXPECT_EQ(reply_buffer_size(cmd::kListByHash), 102'400u);
  EXPECT_EQ(reply_buffer_size(cmd::kListPeers), 40'960u);
  EXPECT_EQ(reply_buffer_size(cmd::kListFiles), 10'240u);
  EXPECT_EQ(reply_buffer_size(cmd::kReport, 0), 2'560'000u);
  EXPECT_EQ(reply_buffer_size(cmd::kReport, kReportByPath), 1'024'000u);
  EXPECT_EQ(list_reply_code(cmd::kListPublished), cmd::kListTasks);
  EXPECT_EQ(list_reply_code(cmd::kListPeers), cmd::kListPeers);
}

}  // namespace
}  // namespace wexa::control
