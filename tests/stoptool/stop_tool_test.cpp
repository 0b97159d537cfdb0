// KillRD as a real process against the service-manager stand-in and a running manager.
#include "stoptool/stop_tool.h"

#include "common/process_state.h"
#include "server/config.h"
#include "stoptool_fixture.h"

namespace wexa {
namespace {

using StopTool = StopToolFixture;

TEST(StopToolWords, OnlyTheExactWordsAct) {
  struct Case {
    std::vector<const char*> args;
    StopToolAction action;
  };
  const Case cases[] = {
      {{"stop"}, StopToolAction::kStop},
      {{"remove"}, StopToolAction::kRemove},
      {{}, StopToolAction::kNone},
      {{""}, StopToolAction::kNone},
      {{"stop "}, StopToolAction::kNone},
      {{" stop"}, StopToolAction::kNone},
      {{"STOP"}, StopToolAction::kNone},
      {{"Remove"}, StopToolAction::kNone},
      {{"sto"}, StopToolAction::kNone},
      {{"stop", ""}, StopToolAction::kNone},
      {{"stop", "remove"}, StopToolAction::kNone},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"KillRD"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(nullptr);
    std::string shown;
    for (const char* a : c.args) shown += std::string("[") + a + "]";
    EXPECT_EQ(stop_tool_action(static_cast<int>(argv.size() - 1), argv.data()), c.action)
        << shown;
  }
}

TEST_F(StopTool, OtherWordsLeaveManagerAndServiceAlone) {
  ASSERT_TRUE(start_service());
  start_manager();
  const std::vector<std::vector<std::string>> words = {
      {"stop "}, {"STOP"}, {"Stop"}, {"remove "}, {"REMOVE"}, {}, {""}, {"stop", "remove"}};
  for (const auto& args : words) {
    EXPECT_EQ(killrd(args), 0);
  }
  sleep_ms(300);  // a wrong action would have begun by now
  EXPECT_EQ(state(), ServiceState::kRunning);
  EXPECT_TRUE(manager_running());
  EXPECT_EQ(manager_notes(), "ready\n");
}

TEST_F(StopTool, StopClosesTheManagerAndStopsTheService) {
  ASSERT_TRUE(start_service());
  start_manager();
  EXPECT_EQ(killrd({"stop"}), 0);
  EXPECT_TRUE(manager_ended());
  EXPECT_EQ(manager_notes(), "ready\ndestroy\nexit\n");
  EXPECT_TRUE(wait_for([&] { return state() == ServiceState::kStopped; }));
  // Stopped, not deleted.
  EXPECT_EQ(ServiceManager(scm_).exists(kServiceName), ServiceError::kOk);
}

TEST_F(StopTool, StopWorksWithoutAManagerAndWithAManagerWithoutWindow) {
  ASSERT_TRUE(start_service());
  EXPECT_EQ(killrd({"stop"}), 0);
  EXPECT_TRUE(wait_for([&] { return state() == ServiceState::kStopped; }));

  // The lock is held but no window answers: the service action still runs.
  ASSERT_TRUE(start_service());
  start_manager(false);
  EXPECT_EQ(killrd({"stop"}), 0);
  EXPECT_TRUE(wait_for([&] { return state() == ServiceState::kStopped; }));
  EXPECT_TRUE(manager_running());
}

TEST_F(StopTool, RemoveMarksARunningServiceAndDeletesAStoppedOne) {
  ASSERT_TRUE(start_service());
  start_manager();
  EXPECT_EQ(killrd({"remove"}), 0);
  EXPECT_TRUE(manager_ended());
  // Still running, marked: it cannot be started or registered again, and it goes once stopped.
  sleep_ms(300);
  EXPECT_EQ(state(), ServiceState::kRunning);
  ServiceConfig cfg;
  cfg.name = kServiceName;
  cfg.binary_path = WEXA_SERVICE_PROBE;
  EXPECT_EQ(ServiceManager(scm_).create(cfg), ServiceError::kMarkedForDelete);
  EXPECT_EQ(killrd({"stop"}), 0);
  EXPECT_TRUE(wait_for([&] { return state() == ServiceState{0}; }));

  // A stopped service goes at once; with none left, both words still end with 0.
  ASSERT_EQ(ServiceManager(scm_).create(cfg), ServiceError::kOk);
  EXPECT_EQ(killrd({"remove"}), 0);
  EXPECT_EQ(state(), ServiceState{0});
  EXPECT_EQ(killrd({"remove"}), 0);
  EXPECT_EQ(killrd({"stop"}), 0);
  setenv("WEXA_SCM_DIR", (root_ + "no/such/folder/").c_str(), 1);
  EXPECT_EQ(killrd({"stop"}), 0);
  EXPECT_EQ(killrd({"remove"}), 0);
}

// The service as the server installs it: WexaServer -I, then an uninstaller's "stop" and
// "remove", with the manager's start in between.
TEST_F(StopTool, StopsAndRemovesTheServiceTheServerInstalled) {
  {
    ProcessState ps;
    ps.program_folder = home_;
    Config c(ps);
    c.load();
    ps.settings.http_port = test::free_port();
    ASSERT_TRUE(c.save());
  }
  ASSERT_EQ(run(WEXA_SERVER_BIN, {"-I"}), 0);
  ASSERT_EQ(state(), ServiceState::kRunning) << read_text(root_ + "run.out");

  start_manager();
  EXPECT_EQ(killrd({"stop"}), 0);
  EXPECT_TRUE(manager_ended());
  EXPECT_TRUE(wait_for([&] { return state() == ServiceState::kStopped; }));

  // The manager starts it again with its status wait.
  ServerService service(scm_);
  std::string out;
  {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(service.start_and_wait(f));
    fclose(f);
    out.assign(buf, len);
    free(buf);
  }
  EXPECT_EQ(out, "Service start pending.\nRunService SUCCESS.\n");

  EXPECT_EQ(killrd({"remove"}), 0);
  sleep_ms(300);
  EXPECT_EQ(state(), ServiceState::kRunning);
  EXPECT_EQ(killrd({"stop"}), 0);
  EXPECT_TRUE(wait_for([&] { return state() == ServiceState{0}; }));
}

}  // namespace
}  // namespace wexa
