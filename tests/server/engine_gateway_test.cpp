// An HTTP gateway over the real engine: a media file made by ffmpeg and published
// by the engine is probed and fetched over its gateway URL, and removing a task that a
// client streams restarts the gateway first.
#include <cstdlib>
#include <fstream>

#include "common/link_hash.h"
#include "gateway/http_gateway.h"
#include "tests/server/engine_fixture.h"
#include "tests/support/shell_posix.h"

namespace wexa::test {
namespace {

// Fixture whose engine is built with this test's gateway in its options, while the gateway,
// started after the engine, takes its tasks from that engine.
class EngineGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine streams through this test's own gateway, never the process's.
    eut = std::make_unique<EngineUnderTest>("gateway", [&](Engine::Options& o) { o.gateway = &gateway; });
    ASSERT_EQ(eut->start(), 0);
    gateway.set_port(0);
    gateway.set_task_source(eut->engine.get());
    ASSERT_EQ(gateway.start(), 0);
  }
  void TearDown() override {
    gateway.stop();
    gateway.set_task_source(nullptr);
  }
  // Builds the gateway path as /<total size>/<link hash text>/<name>, the same shape as the
  // hand-written request "GET /3000000/<hash>/long.rmvb" in the removal test.
  std::string url(Task* t, const std::string& name, uint64_t total) const {
    return "http://127.0.0.1:" + std::to_string(gateway.port()) + "/" + std::to_string(total) + "/" +
           link_hash_text(t->hash()) + "/" + name;
  }
  // Declared before the gateway because members are constructed in order and the gateway is built
  // from these settings.
  Settings settings;  // the gateway's: its send limit
  HttpGateway gateway{settings};
  std::unique_ptr<EngineUnderTest> eut;
};

TEST_F(EngineGatewayTest, FfprobeAndCurlReadAPublishedFile) {
  // The test needs the external ffmpeg, ffprobe and curl programs, so it is skipped when any is
  // missing.
  if (!have_program("ffmpeg") || !have_program("ffprobe") || !have_program("curl")) GTEST_SKIP() << "ffmpeg or curl is not installed";
  std::filesystem::create_directories(eut->home.root + "Media");
  const std::string path = eut->home.root + "Media/clip.avi";
  int status = 0;
  // A four-second clip with one video and one audio stream, which the probe below expects to find.
  run_shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=duration=4:size=160x120:rate=10 "
        "-f lavfi -i sine=frequency=440:duration=4 -c:v mpeg4 -c:a mp2 -shortest '" + path + "' 2>&1",
        &status);
  ASSERT_EQ(status, 0);
  Task* t = eut->engine->publish(path, open_settings());
  ASSERT_NE(t, nullptr);
  const auto size = std::filesystem::file_size(path);
  // The send limit is raised before the probe and the curl fetch read the file through the
  // gateway.
  settings.http_send_limit = 60000;

  const std::string probe = run_shell("ffprobe -v error -show_entries format=duration:stream=codec_type -of csv=p=0 '" +
                                      url(t, "clip.avi", size) + "' 2>&1",
                                  &status);
  EXPECT_EQ(status, 0) << probe;
  EXPECT_NE(probe.find("video"), std::string::npos) << probe;
  EXPECT_NE(probe.find("audio"), std::string::npos) << probe;
  // The search starts at size minus 2 to step over the trailing newline, so atof reads the last
  // line: for "video\naudio\n4.000000\n" it reads 4.000000.
  const size_t line = probe.find_last_of('\n', probe.size() - 2);
  EXPECT_NEAR(std::atof(probe.c_str() + (line == std::string::npos ? 0 : line + 1)), 4.0, 0.2) << probe;

  const std::string out = eut->home.root + "fetched.avi";
  run_shell("curl -s --noproxy '*' --max-time 20 -o '" + out + "' '" + url(t, "clip.avi", size) + "'", &status);
  EXPECT_EQ(status, 0);
  std::ifstream a(path, std::ios::binary), b(out, std::ios::binary);
  // Both files are read whole and compared byte for byte, so any lost or altered range fails.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(a), {}) == std::string(std::istreambuf_iterator<char>(b), {}));
  settings.http_send_limit = 16;
}

TEST_F(EngineGatewayTest, RemovingAStreamedTaskRestartsTheGatewayFirst) {
  std::filesystem::create_directories(eut->home.root + "Media");
  const std::string path = eut->home.root + "Media/long.rmvb";
  // 3,000,000 bytes, the same total that the request path below names.
  write_bytes(path, pattern_bytes(3'000'000, 5));
  Task* t = eut->engine->publish(path, open_settings());
  ASSERT_NE(t, nullptr);
  // A send limit of 16 keeps the response in flight, so the task is still being streamed when it
  // is removed.
  settings.http_send_limit = 16;

  Socket c = Socket::tcp();
  ASSERT_EQ(connect_ipv4(c.get(), loopback(), gateway.port()), NetError::kOk);
  const std::string req = "GET /3000000/" + link_hash_text(t->hash()) + "/long.rmvb HTTP/1.1\r\n\r\n";
  ASSERT_EQ(send_bytes(c.get(), req.data(), req.size()), static_cast<long>(req.size()));
  char buf[65536];
  // The first bytes show the gateway is serving the task before the removal starts.
  ASSERT_TRUE(wait_readable(c.get(), 30000));
  ASSERT_GT(recv_bytes(c.get(), buf, sizeof buf), 0);
  EXPECT_TRUE(gateway.has_task(t));

  const TaskHash hash = t->hash();
  EXPECT_EQ(eut->engine->remove_task(eut->engine->handle_of(t)), 0);
  EXPECT_EQ(eut->engine->find_by_hash(hash), nullptr);
  // The client was let go; what it still reads ends in the close.
  long n = 1;
  // Reads until the server closes, the socket stops being readable, or 100 reads pass; n stays
  // positive only while data still arrives.
  for (int i = 0; i < 100 && n > 0; ++i) {
    if (!wait_readable(c.get(), 30000)) break;
    n = recv_bytes(c.get(), buf, sizeof buf);
  }
  EXPECT_LE(n, 0);
  // The gateway listens again and knows no such task.
  Socket again = Socket::tcp();
  // Connecting to the same port again shows the gateway listening after its restart.
  ASSERT_EQ(connect_ipv4(again.get(), loopback(), gateway.port()), NetError::kOk);
  ASSERT_EQ(send_bytes(again.get(), req.data(), req.size()), static_cast<long>(req.size()));
  ASSERT_TRUE(wait_readable(again.get(), 30000));
  n = recv_bytes(again.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  // The exact reply is expected: a status line with no headers or body.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 404 Not Found\r\n\r\n");
}

}  // namespace
}  // namespace wexa::test
