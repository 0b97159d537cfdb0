#include "server/service_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "gateway/ip_rules.h"
#include "platform/service.h"
#include "protocol/exchange.h"
#include "protocol/replies.h"
#include "protocol/requests.h"
#include "tests/nat/upnp_test_gateway.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace wexa {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::can_connect;
using test::free_port;
using test::read_text;
using test::wait_for;

// A port held by "someone else": listening on every address, as a program holding it would.
// Any free port unless one is named.
class Listener {
 public:
  explicit Listener(uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// A private program folder, service database and ports; WexaServer runs as a real process.
class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    home_ = root_ + "home/";
    scm_ = root_ + "scm/";
    fs::create_directories(home_);
    control_port_ = free_port();
    http_port_ = free_port();
    // Any free peer port: a port chosen here could be taken by the time the server listens.
    test::set_server_environment({home_, scm_, control_port_, 0});
    write_config({});
  }

  void TearDown() override {
    ServiceManager scm(scm_);
    ServiceStatus st;
    if (scm.query(kServiceName, &st) == ServiceError::kOk && st.process_id) {
      kill(static_cast<pid_t>(st.process_id), SIGKILL);
    }
  }

  // Writes Wexa.cfg before the first start, so the HTTP port is a free one.
  void write_config(const std::vector<Job>& jobs) {
    ProcessState ps;
    ps.program_folder = home_;
    Config c(ps);
    c.load();
    ps.settings.http_port = http_port_;
    for (const Job& j : jobs) c.record_job(j);
    ASSERT_TRUE(c.save());
  }

  // Runs WexaServer with the arguments to its end; its exit code (-1 on a time-out).
  int run(const std::vector<std::string>& args) { return test::run_to_exit(WEXA_SERVER_BIN, args, root_ + "cmd.out"); }

  // WexaServer in the foreground, its output in out.
  test::ChildProcess spawn(const std::string& out) {
    test::ChildProcess server;
    EXPECT_TRUE(server.start(WEXA_SERVER_BIN, {}, out));
    return server;
  }

  ServiceState state() {
    ServiceStatus st;
    ServiceManager scm(scm_);
    return scm.query(kServiceName, &st) == ServiceError::kOk ? st.current_state
                                                             : ServiceState{0};
  }
  bool service_exists() { return ServiceManager(scm_).exists(kServiceName) == ServiceError::kOk; }

  test::TempDir dir_{"host"};
  std::string root_, home_, scm_;
  uint16_t control_port_ = 0, http_port_ = 0;
  test::ChildProcess foreground_;  // ended (killed) by the fixture when still running
};

TEST_F(ServerProcessTest, CommandLineDrivesTheService) {
  // -I installs and starts: the server answers on its control port.
  ASSERT_EQ(run({"-I"}), 0);
  ServiceConfig cfg;
  ASSERT_EQ(ServiceManager(scm_).query_config(kServiceName, &cfg), ServiceError::kOk);
  EXPECT_EQ(cfg.binary_path, fs::canonical(WEXA_SERVER_BIN).string());
  EXPECT_EQ(cfg.start_type, ServiceStartType::kAutoStart);
  EXPECT_EQ(cfg.description, kServiceDescription);
  EXPECT_EQ(state(), ServiceState::kRunning);
  EXPECT_TRUE(wait_for([&] { return can_connect(control_port_); }));

  // -I again: the create fails, the start of the running service fails; still exit 0.
  EXPECT_EQ(run({"-I"}), 0);
  EXPECT_EQ(state(), ServiceState::kRunning);

  // -S stops it: the stopped state is reported after the 1 s pause, and the port closes.
  EXPECT_EQ(run({"-S"}), 0);
  EXPECT_TRUE(wait_for([&] { return state() == ServiceState::kStopped; }));
  EXPECT_TRUE(wait_for([&] { return !can_connect(control_port_); }));
  ProcessState ps;
  ps.program_folder = home_;
  EXPECT_EQ(Config(ps).load(), ConfigLoad::loaded);

  // -R starts it again.
  EXPECT_EQ(run({"-R"}), 0);
  EXPECT_EQ(state(), ServiceState::kRunning);
  EXPECT_TRUE(wait_for([&] { return can_connect(control_port_); }));

  // -U stops and deletes it; the record goes once the process has stopped.
  EXPECT_EQ(run({"-U"}), 0);
  EXPECT_TRUE(wait_for([&] { return !service_exists(); }));
  EXPECT_TRUE(wait_for([&] { return !can_connect(control_port_); }));
}

