// WexaServer under a Type=notify unit: a real server process, with NOTIFY_SOCKET naming a
// datagram socket of the test, says READY=1 only once its control port answers and STOPPING=1
// when it is told to stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "common/process_state.h"
#include "server/config.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"

namespace wexa {
namespace {

namespace fs = std::filesystem;

class NotifyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    home_ = root_ + "home/";
    fs::create_directories(home_);
    control_port_ = test::free_port();

    sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock_, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = root_ + "notify";
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    // Any free peer port: a port chosen here could be taken by the time the server listens.
    test::set_server_environment({home_, root_ + "scm/", control_port_, 0});
    // An HTTP port of its own, written before the first start.
    ProcessState ps;
    ps.program_folder = home_;
    Config c(ps);
    c.load();
    ps.settings.http_port = test::free_port();
    ASSERT_TRUE(c.save());
  }

  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    if (sock_ >= 0) close(sock_);
  }

  // The next notice, or "" when none came within the time-out (a loaded machine is slow).
  std::string next_notice(int seconds = 60) {
    timeval tv{seconds, 0};
    setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    ssize_t n = recv(sock_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  test::TempDir dir_{"notify-srv"};
  std::string root_, home_;
  uint16_t control_port_ = 0;
  int sock_ = -1;
  test::ChildProcess server_;  // killed by the fixture when still running
};

TEST_F(NotifyServerTest, ReadyOnceTheControlPortAnswersStoppingAtTheStop) {
  ASSERT_TRUE(server_.start(WEXA_SERVER_BIN, {}, root_ + "server.out"));

  ASSERT_EQ(next_notice(), "READY=1");
  EXPECT_TRUE(test::can_connect(control_port_));  // ready means answering, not merely started

  ASSERT_TRUE(server_.signal(SIGTERM));
  EXPECT_EQ(next_notice(), "STOPPING=1");
  ASSERT_TRUE(server_.wait_end());
  EXPECT_EQ(server_.exit_code(), 0) << server_.status();
}

}  // namespace
}  // namespace wexa
