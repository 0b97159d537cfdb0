// The single-instance lock and the window socket, between real processes (instance_probe) and
// inside this one, in a private runtime folder.
#include "platform/instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ticks.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace wexa {
namespace {

namespace fs = std::filesystem;
const char* kLock = "ZERERADAZO-RADOZA";
const char* kClass = "WEXAPlayerServerwnd";

using test::wait_for;

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    out_ = root_ + "probe.out";
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    setenv("PROBE_OUT", out_.c_str(), 1);
    unsetenv("PROBE_WINDOW");
  }
  void TearDown() override {
    if (probe_ > 0) {
      kill(probe_, SIGKILL);
      waitpid(probe_, nullptr, 0);
    }
  }

  std::string notes() {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Starts the probe and waits until it holds the lock (and serves the window).
  void start_probe() {
    probe_ = fork();
    if (probe_ == 0) {
      execl(WEXA_INSTANCE_PROBE, WEXA_INSTANCE_PROBE, kLock, kClass, nullptr);
      _exit(127);
    }
    ASSERT_GT(probe_, 0);
    ASSERT_TRUE(wait_for([&] { return notes().find("ready") != std::string::npos; }))
        << notes();
  }

  // The probe's exit status once it has ended by itself (-1 when it did not).
  int wait_probe_end() {
    int status = 0;
    bool ended = wait_for([&] { return waitpid(probe_, &status, WNOHANG) == probe_; });
    if (!ended) return -1;
    probe_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  test::TempDir dir_{"inst"};
  std::string root_ = dir_.path(), out_;
  pid_t probe_ = -1;
};

TEST_F(InstanceTest, LockHeldByOneProcessIsSeenByAnother) {
  EXPECT_FALSE(instance_lock_held(kLock));
  start_probe();
  EXPECT_TRUE(instance_lock_held(kLock));
  InstanceLock mine;
  EXPECT_FALSE(mine.acquire(kLock));
  EXPECT_FALSE(mine.held());

  // A holder that is killed leaves no lock behind.
  kill(probe_, SIGKILL);
  waitpid(probe_, nullptr, 0);
  probe_ = -1;
  EXPECT_FALSE(instance_lock_held(kLock));
  ASSERT_TRUE(mine.acquire(kLock));

  // Now this process holds it: a second process is refused, a look does not take it.
  EXPECT_TRUE(instance_lock_held(kLock));
  pid_t second = fork();
  if (second == 0) {
    execl(WEXA_INSTANCE_PROBE, WEXA_INSTANCE_PROBE, kLock, kClass, nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(notes(), "ready\nbusy\n");

  // Within one process, two holders exclude each other as well; moving keeps the lock.
  InstanceLock other;
  EXPECT_FALSE(other.acquire(kLock));
  InstanceLock moved = std::move(mine);
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(other.acquire(kLock));
  moved.release();
  EXPECT_FALSE(instance_lock_held(kLock));
  EXPECT_TRUE(other.acquire(kLock));
  EXPECT_FALSE(instance_lock_held("another name"));
}

TEST_F(InstanceTest, ActivateAndDestroyReachTheRunningInstance) {
  EXPECT_FALSE(find_window(kClass));
  EXPECT_FALSE(send_window_message(kClass, WindowMessage::kActivate));
  start_probe();
  EXPECT_TRUE(find_window(kClass));
  EXPECT_FALSE(find_window("OtherClass"));
  EXPECT_TRUE(send_window_message(kClass, WindowMessage::kActivate));
  EXPECT_TRUE(send_window_message(kClass, WindowMessage::kActivate));
  EXPECT_TRUE(send_window_message(kClass, WindowMessage::kDestroy));
  EXPECT_EQ(wait_probe_end(), 0);
  EXPECT_EQ(notes(), "ready\nactivate\nactivate\ndestroy\nexit\n");
  EXPECT_FALSE(find_window(kClass));
  EXPECT_FALSE(instance_lock_held(kLock));
}

TEST_F(InstanceTest, KilledInstanceLeavesNoWindowAndTheNextOneServes) {
  start_probe();
  kill(probe_, SIGKILL);
  waitpid(probe_, nullptr, 0);
  probe_ = -1;
  // The socket file stays behind, but nobody answers on it.
  EXPECT_FALSE(find_window(kClass));
  EXPECT_FALSE(send_window_message(kClass, WindowMessage::kDestroy, 500));

  fs::remove(out_);
  start_probe();
  EXPECT_TRUE(send_window_message(kClass, WindowMessage::kDestroy));
  EXPECT_EQ(wait_probe_end(), 0);
}

TEST_F(InstanceTest, ListenerAnswersAfterItsHandlerAndIgnoresOtherWords) {
  std::atomic<int> activates{0}, destroys{0};
  std::atomic<bool> handler_done{false};
  WindowListener listener;
  std::string why;
  ASSERT_TRUE(listener.start(kClass, [&](WindowMessage m) {
    sleep_ms(200);  // the sender waits for this
    (m == WindowMessage::kActivate ? activates : destroys)++;
    handler_done = true;
  }, &why)) << why;

  // Raw senders: a word with other letter case, a longer one, silence, then a real word.
  std::string path = root_ + "wexa/" + kClass + ".sock";
  for (const char* raw : {"Activate\n", "destroy now\n", "", "destroy"}) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    send(s, raw, std::strlen(raw), MSG_NOSIGNAL);
    shutdown(s, SHUT_WR);
    char buf[8] = {};
    ssize_t n = recv(s, buf, sizeof buf, 0);
    close(s);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
              std::string(raw) == "destroy" ? "ok\n" : "")
        << raw;
  }
  EXPECT_EQ(activates.load(), 0);
  EXPECT_EQ(destroys.load(), 1);

  handler_done = false;
  EXPECT_TRUE(send_window_message(kClass, WindowMessage::kActivate));
  EXPECT_TRUE(handler_done.load());  // synchronous: answered only after the handler ran
  EXPECT_EQ(activates.load(), 1);

  listener.stop();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(send_window_message(kClass, WindowMessage::kActivate, 500));
  EXPECT_EQ(activates.load(), 1);

  // The runtime folder is this user's alone.
  EXPECT_EQ(fs::status(root_ + "wexa").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace wexa