TEST_F(ServerProcessTest, UnknownArgumentsAreRefusedWithTheUsage) {
  for (const char* arg : {"-X", "I", "-i", "-", "--install", "", "/I"}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(run({arg}), 2);
    EXPECT_NE(read_text(root_ + "cmd.out").find("usage: WexaServer"), std::string::npos);
    EXPECT_FALSE(service_exists());
    EXPECT_FALSE(fs::exists(home_ + "Data"));  // no start-up ran
  }
  for (const char* arg : {"--help", "-h"}) {
    EXPECT_EQ(run({arg}), 0);
    EXPECT_EQ(read_text(root_ + "cmd.out").rfind("usage: WexaServer", 0), 0u);
  }
  EXPECT_EQ(run({"--version"}), 0);
  EXPECT_EQ(read_text(root_ + "cmd.out"), "WexaServer " WEXA_VERSION "\n");
  EXPECT_FALSE(service_exists());
  // Only the first two characters count.
  EXPECT_EQ(run({"-Ixyz"}), 0);
  EXPECT_TRUE(service_exists());
  EXPECT_EQ(run({"-Uxyz"}), 0);
  EXPECT_TRUE(wait_for([&] { return !service_exists(); }));
}

// What each action says, and its exit code when there is nothing to act on.
TEST_F(ServerProcessTest, ActionsWithoutAServiceFailAndSaySo) {
  struct Case {
    const char* arg;
    const char* said;
  } cases[] = {
      {"-R", "could not be started: "},
      {"-S", "could not be stopped: "},
      {"-U", "could not be removed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(run({c.arg}), 1);
    const std::string said = read_text(root_ + "cmd.out");
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_NE(said.find(" error: "), std::string::npos) << said;
  }
}

// A service whose start-up fails (its control port is held by someone else) is reported by -R
// with a non-zero exit, and its output is kept across starts for the operator to read.
TEST_F(ServerProcessTest, StartReportsAServiceThatDiedAtOnce) {
  Listener blocker;
  ASSERT_TRUE(blocker.ok());
  setenv("WEXA_CONTROL_PORT", std::to_string(blocker.port()).c_str(), 1);
  ASSERT_EQ(run({"-I"}), 1);
  std::string said = read_text(root_ + "cmd.out");
  EXPECT_NE(said.find("is installed"), std::string::npos) << said;
  EXPECT_NE(said.find("stopped during its start (exit code 1); see " + scm_), std::string::npos) << said;
  EXPECT_EQ(state(), ServiceState::kStopped);

  ASSERT_EQ(run({"-R"}), 1);
  const std::string log = ServiceManager(scm_).log_path(kServiceName);
  const std::string kept = read_text(log);
  size_t first = kept.find("control port 127.0.0.1:" + std::to_string(blocker.port()) + " cannot be opened");
  ASSERT_NE(first, std::string::npos) << kept;
  EXPECT_NE(kept.find("cannot be opened", first + 1), std::string::npos) << "the first run's lines are gone:\n"
                                                                          << kept;
  EXPECT_EQ(run({"-U"}), 0);
}

// The ports the operator chose are the ones used: one that is taken ends the start with a line
// that says so and a non-zero exit (a unit's Restart=on-failure relies on it).
TEST_F(ServerProcessTest, TakenPortsEndTheStartWithAReason) {
  Listener blocker;
  ASSERT_TRUE(blocker.ok());
  struct Case {
    const char* variable;
    std::string said;
  } cases[] = {
      {"WEXA_CONTROL_PORT", "control port 127.0.0.1:" + std::to_string(blocker.port()) + " cannot be opened"},
      {"WEXA_PEER_PORT", "peer port " + std::to_string(blocker.port()) + " is taken by another program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    setenv("WEXA_CONTROL_PORT", std::to_string(control_port_).c_str(), 1);
    setenv("WEXA_PEER_PORT", "0", 1);
    setenv(c.variable, std::to_string(blocker.port()).c_str(), 1);
    EXPECT_EQ(run({}), 1);
    const std::string said = read_text(root_ + "cmd.out");
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(said.find("WexaServer started"), std::string::npos) << said;
  }
}

TEST_F(ServerProcessTest, ForegroundStopsOnSignalAndLeavesValidConfig) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    foreground_ = spawn(root_ + "fg.out");
    ASSERT_TRUE(wait_for([&] { return can_connect(control_port_); }));
    EXPECT_TRUE(fs::exists(home_ + "Data/AD"));
    EXPECT_TRUE(fs::exists(home_ + "FlexLog"));
    EXPECT_TRUE(fs::exists(home_ + "Media"));
    foreground_.signal(sig);
    ASSERT_TRUE(foreground_.wait_end());
    EXPECT_EQ(foreground_.exit_code(), 0) << foreground_.status();
    ProcessState ps;
    ps.program_folder = home_;
    Config c(ps);
    EXPECT_EQ(c.load(), ConfigLoad::loaded);
    EXPECT_EQ(ps.settings.http_port.load(), http_port_);
  }
}

