// The gateway on loopback with the standard clients of a POSIX system (curl, ffprobe) and out
// of file descriptors; the Windows build does not run these.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/gateway_hosts.h"
#include "gateway/http_gateway.h"
#include "gateway_fixture.h"
#include "tests/support/descriptor_shortage.h"
#include "tests/support/shell_posix.h"

namespace wexa {
namespace {

using namespace test;

// Runs the published-file gateway against the real curl, ffprobe and ffmpeg binaries; each test
// skips when its program is not installed.
class HttpGatewayClientsTest : public GatewayTest {
 protected:
  // curl quietly, never through a proxy; the rest of the command line is the caller's.
  std::string curl(const std::string& args, int* status = nullptr) {
    // --max-time 20 caps each call at 20 seconds, so a gateway that stalls fails the test instead
    // of hanging it.
    return run_shell("curl -s --noproxy '*' --max-time 20 " + args, status);
  }
};

// "-500" asks for the last 500 bytes (from 299500), and "250000-999999" is cut at the end of the
// file to 50000 bytes. Each case checks the status that -w prints and the exact bytes written.
TEST_F(HttpGatewayClientsTest, CurlFetchesWholeFilesAndRangesByteExact) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  const std::string content = pattern(300000);
  TestTask* t = publish("movie.rmvb", content);
  settings_.http_send_limit = 60000;  // no pacing to speak of
  start();
  const std::string u = "'" + url(t, "movie.rmvb", 300000) + "'";
  const std::string out = folder_ + "out.bin";

