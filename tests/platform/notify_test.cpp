// Start-up notices: delivered as datagrams to the socket NOTIFY_SOCKET names, nothing at all
// without it.
#include "platform/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/files.h"

namespace wexa {
namespace {

class NotifySocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_ / "notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    timeval tv{5, 0};  // a lost notice fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    if (fd_ >= 0) close(fd_);
  }
  std::string receive() {
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("<nothing>");
  }
  bool pending() {
    char b;
    return recv(fd_, &b, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

  test::TempDir dir_{"notify"};
  std::string path_;
  int fd_ = -1;
};

TEST_F(NotifySocket, EachNoticeIsOneDatagramOfItsAssignment) {
  EXPECT_TRUE(notify_ready());
  EXPECT_EQ(receive(), "READY=1");
  EXPECT_TRUE(notify_stopping());
  EXPECT_EQ(receive(), "STOPPING=1");
  // A newline in the text would make the rest a second assignment.
  EXPECT_TRUE(notify_status("serving\nMAINPID=1"));
  EXPECT_EQ(receive(), "STATUS=serving MAINPID=1");
  EXPECT_FALSE(pending());
}

TEST_F(NotifySocket, NothingIsSentWithoutTheVariable) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(notify_ready());
  EXPECT_FALSE(notify_stopping());
  EXPECT_FALSE(pending());
}

TEST_F(NotifySocket, AGoneSocketIsAFailureNotACrash) {
  close(fd_);
  fd_ = -1;
  std::filesystem::remove(path_);
  EXPECT_FALSE(notify_ready());
}

}  // namespace
}  // namespace wexa