TEST_F(ServerProcessTest, StopDuringStartupDelayEndsTheProcess) {
  setenv("WEXA_STARTUP_DELAY_MS", "600000", 1);
  const std::string out = root_ + "fg.out";
  foreground_ = spawn(out);
  // The configuration line comes before the delay.
  ASSERT_TRUE(wait_for([&] { return read_text(out).find("tcp connecting limit") != std::string::npos; }));
  foreground_.signal(SIGTERM);
  ASSERT_TRUE(foreground_.wait_end()) << read_text(out);
  EXPECT_EQ(foreground_.exit_code(), 0) << foreground_.status();
}

TEST_F(ServerProcessTest, JobsReplayEvenWhenTheGatewayCannotStart) {
  // A real media file, so that the engine can publish it again.
  fs::create_directories(home_ + "Media");
  std::ofstream(home_ + "Media/a.mp4", std::ios::binary) << std::string(50000, 'v');
  Job j;
  j.content_path = home_ + "Media/a.mp4";
  j.kind = to_byte(TaskCategory::kPublished);
  // Someone else holds the HTTP port: taken first (a port chosen and bound later may have
  // gone to another process on a busy machine), then written into the configuration.
  Listener blocker;
  ASSERT_TRUE(blocker.ok());
  http_port_ = blocker.port();
  write_config({j});

  const std::string out = root_ + "fg.out";
  foreground_ = spawn(out);
  EXPECT_TRUE(wait_for([&] { return read_text(out).find("job replay: 1 of 1") != std::string::npos; }))
      << read_text(out);
  EXPECT_NE(read_text(out).find("HTTP gateway could not start on port " + std::to_string(http_port_)),
            std::string::npos)
      << read_text(out);
  // The replay runs on its own thread, started before the control port opens.
  EXPECT_TRUE(wait_for([&] { return can_connect(control_port_); }));
  foreground_.stop(SIGTERM);
}

TEST_F(ServerProcessTest, SecondServerOnTheSameFolderRefusesToStart) {
  const std::string out1 = root_ + "first.out", out2 = root_ + "second.out";
  foreground_ = spawn(out1);
  ASSERT_TRUE(wait_for([&] { return can_connect(control_port_); })) << read_text(out1);
  // Its own ports, so that only the folder is shared.
  const uint16_t second_control = free_port();
  setenv("WEXA_CONTROL_PORT", std::to_string(second_control).c_str(), 1);
  test::ChildProcess second = spawn(out2);
  ASSERT_TRUE(second.wait_end()) << "the second server kept running:\n" << read_text(out2);
  EXPECT_GT(second.exit_code(), 0) << second.status();
  const std::string said = read_text(out2);
  EXPECT_NE(said.find("another WexaServer runs on the program folder " + home_), std::string::npos) << said;
  EXPECT_NE(said.find("process " + std::to_string(foreground_.pid())), std::string::npos) << said;
  EXPECT_FALSE(can_connect(second_control));
  EXPECT_TRUE(can_connect(control_port_));  // the first one serves on

  // Once the first has ended, however it ended, the folder is free again.
  foreground_.stop(SIGKILL);
  foreground_ = spawn(out2);
  EXPECT_TRUE(wait_for([&] { return can_connect(second_control); })) << read_text(out2);
}