  struct Case {
    std::string range;  // curl -r
    std::string code;
    size_t from, count;
  } cases[] = {
      {"", "200", 0, 300000},
      {"1000-2999", "206", 1000, 2000},
      {"299990-", "206", 299990, 10},
      {"-500", "206", 299500, 500},
      {"250000-999999", "206", 250000, 50000},
      {"0-0", "206", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    // Removing the output first keeps a failed fetch from passing on the previous case's file.
    std::remove(out.c_str());
    const std::string r = c.range.empty() ? "" : "-r " + c.range + " ";
    EXPECT_EQ(curl(r + "-o " + out + " -w '%{http_code}' " + u), c.code);
    // The comparison is a bool so that a failure prints only the size, not 300000 bytes.
    EXPECT_TRUE(read_text(out) == content.substr(c.from, c.count)) << read_text(out).size();
  }

  int status = 0;
  const std::string head = curl("-I " + u, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(header_value(head, "Content-Length"), "300000");
  EXPECT_EQ(header_value(head, "Accept-Ranges"), "bytes");

  // A range starting at the file size is unsatisfiable. -D - puts the head on standard output
  // while the body is discarded.
  const std::string refused = curl("-D - -o /dev/null -r 300000- " + u);
  EXPECT_EQ(refused.rfind("HTTP/1.1 416 Range Not Satisfiable\r\n", 0), 0u) << refused;
  EXPECT_EQ(header_value(refused, "Content-Range"), "bytes */300000");
}

TEST_F(HttpGatewayClientsTest, CurlSeesRedirectsAndErrorPages) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  TestTask* plain = publish("a.rmvb", pattern(1000));
  TestTask* nosave = publish("b.rmvb", pattern(1000, 2), to_byte(TaskFlag::kNoSave));
  start();
  // Returns only the Location header of the response head.
  auto location_of = [&](const std::string& args) { return header_value(curl("-D - -o /dev/null " + args), "Location"); };

  const std::string path = "/1000/" + plain->link() + "/a.rmvb?x=1";
  // A player agent is sent to port 8031 on localhost with the request path plus a checksum, the
  // MD5 of that path. For a no-save task, "save=false" becomes the query before the checksum is
  // taken.
  EXPECT_EQ(location_of("-A NSPlayer/9.0 '" + url(plain, "a.rmvb?x=1", 1000) + "'"),
            "http://localhost:8031" + path + "&checksum=" + md5_hex(path));
  const std::string path2 = "/1000/" + nosave->link() + "/b.rmvb?save=false";
  EXPECT_EQ(location_of("-A NSPlayer/9.0 '" + url(nosave, "b.rmvb", 1000) + "'"),
            "http://localhost:8031" + path2 + "&checksum=" + md5_hex(path2));
  EXPECT_EQ(plain->hits, 1);
  EXPECT_EQ(nosave->hits, 1);

  const std::string browser = "-A Mozilla/5.0 ";
  // A browser sending the player header still goes to the browser error host, and a bare browser
  // asking for a no-save task goes to the no-direct host.
  EXPECT_EQ(location_of(browser + "-H 'X-Player: WEXA' '" + url(plain, "a.rmvb", 1000) + "'"),
            "http://" + std::string(kErrorHostBrowser) + "/");
  EXPECT_EQ(location_of(browser + "'" + url(nosave, "b.rmvb", 1000) + "'"),
            "http://" + std::string(kErrorHostNoDirect) + "/");
  settings_.http_send_limit = 0;
  EXPECT_EQ(location_of("-A RMA/1.0 '" + url(plain, "a.rmvb", 1000) + "'"),
            "http://" + std::string(kErrorHostNoRealMedia) + "/");
  EXPECT_EQ(location_of("'" + url(plain, "a.rmvb", 1000) + "'"), "http://" + std::string(kErrorHostNoDirect) + "/");
  // Error redirects do not add to the hit count; only the two player redirects above did.
  EXPECT_EQ(plain->hits, 1);

  const std::string missing = curl("-D - -o /dev/null 'http://127.0.0.1:" + std::to_string(port_) + "/1000/" +
                                   std::string(40, '0') + "/a.rmvb'");
  // Equality with the whole text shows a 404 for an unknown link carries no headers at all.
  EXPECT_EQ(missing, "HTTP/1.1 404 Not Found\r\n\r\n");
}

TEST_F(HttpGatewayClientsTest, KeycodeFromClientAddressAndDate) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  TestTask* t = publish("k.rmvb", pattern(2000, 9), to_byte(TaskFlag::kKeycode));
  settings_.set_password("pw");
  settings_.http_send_limit = 60000;
  start();
  const time_t now = ::time(nullptr);
  tm d{};
  ::localtime_r(&now, &d);
  // The date is year, month and day run together with no zero padding for month and day, taken in
  // local time like the gateway's.
  const std::string date =
      std::to_string(d.tm_year + 1900) + std::to_string(d.tm_mon + 1) + std::to_string(d.tm_mday);
  const std::string key = md5_hex("pw127.0.0.7" + date);
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto fetch = [&](const std::string& source, const std::string& query) {
    // --interface makes curl connect from the given loopback address, which the key depends on.
    return curl("--interface " + source + " -D - -o /dev/null '" + url(t, "k.rmvb" + query, 2000) + "'");
  };
  const std::string refused = "http://" + std::string(kErrorHostKeycode) + "/";
  EXPECT_EQ(header_value(fetch("127.0.0.7", ""), "Location"), refused);
  EXPECT_EQ(fetch("127.0.0.7", "?keycode=" + key).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(fetch("127.0.0.7", "?keycode=" + upper).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(header_value(fetch("127.0.0.8", "?keycode=" + key), "Location"), refused);
}

TEST_F(HttpGatewayClientsTest, FfprobeReadsAMediaFileOverTheGateway) {
  if (!have_program("ffmpeg") || !have_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string media = folder_ + "made.mkv";
  int status = 0;
  // Makes a 3-second Matroska file with test video and a sine tone; the source file is removed
  // once read, so only the published copy is left.
  run_shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=duration=3:size=160x120:rate=10 "
      "-f lavfi -i sine=frequency=440:duration=3 -c:v mpeg4 -c:a mp2 -shortest '" + media + "' 2>&1",
      &status);
  ASSERT_EQ(status, 0);
  const std::string content = read_text(media);
  std::remove(media.c_str());
  TestTask* t = publish("clip.mkv", content);
  settings_.http_send_limit = 60000;
  start();
  const std::string out = run_shell("ffprobe -v error -show_entries format=duration:stream=codec_type -of csv=p=0 '" +
                                  url(t, "clip.mkv", static_cast<uint32_t>(content.size())) + "' 2>&1",
                              &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("video"), std::string::npos) << out;
  EXPECT_NE(out.find("audio"), std::string::npos) << out;
  // Searching from size − 2 skips the final newline, so the last line holds the duration printed
  // by -show_entries.
  const size_t last_line = out.find_last_of('\n', out.size() - 2);
  const double duration = std::atof(out.c_str() + (last_line == std::string::npos ? 0 : last_line + 1));
  EXPECT_NEAR(duration, 3.0, 0.2) << out;
}

// Out of descriptors, accept fails; the listener must stay and take the waiting client as soon
// as descriptors are free again (it used to be closed until a restart).
TEST_F(HttpGatewayClientsTest, OutOfDescriptorsTheListenerWaitsAndRecovers) {
  if (test::kSanitizerNeedsDescriptors)
    GTEST_SKIP() << "the sanitizer's own checks need free descriptors";
  TestTask* t = publish("d.rmvb", pattern(3000, 4));
  start();
  Socket early = connect_from("127.0.0.41", port_);
  // The waiting socket is made and bound before the shortage because creating it needs a
  // descriptor of its own.
  Socket waiting = Socket::tcp();
  ASSERT_TRUE(early.valid() && waiting.valid());
  ASSERT_EQ(bind_ipv4(waiting.get(), ip("127.0.0.42"), 0), NetError::kOk);
  ASSERT_TRUE(connections_become(*gateway_, 1));  // taken before the shortage

  // Take every descriptor left under a lowered limit, so that the gateway's accept fails.
  test::DescriptorShortage shortage;
  ASSERT_TRUE(shortage.ok());
  // The connect succeeds with no accept by the gateway, because the kernel completes it into the
  // listen backlog.
  ASSERT_EQ(connect_ipv4(waiting.get(), ip("127.0.0.1"), port_), NetError::kOk);  // queued by the kernel
  ASSERT_TRUE(send_text(waiting, request_line(t, "d.rmvb", 3000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // accepts fail meanwhile
  // A connection taken before the shortage is still served.
  ASSERT_TRUE(send_text(early, request_line(t, "d.rmvb", 3000, "", "HEAD")));
  // The head is read before the release, so the early connection is shown to be served during the
  // shortage.
  const std::string early_head = read_head(early, nullptr);

  shortage.release();
  EXPECT_EQ(early_head.rfind("HTTP/1.1 200 OK", 0), 0u) << early_head;
  std::string body;
  // The waiting client must be answered within 10 seconds of the release, with no restart.
  const std::string head = read_head(waiting, &body, 10000);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u) << "the waiting client is taken once descriptors are free";
  // A new connection after recovery shows the listener still accepts.
  Socket later = connect_from("127.0.0.43", port_);
  ASSERT_TRUE(send_text(later, request_line(t, "d.rmvb", 3000, "", "HEAD")));
  EXPECT_EQ(read_head(later, nullptr).rfind("HTTP/1.1 200 OK", 0), 0u);
}

}  // namespace
}  // namespace wexa
