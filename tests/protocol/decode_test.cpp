// The server's parse of untrusted requests: truncated and unterminated input, unknown codes,
// invalid fields; and the client's checks of replies and of what it may send.
#include <gtest/gtest.h>

#include "protocol/replies.h"
#include "protocol/requests.h"
#include "tests/support/wire_bytes.h"

namespace wexa::control {
namespace {

using namespace test;

// Decodes exactly these bytes from the middle of a larger buffer whose following bytes are
// not zero, so a string read past the request would show up (and ASan would see it).
DecodedRequest decode_in_place(const std::string& bytes) {
  // The request's bytes are followed by non-zero bytes in the same buffer, so the memory past its
  // end is readable. A decoder that kept reading until it found a zero would run into "TRAILING"
  // instead of stopping at the request's last byte.
  std::vector<uint8_t> buf = wire(bytes + "TRAILING");
  // The span covers only the request's own bytes. The trailing bytes stay reachable in memory but
  // lie outside what decode_request is allowed to read.
  return decode_request(std::span<const uint8_t>(buf.data(), bytes.size()));
}

// Each case is a request the server must refuse, with the error it must name and the command code
// it must still report. When the bytes end before the code word, the expected code is 0.
TEST(RequestDecoding, RefusedRequests) {
  // One refused request: its raw bytes, the error expected, and the command code the decoder
  // should report alongside it.
  struct Case {
    const char* name;
    std::string bytes;
    WireError error;
    uint32_t code;
  };
  // The cases cover codes at the edges of the known set (1024, 1049), the gap at 1047 and code 0.
  // They cut each request type before a fixed field, give a hash of 39 hex digits instead of 40 or
  // with a non-hex character, and give 1042 three or no bar-separated fields. The last case has an
  // 8-byte header plus 1017 bytes, which makes 1025 bytes, one over the limit.
  const Case cases[] = {
      {"empty", ""s, WireError::kTruncated, 0},
      {"7 bytes", "\0\0\0\x08" "\0\0\x04"s, WireError::kTruncated, 0},
      {"code 1024", "\0\0\0\x08" "\0\0\x04\0"s, WireError::kUnknownCommand, 1024},
      {"code 1047", "\0\0\0\x08" "\0\0\x04\x17"s, WireError::kUnknownCommand, 1047},
      {"code 1049", "\0\0\0\x08" "\0\0\x04\x19"s, WireError::kUnknownCommand, 1049},
      {"code 0", "\0\0\0\x08" "\0\0\0\0"s, WireError::kUnknownCommand, 0},
      {"1029 without the send limit", "\0\0\0\x24" "\0\0\x04\x05" "\x32\x08\x05\0" "\x1F\x60" "\0"s,
       WireError::kTruncated, 1029},
      {"1030 without its fixed part", "\0\0\0\x11" "\0\0\x04\x06" "\0\0\0\x01" "\x0A\x14\x1E"s,
       WireError::kTruncated, 1030},
      {"1031 with 39 digits", "\0\0\0\x3B" "\0\0\x04\x07"s + std::string(kCountingHex, 39),
       WireError::kTruncated, 1031},
      {"1031 with a bad digit", "\0\0\0\x3B" "\0\0\x04\x07" "Z"s + std::string(kCountingHex + 1, 39) + "/s\0"s,
       WireError::kBadField, 1031},
      {"1033 without the operation", "\0\0\0\x10" "\0\0\x04\x09" "\0\0\0\x07" "\0\0\0"s, WireError::kTruncated,
       1033},
      {"1034 without the unused word", "\0\0\0\x0D" "\0\0\x04\x0A" "\0\0\0"s, WireError::kTruncated, 1034},
      {"1035 without a handle", "\0\0\0\x34" "\0\0\x04\x0B" "\0\0"s, WireError::kTruncated, 1035},
      {"1036 without the end date", "\0\0\0\x12" "\0\0\x04\x0C" "\x02" "\0\0\0\x01" "\0\0\0"s,
       WireError::kTruncated, 1036},
      {"1038 without a handle", "\0\0\0\x0C" "\0\0\x04\x0E" "\0"s, WireError::kTruncated, 1038},
      {"1039 without a handle", "\0\0\0\x0C" "\0\0\x04\x0F"s, WireError::kTruncated, 1039},
      {"1040 without the index", "\0\0\0\x0D" "\0\0\x04\x10" "\0\0\0\x02"s, WireError::kTruncated, 1040},
      {"1041 without the unused word", "\0\0\0\x0C" "\0\0\x04\x11" "/a"s, WireError::kTruncated, 1041},
      {"1042 with three fields", "\0\0\0\x10" "\0\0\x04\x12" "/m/a|/d/a|a\0"s, WireError::kBadField, 1042},
      {"1042 with no field", "\0\0\0\x08" "\0\0\x04\x12"s, WireError::kBadField, 1042},
      {"1044 without a handle", "\0\0\0\x0C" "\0\0\x04\x14" "\0\0\0"s, WireError::kTruncated, 1044},
      {"1045 without the limit", "\0\0\0\x08" "\0\0\x04\x15"s, WireError::kTruncated, 1045},
      {"1046 without the whole handle", "\0\0\0\x0F" "\0\0\x04\x16" "\x01\x01" "\0\0\0"s, WireError::kTruncated,
       1046},
      {"1048 with 39 digits", "\0\0\0\x30" "\0\0\x04\x18"s + std::string(kCountingHex, 39),
       WireError::kTruncated, 1048},
      {"1048 with a blank", "\0\0\0\x30" "\0\0\x04\x18" " "s + std::string(kCountingHex + 1, 39),
       WireError::kBadField, 1048},
      {"1025 over 1024 bytes", "\0\0\x04\x01" "\0\0\x04\x01"s + std::string(1017, 'a'), WireError::kTooLong,
       1025},
  };
  // SCOPED_TRACE tags every failure inside the loop with the case name, since the expectations
  // alone would not say which case failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedRequest d = decode_in_place(c.bytes);
    // wire_error_text adds the decoded error as text to the failure message.
    EXPECT_EQ(d.error, c.error) << wire_error_text(d.error);
    // The code is checked even on refusal, so the decoder must report the command it read before
    // it stopped.
    EXPECT_EQ(d.code, c.code);
  }
}

// Strings are bounded by the bytes received: one without its zero ends at the last byte.
TEST(RequestDecoding, UnterminatedAndShortStrings) {
  // pw20 holds 20 characters. The decoder keeps only the first 19, which is why the expected
  // passwords use substr(0, 19).
  const std::string pw20 = "ABCDEFGHIJKLMNOPQRST";
  struct Case {
    const char* name;
    std::string bytes;
    Request expected;
  };
  // These cases pin down the decoder's rules. A string without its zero ends at the last byte
  // received, and a missing string decodes as empty. For 1026 and 1042, the first bars split the
  // fields and the last field keeps any later bars. For 1035, a hash field that is all zeros or
  // cut short decodes as nullopt. In the last case the length word is 0xFFFFFFFF, yet the request
  // still decodes, because the buffer's size bounds the parse.
  const Case cases[] = {
      {"1025 unterminated", "\0\0\0\x63" "\0\0\x04\x01" "/m"s, CountFolderRequest{"/m"}},
      {"1025 no string at all", "\0\0\0\x08" "\0\0\x04\x01"s, CountFolderRequest{""}},
      {"1026 unterminated with bar", "\0\0\0\x0C" "\0\0\x04\x02" "/a|ad"s, PublishRequest{"/a", "ad"}},
      {"1026 trailing bar", "\0\0\0\x0C" "\0\0\x04\x02" "/m/|\0"s, PublishRequest{"/m/", ""}},
      {"1026 first bar splits", "\0\0\0\x0C" "\0\0\x04\x02" "/a|b|c\0"s, PublishRequest{"/a", "b|c"}},
      {"1029 password fills its field", "\0\0\0\x24" "\0\0\x04\x05" "\x01\x02\x03\0" "\0\x50" "\0\x10"s + pw20,
       SetDefaultsRequest{1, 2, 3, 80, 16, pw20.substr(0, 19)}},
      {"1029 password cut short", "\0\0\0\x24" "\0\0\x04\x05" "\x01\x02\x03\0" "\0\x50" "\0\x10" "abcde"s,
       SetDefaultsRequest{1, 2, 3, 80, 16, "abcde"}},
      {"1029 no password bytes", "\0\0\0\x24" "\0\0\x04\x05" "\x01\x02\x03\0" "\0\x50" "\0\x10"s,
       SetDefaultsRequest{1, 2, 3, 80, 16, ""}},
      {"1029 bytes after the field ignored", "\0\0\0\x24" "\0\0\x04\x05" "\x01\x02\x03\0" "\0\x50" "\0\x10"s +
                                                 pw20 + "more",
       SetDefaultsRequest{1, 2, 3, 80, 16, pw20.substr(0, 19)}},
      {"1030 handle only", "\0\0\0\x10" "\0\0\x04\x06" "\0\0\0\x01" "\x0A\x14\x1E\0"s,
       SetTaskLimitsRequest{1, 10, 20, 30, ""}},
      {"1031 no target", "\0\0\0\x30" "\0\0\x04\x07"s + kCountingHex, CreateFromLinkRequest{counting_hash(), ""}},
      {"1031 lower-case digits", "\0\0\0\x30" "\0\0\x04\x07" "000102030405060708090a0b0c0d0e0f10111213/s"s,
       CreateFromLinkRequest{counting_hash(), "/s"}},
      {"1032 first path unterminated", "\0\0\0\x0C" "\0\0\x04\x08" "/t/a.torrent"s,
       CreateFromTorrentRequest{"/t/a.torrent", ""}},
      {"1032 second path unterminated", "\0\0\0\x0C" "\0\0\x04\x08" "/t\0/s"s, CreateFromTorrentRequest{"/t", "/s"}},
      {"1034 no folder byte", "\0\0\0\x0C" "\0\0\x04\x0A" "\0\0\0\0"s, ListTasksRequest{""}},
      {"1035 handle only", "\0\0\0\x0C" "\0\0\x04\x0B" "\0\0\0\x05"s, ListPeersRequest{5, std::nullopt}},
      {"1035 zero hash field", "\0\0\0\x34" "\0\0\x04\x0B" "\0\0\0\0"s + std::string(40, '\0'),
       ListPeersRequest{0, std::nullopt}},
      {"1035 cut hash field", "\0\0\0\x34" "\0\0\x04\x0B" "\0\0\0\0" "0001"s, ListPeersRequest{0, std::nullopt}},
      {"1036 no filter", "\0\0\0\x11" "\0\0\x04\x0C" "\x04" "\0\0\0\0" "\0\0\0\0"s, ReportRequest{4, 0, 0, ""}},
      {"1042 advert keeps later bars", "\0\0\0\x08" "\0\0\x04\x12" "a|b|c|d|e"s, PublishFileRequest{"a", "b", "c", "d|e"}},
      {"1042 empty fields", "\0\0\0\x08" "\0\0\x04\x12" "|||\0"s, PublishFileRequest{"", "", "", ""}},
      {"1044 folder unterminated", "\0\0\0\x0C" "\0\0\x04\x14" "\0\0\0\0" "/m"s, SetAdvertRequest{0, "/m", ""}},
      {"1044 manager's three extra zeros", "\0\0\0\x15" "\0\0\x04\x14" "\0\0\0\0" "/m/\0" "x\0" "\0\0\0"s,
       SetAdvertRequest{0, "/m/", "x"}},
      {"1045 empty media folder", "\0\0\0\x09" "\0\0\x04\x15" "\x05"s, SetMediaFolderRequest{5, ""}},
      {"1046 handle only", "\0\0\0\x0E" "\0\0\x04\x16" "\x02\x02" "\0\0\0\x09"s, SetFlagsRequest{2, 2, 9, ""}},
      {"length word not consulted", "\xFF\xFF\xFF\xFF" "\0\0\x04\x0D"s, ServerInfoRequest{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedRequest d = decode_in_place(c.bytes);
    // ASSERT_TRUE returns from the whole test on failure, so the cases after a failing one are not
    // run.
    ASSERT_TRUE(d.ok()) << wire_error_text(d.error);
    // The request types are compared with == on the variant, which is true only when both sides
    // hold the same alternative and its fields compare equal.
    EXPECT_TRUE(d.request == c.expected);
  }
}

TEST(RequestDecoding, LongestRequestIsRead) {
  // 8 + 1015 + 1 = 1024 bytes: the most a single read takes.
  const std::string folder(1015, 'f');
  // A folder of 1015 bytes, plus the 8-byte header and the folder's zero, gives the largest
  // request the server accepts.
  Result<std::vector<uint8_t>> enc = encode_request(CountFolderRequest{folder});
  ASSERT_TRUE(enc.ok());
  // Checking the encoded size first makes sure the decode below tests the boundary itself, not
  // some smaller request.
  ASSERT_EQ(enc.value.size(), kMaxRequestSize);
  DecodedRequest d = decode_request(enc.value);
  ASSERT_TRUE(d.ok());
  // std::get throws if the decoded variant holds a different request type, and that also fails the
  // test.
  EXPECT_EQ(std::get<CountFolderRequest>(d.request).folder, folder);
}

// Each refusal mirrors a limit of the server's parser. The encoder refuses requests over the size
// limit, zero bytes that would end a string early, bars in fields the server splits on bars, and a
// 20-byte password where only 19 are kept.
TEST(RequestEncoding, RefusesWhatTheServerCouldNotRead) {
  struct Case {
    const char* name;
    Request value;
    WireError error;
  };
  const Case cases[] = {
      {"too long", CountFolderRequest{std::string(1016, 'f')}, WireError::kTooLong},
      {"zero byte in a path", WithdrawRequest{"/m\0x"s}, WireError::kBadField},
      {"zero byte in a second string", CreateFromTorrentRequest{"/t", "/s\0"s}, WireError::kBadField},
      {"bar in a published path", PublishRequest{"/m|x", "ad"}, WireError::kBadField},
      {"bar in a 1042 field", PublishFileRequest{"/m/a", "/d|a", "a", ""}, WireError::kBadField},
      {"password of 20 bytes", SetDefaultsRequest{0, 0, 0, 0, 0, std::string(20, 'p')}, WireError::kBadField},
  };
  for (const Case& c : cases) {
    // Only the error of the Result is compared; the case name labels the failure.
    EXPECT_EQ(encode_request(c.value).error, c.error) << c.name;
  }
  // 19 bytes is the longest password the encoder accepts, one below the refused case.
  EXPECT_TRUE(encode_request(SetDefaultsRequest{0, 0, 0, 0, 0, std::string(19, 'p')}).ok());
  // A bar in the last 1042 field is accepted, because the decoder gives that field everything
  // after the third bar.
  EXPECT_TRUE(encode_request(PublishFileRequest{"/m/a", "/d/a", "a", "http://x/?a|b"}).ok());
}

// One valid task-list reply is built, and each check below damages a copy of it in exactly one
// way.
TEST(ReplyDecoding, RefusesInconsistentReplies) {
  TaskListEntry e;
  e.name = "a.rm";
  ReplyBuilder b(cmd::kListTasks, kTaskListBuffer);
  ASSERT_TRUE(b.add(e));
  const std::vector<uint8_t> good = b.finish();
  ASSERT_TRUE(decode_task_list(good).ok());

  // Dropping the last byte leaves the length word one larger than the bytes present. The length
  // check fails first, with kBadLength.
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  EXPECT_EQ(decode_task_list(cut).error, WireError::kBadLength);
  store_be32(cut.data(), static_cast<uint32_t>(cut.size()));  // consistent, but the text lost its zero
  // Once the length matches again, the error moves on to the record text, which has lost its
  // terminating zero.
  EXPECT_EQ(decode_task_list(cut).error, WireError::kTruncated);
  // A reply of 50 bytes leaves 42 bytes of record after the 8-byte header, fewer than the 86 that
  // come before the record's text.
  std::vector<uint8_t> fixed_cut(good.begin(), good.begin() + 50);
  store_be32(fixed_cut.data(), 50);
  EXPECT_EQ(decode_task_list(fixed_cut).error, WireError::kTruncated);
  std::vector<uint8_t> bad_hex = good;
  // Offset 45 into the data (the 8 header bytes skipped) lies in the first record's hash. 'x' is
  // not a hex digit, so the field is refused.
  bad_hex[8 + 45] = 'x';
  EXPECT_EQ(decode_task_list(bad_hex).error, WireError::kBadField);
  std::vector<uint8_t> other = good;
  // The code word at offset 4 now names the peer list, so the task-list decoder refuses the reply
  // as the wrong command.
  store_be32(other.data() + 4, cmd::kListPeers);
  EXPECT_EQ(decode_task_list(other).error, WireError::kWrongCode);

  // Two bytes of data are less than one record, and both the peer-list and report decoders report
  // the partial record as kTruncated.
  EXPECT_EQ(decode_peer_list(wire("\0\0\0\x0A" "\0\0\x04\x0B" "ab"s)).error, WireError::kTruncated);
  EXPECT_EQ(decode_report(wire("\0\0\0\x0A" "\0\0\x04\x0C" "ab"s)).error, WireError::kTruncated);
  EXPECT_EQ(decode_file_list(wire("\0\0\0\x11" "\0\0\x04\x0F" "\0\0\0\0\x01\0\0\0\0"s)).error,
            WireError::kTruncated);  // the name has no zero
  // A status reply whose status byte is missing is refused as truncated.
  EXPECT_EQ(decode_status_reply(wire("\0\0\0\x09" "\0\0\x04\x09"s), cmd::kTaskControl).error,
            WireError::kTruncated);
  // Here the status byte is present, but the caller expects kSetFlags while the reply carries the
  // code checked against kTaskControl above. The decoder therefore compares the reply's code with
  // the one the caller passes.
  EXPECT_EQ(decode_status_reply(wire("\0\0\0\x09" "\0\0\x04\x09" "\0"s), cmd::kSetFlags).error,
            WireError::kWrongCode);
  // The length matches the bytes present, but the data is not the size a count reply has, so the
  // error is kBadLength rather than kTruncated.
  EXPECT_EQ(decode_count_reply(wire("\0\0\0\x0D" "\0\0\x04\x01" "\0\0\0\0\0"s)).error, WireError::kBadLength);
  // Server info with a single data byte is refused as truncated.
  EXPECT_EQ(decode_server_info(wire("\0\0\0\x09" "\0\0\x04\x0D" "\0"s)).error, WireError::kTruncated);
}

// A list kept in a buffer shorter than the reply: the whole records before the cut, and why
// decoding stopped. Peer data of 92 bytes holds two records; 93 bytes still two.
TEST(ReplyDecoding, RecordPrefixOfACutList) {
  TaskListEntry e;
  e.name = "a.rm";
  ReplyBuilder b(cmd::kListTasks, kTaskListBuffer);
  // Handles 1 to 3 let the checks below tell which records survived a cut.
  for (uint32_t h = 1; h <= 3; ++h) {
    e.handle = h;
    ASSERT_TRUE(b.add(e));
  }
  const std::vector<uint8_t> reply = b.finish();
  // Record decoding works on the data after the header, so the offsets below count from the first
  // record.
  const std::span<const uint8_t> data = std::span(reply).subspan(kHeaderSize);
  const size_t one = record_size(e);  // 86 + "a.rm|" + zero

  // With the whole data, all three records decode and `used` reaches the end.
  auto all = decode_task_records(data);
  EXPECT_EQ(all.error, WireError::kOk);
  EXPECT_EQ(all.records.size(), 3u);
  EXPECT_EQ(all.used, data.size());
  // 2 * one + 50 ends inside the third record. Two whole records come back, and `used` stops at
  // their end, marking the valid prefix for the caller.
  auto cut = decode_task_records(data.first(2 * one + 50));
  EXPECT_EQ(cut.error, WireError::kTruncated);
  ASSERT_EQ(cut.records.size(), 2u);
  EXPECT_EQ(cut.records[1].handle, 2u);
  EXPECT_EQ(cut.used, 2 * one);
  std::vector<uint8_t> bad(data.begin(), data.end());
  bad[one + 45] = 'x';  // the second record's hash
  // Decoding stops at the first bad record and keeps only the record before it.
  auto stopped = decode_task_records(bad);
  EXPECT_EQ(stopped.error, WireError::kBadField);
  EXPECT_EQ(stopped.records.size(), 1u);

  // Peer records are 46 bytes, so 92 bytes hold exactly two. The 93rd byte starts a third record
  // that never completes, which gives kTruncated while the same two records are still returned.
  const std::vector<uint8_t> peers(93, 0);
  EXPECT_EQ(decode_peer_records(std::span(peers).first(92)).records.size(), 2u);
  EXPECT_EQ(decode_peer_records(std::span(peers).first(92)).error, WireError::kOk);
  EXPECT_EQ(decode_peer_records(peers).records.size(), 2u);
  EXPECT_EQ(decode_peer_records(peers).error, WireError::kTruncated);
  // An empty span decodes to no records; the error is not checked here.
  EXPECT_TRUE(decode_report_records({}).records.empty());
}

// The builder stops before a reply would pass its buffer, and keeps a whole prefix.
TEST(ReplyBuilder, StopsBeforeTheBufferEnds) {
  FileRecord big{0, 1, std::string(100, 'n')};  // 110 bytes
  FileRecord small{1, 1, "s"};                  // 11 bytes
  // The buffer holds the header, two 110-byte records and 5 bytes more.
  ReplyBuilder b(cmd::kListFiles, kHeaderSize + 2 * 110 + 5);
  EXPECT_TRUE(b.add(big));
  EXPECT_TRUE(b.add(big));
  // A third big record would pass the buffer's end, so add refuses it and adds nothing.
  EXPECT_FALSE(b.add(big));
  EXPECT_FALSE(b.add(small));  // would fit, but the list is already cut
  // full() reports that an add has already been refused.
  EXPECT_TRUE(b.full());
  EXPECT_EQ(b.count(), 2u);
  std::vector<uint8_t> reply = b.finish();
  // finish writes the header, then exactly the two records that were accepted.
  EXPECT_EQ(reply.size(), kHeaderSize + 220);
  // The length word at offset 0 holds the reply's total size, header included.
  EXPECT_EQ(load_be32(reply.data()), reply.size());

  // A full-size peer list: 40,960 bytes hold 890 records of 46 after the header.
  ReplyBuilder peers(cmd::kListPeers, kPeerListBuffer);
  size_t added = 0;
  while (peers.add(PeerRecord{})) ++added;
  // (40,960 − 8) / 46 = 890 records, with 12 bytes left over that cannot hold another record.
  EXPECT_EQ(added, (kPeerListBuffer - kHeaderSize) / kPeerRecordSize);
  // finish never returns more bytes than the buffer size given to the builder.
  EXPECT_LE(peers.finish().size(), kPeerListBuffer);

  // Exactly filling the buffer is allowed.
  ReplyBuilder exact(cmd::kListFiles, kHeaderSize + 11);
  // A record that ends exactly at the buffer's end is accepted: the limit is inclusive.
  EXPECT_TRUE(exact.add(small));
  EXPECT_EQ(exact.finish().size(), kHeaderSize + 11);
}

TEST(ReplyBuilder, TextsStopAtAZeroByte) {
  TaskListEntry e;
  // The name contains a zero byte; the advert placed after it must still come back whole.
  e.name = "a\0b"s;
  e.advert = "ad";
  ReplyBuilder b(cmd::kListTasks, kTaskListBuffer);
  ASSERT_TRUE(b.add(e));
  // The builder writes the name only up to its zero. If it wrote all three bytes, the zero would
  // end the record text early and the advert would be lost.
  auto back = decode_task_list(b.finish());
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back.value.size(), 1u);
  EXPECT_EQ(back.value[0].name, "a");
  EXPECT_EQ(back.value[0].advert, "ad");
}

}  // namespace
}  // namespace wexa::control