// A start right after a stop (the stopping server still holds the folder for a moment) waits
// for the folder instead of failing.
TEST_F(ServerProcessTest, StartWhileTheFolderIsStillHeldWaitsForIt) {
  const std::string out1 = root_ + "first.out", out2 = root_ + "second.out";
  foreground_ = spawn(out1);
  ASSERT_TRUE(wait_for([&] { return can_connect(control_port_); })) << read_text(out1);
  const uint16_t second_control = free_port();
  setenv("WEXA_CONTROL_PORT", std::to_string(second_control).c_str(), 1);
  test::ChildProcess second = spawn(out2);
  ASSERT_TRUE(wait_for([&] { return read_text(out2).find("waiting up to") != std::string::npos; }))
      << read_text(out2);
  foreground_.stop(SIGTERM);
  foreground_ = std::move(second);  // ended by the fixture
  EXPECT_TRUE(wait_for([&] { return can_connect(second_control); })) << read_text(out2);
}

// Behind a router (a private local address, no STUN answer) the server maps its peer port on
// the loopback test gateway. A mapping whose listener cannot start is deleted at once; the one
// in use is deleted at a clean stop.
TEST_F(ServerProcessTest, PortMappingsAreDeletedAtStopAndWhenTheListenerFails) {
  test::TestGateway gw(test::GatewayOptions{});
  setenv("WEXA_SSDP", ("127.0.0.1:" + std::to_string(gw.ssdp_port())).c_str(), 1);
  setenv("WEXA_LOCAL_ADDR", "10.0.0.5", 1);
  struct Unset {
    ~Unset() { unsetenv("WEXA_LOCAL_ADDR"); }
  } unset;
  // The first port tried (30000 + the address's last octet) is taken.
  Listener blocker(30005);
  if (!blocker.ok()) GTEST_SKIP() << "port 30005 is in use here";
  auto ports = [&](const char* action) {
    std::vector<std::string> out;
    for (const auto& r : gw.actions(action)) out.push_back(r.external_port);
    return out;
  };
  const std::string out = root_ + "fg.out";
  foreground_ = spawn(out);
  ASSERT_TRUE(wait_for([&] { return can_connect(control_port_); })) << read_text(out);
  const auto adds = ports("AddPortMapping");
  ASSERT_GE(adds.size(), 2u) << read_text(out);
  EXPECT_EQ(adds[0], "30005");
  const std::string used = adds.back();
  EXPECT_NE(read_text(out).find("peer port " + used), std::string::npos) << read_text(out);
  // Every mapping but the one in use is gone while the server runs.
  std::vector<std::string> failed(adds.begin(), adds.end() - 1);
  EXPECT_EQ(ports("DeletePortMapping"), failed);

  foreground_.signal(SIGTERM);
  ASSERT_TRUE(foreground_.wait_end());
  failed.push_back(used);
  EXPECT_EQ(ports("DeletePortMapping"), failed);
  EXPECT_NE(read_text(out).find("port mappings deleted: 1 of 1"), std::string::npos) << read_text(out);
}

// A folder publish killed part-way: every task that was already live has its job record.
TEST_F(ServerProcessTest, FolderPublishKilledPartWayKeepsTheRecordsOfLiveTasks) {
  const std::string media = home_ + "Media/many/";
  fs::create_directories(media);
  for (int i = 0; i < 50; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%02d.mp4", i);
    std::ofstream(media + name, std::ios::binary) << std::string(400000, static_cast<char>('a' + i % 26));
  }
  const std::string out = root_ + "fg.out";
  foreground_ = spawn(out);
  ASSERT_TRUE(wait_for([&] { return can_connect(control_port_); })) << read_text(out);
  control::ControlConnection conn;
  constexpr uint32_t kPatient = 30000;  // a loaded machine may answer slowly
  ASSERT_EQ(conn.connect(control_port_, kPatient), control::ExchangeError::kOk);
  std::vector<uint8_t> reply;
  ASSERT_EQ(conn.call(control::PublishRequest{media, ""}, &reply, kPatient), control::ExchangeError::kOk);
  size_t live = 0;
  ASSERT_TRUE(wait_for(
      [&] {
        if (conn.call(control::ListTasksRequest{media}, &reply, kPatient) != control::ExchangeError::kOk)
          return false;
        live = control::decode_task_list(reply).value.size();
        return live >= 5;
      }));
  foreground_.stop(SIGKILL);
  ProcessState ps;
  ps.program_folder = home_;
  Config c(ps);
  ASSERT_EQ(c.load(), ConfigLoad::loaded);
  // The task being published when the list was read may have gone live just before its record.
  EXPECT_GE(c.jobs().size() + 1, live) << read_text(out);
  EXPECT_GT(c.jobs().size(), 0u);
}

// What an operator reads under journald: every line with its priority and no stamp, the banner
// with the real ports, publish and withdraw events, peers refused by the IP rules (a burst
// gives few lines), and SIGHUP reloading the rules whole or keeping the old ones.
TEST_F(ServerProcessTest, OperatorLinesAndRulesReloadOnHangUp) {
  setenv("JOURNAL_STREAM", "8:12345", 1);
  struct Unset {
    ~Unset() { unsetenv("JOURNAL_STREAM"); }
  } unset;
  const std::string media = home_ + "Media/show/";
  fs::create_directories(media);
  std::ofstream(media + "a.mp4", std::ios::binary) << std::string(50000, 'v');
  const std::string out = root_ + "fg.out";
  foreground_ = spawn(out);
  auto said = [&](const std::string& text) { return read_text(out).find(text) != std::string::npos; };
  ASSERT_TRUE(wait_for([&] { return said("<6>WexaServer started: peer port "); })) << read_text(out);
  const std::string text = read_text(out);
  const size_t at = text.find("peer port ") + 10;
  const auto peer_port = static_cast<uint16_t>(std::stoi(text.substr(at)));
  const size_t udp = text.find(", UDP port ", at);
  ASSERT_NE(udp, std::string::npos) << text;
  EXPECT_NE(std::stoi(text.substr(udp + 11)), 0) << text;
  EXPECT_TRUE(said("<6>NAT type: blocked")) << text;

  // A publish: started and finished, with the size.
  control::ControlConnection conn;
  constexpr uint32_t kPatient = 30000;
  ASSERT_EQ(conn.connect(control_port_, kPatient), control::ExchangeError::kOk);
  std::vector<uint8_t> reply;
  ASSERT_EQ(conn.call(control::PublishRequest{media, ""}, &reply, kPatient), control::ExchangeError::kOk);
  EXPECT_TRUE(wait_for([&] { return said("<6>publish " + media + "a.mp4: finished, 50000 bytes in "); }))
      << read_text(out);
  EXPECT_TRUE(said("<6>publish " + media + "a.mp4: started"));

  // Rules that refuse loopback peers, taken at a hang-up.
  IpRulesSnapshot deny_loopback;
  deny_loopback.enabled = 1;
  deny_loopback.mode = IpRuleMode::kDenyList;
  deny_loopback.deny = {{0x7F000000, 0x7FFFFFFF}};
  std::ofstream(home_ + "iprule.rule", std::ios::binary) << format_ip_rules(deny_loopback);
  foreground_.signal(SIGHUP);
  ASSERT_TRUE(wait_for([&] { return said("<6>IP rules reloaded: on, deny-list, 0 allow and 1 deny ranges"); }))
      << read_text(out);
  const auto burst_began = Clock::now();
  constexpr int kBurst = 30;
  for (int i = 0; i < kBurst; ++i) can_connect(peer_port);
  const auto burst_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - burst_began).count();
  ASSERT_TRUE(wait_for([&] { return said("<6>peer 127.0.0.1 refused by the IP rules"); })) << read_text(out);
  auto refusal_lines = [&] {
    const std::string t = read_text(out);
    size_t n = 0;
    for (size_t p = t.find("refused by the IP rules"); p != std::string::npos; p = t.find("refused by the IP rules", p + 1))
      ++n;
    return n;
  };
  // At most one line a second, whatever the burst.
  EXPECT_LE(refusal_lines(), static_cast<size_t>(burst_seconds) + 2) << read_text(out);

  // A damaged file at the next hang-up: said, and the rules in force stay.
  std::ofstream(home_ + "iprule.rule", std::ios::binary) << "ifstart=1\r\nnonsense\r\n";
  foreground_.signal(SIGHUP);
  ASSERT_TRUE(wait_for([&] { return said("<3>IP rules not reloaded: " + home_ + "iprule.rule has a line"); }))
      << read_text(out);
  EXPECT_TRUE(said("the rules in force stay"));
  const size_t before = refusal_lines();
  // Still refused: a line comes once the one-second spacing has passed.
  EXPECT_TRUE(wait_for([&] {
    can_connect(peer_port);
    return refusal_lines() > before;
  })) << read_text(out);

  // A withdraw names what went.
  ASSERT_EQ(conn.call(control::WithdrawRequest{media}, &reply, kPatient), control::ExchangeError::kOk);
  EXPECT_TRUE(wait_for([&] { return said("<6>withdrawn " + media + "a.mp4: no longer offered"); }))
      << read_text(out);

  foreground_.signal(SIGTERM);
  ASSERT_TRUE(foreground_.wait_end());
  EXPECT_EQ(foreground_.exit_code(), 0) << foreground_.status();
  // Every line is a journal line: a priority and no stamp.
  std::istringstream lines(read_text(out));
  for (std::string line; std::getline(lines, line);) {
    ASSERT_GE(line.size(), 3u);
    EXPECT_TRUE(line[0] == '<' && line[2] == '>' && std::string("3467").find(line[1]) != std::string::npos) << line;
  }
}

// The replay walk with engine operations that succeed or fail by path.
bool ok_unless_bad(const Job& j) { return j.content_path.find("bad") == std::string::npos; }

TEST(JobReplay, FailedAndUnknownJobsAreDroppedInOrder) {
  test::TempDir tmp("replay");
  const std::string dir = tmp.path();
  ProcessState ps;
  ps.program_folder = dir;
  Config c(ps);
  c.load();
  struct Row {
    const char* path;
    uint8_t kind;
  };
  for (Row r : {Row{"/a", 1}, Row{"/bad1", 2}, Row{"/c", 3}, Row{"/d", 9}, Row{"/e", 4},
                Row{"/bad2", 1}, Row{"/g", 2}, Row{"/h", 0}}) {
    Job j;
    j.content_path = r.path;
    j.kind = r.kind;
    c.record_job(j);
  }
  const ReplayOps ops{ok_unless_bad, ok_unless_bad, ok_unless_bad};

  ps.running = false;  // a stop before the walk: nothing is replayed or dropped
  EXPECT_EQ(replay_jobs(c, ops), 0u);
  EXPECT_EQ(c.jobs().size(), 8u);

  ps.running = true;
  EXPECT_EQ(replay_jobs(c, ops), 4u);
  std::vector<std::string> kept;
  for (const Job& j : c.jobs()) kept.push_back(j.content_path);
  EXPECT_EQ(kept, (std::vector<std::string>{"/a", "/c", "/e", "/g"}));

  ProcessState again;
  again.program_folder = dir;
  Config saved(again);
  saved.load();
  EXPECT_EQ(saved.jobs().size(), 4u);  // the walk saved its result
}

}  // namespace
}  // namespace wexa
