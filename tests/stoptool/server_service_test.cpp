// The manager's service control against the stand-in, with the service probe as "Wexa Server":
// registration, the start with its status wait and debug lines, stop, delete and query.
#include "manager/service/server_service.h"

#include "manager/service/manager_instance.h"

#include "stoptool_fixture.h"

namespace wexa {
namespace {

using ServerServiceTest = StopToolFixture;

// Runs start_and_wait and returns what it wrote.
std::string start_and_wait(ServerService& s, bool* ok) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  *ok = s.start_and_wait(f);
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

TEST_F(ServerServiceTest, RegisterKeepsTheFirstRegistration) {
  ServerService s(scm_);
  EXPECT_FALSE(s.exists());
  EXPECT_EQ(s.state(), ServiceState::kStopped);  // a failed query reads stopped
  ASSERT_TRUE(s.register_program(server_program_in(kFixedInstallFolder)));
  ASSERT_TRUE(s.register_program(server_program_in("/elsewhere")));  // exists: ignored
  ServiceConfig cfg;
  ASSERT_EQ(ServiceManager(scm_).query_config(kServiceName, &cfg), ServiceError::kOk);
  EXPECT_EQ(cfg.binary_path, "/opt/wexa/WexaServer");
  EXPECT_EQ(cfg.display_name, kServiceName);
  EXPECT_EQ(cfg.start_type, ServiceStartType::kAutoStart);
  EXPECT_EQ(server_program_in("/elsewhere"), "/elsewhere/WexaServer");

  // A database that cannot be made is the "cannot open the service manager" failure.
  std::ofstream(root_ + "file") << "x";
  ServerService broken(root_ + "file/scm/");
  EXPECT_FALSE(broken.open());
  EXPECT_FALSE(broken.register_program(WEXA_SERVICE_PROBE));
}

TEST_F(ServerServiceTest, StartWaitsUntilRunningThenStopAndDelete) {
  ServerService s(scm_);
  ASSERT_TRUE(s.register_program(WEXA_SERVICE_PROBE));
  bool ok = false;
  EXPECT_EQ(start_and_wait(s, &ok), "Service start pending.\nRunService SUCCESS.\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(s.state(), ServiceState::kRunning);
  // A second start fails before it writes anything.
  EXPECT_EQ(start_and_wait(s, &ok), "");
  EXPECT_FALSE(ok);

  EXPECT_TRUE(s.stop());
  EXPECT_TRUE(wait_for([&] { return s.state() == ServiceState::kStopped; }));
  EXPECT_FALSE(s.stop());  // not running
  EXPECT_TRUE(s.remove());
  EXPECT_FALSE(s.exists());
  EXPECT_FALSE(s.remove());
  EXPECT_EQ(start_and_wait(s, &ok), "");
  EXPECT_FALSE(ok);
}

TEST_F(ServerServiceTest, WaitFollowsTheCheckPointAndGivesUpWhenItStalls) {
  ServerService s(scm_);
  ASSERT_TRUE(s.register_program(WEXA_SERVICE_PROBE));
  bool ok = false;

  // Three check points 1.2 s apart with a 3 s hint: the wait lasts through them.
  setenv("PROBE_MODE", "slowstart", 1);
  EXPECT_EQ(start_and_wait(s, &ok), "Service start pending.\nRunService SUCCESS.\n");
  EXPECT_TRUE(ok);
  EXPECT_NE(read_text(root_ + "service.out").find("pending 3"), std::string::npos);
  ASSERT_TRUE(s.stop());
  ASSERT_TRUE(wait_for([&] { return s.state() == ServiceState::kStopped; }));

  // No progress for longer than the 1.5 s hint: the wait ends with the status fields.
  setenv("PROBE_MODE", "stuck", 1);
  EXPECT_EQ(start_and_wait(s, &ok),
            "Service start pending.\n"
            "\nService not started. \n"
            "  Current State: 2\n"
            "  Exit Code: 0\n"
            "  Service Specific Exit Code: 0\n"
            "  Check Point: 1\n"
            "  Wait Hint: 1500\n");
  EXPECT_FALSE(ok);
  ServiceStatus st;
  ASSERT_TRUE(s.query(&st));
  ASSERT_NE(st.process_id, 0u);
  kill(static_cast<pid_t>(st.process_id), SIGKILL);
  ASSERT_TRUE(wait_for([&] { return s.state() == ServiceState::kStopped; }));

  // A service that reports stopped while starting: its exit codes are shown.
  setenv("PROBE_MODE", "fail", 1);
  std::string out = start_and_wait(s, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("  Current State: 1\n  Exit Code: 1066\n  Service Specific Exit Code: 42\n"),
            std::string::npos)
      << out;
}

TEST_F(ServerServiceTest, DeleteWhileRunningMarksAndTheRecordGoesAtStop) {
  ServerService s(scm_);
  ASSERT_TRUE(s.register_program(WEXA_SERVICE_PROBE));
  bool ok = false;
  start_and_wait(s, &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(s.remove());
  EXPECT_EQ(s.state(), ServiceState::kRunning);
  EXPECT_FALSE(s.remove());  // marked already
  EXPECT_TRUE(s.stop());
  EXPECT_TRUE(wait_for([&] { return !s.exists(); }));
}

// A second manager's start: the first one's window is asked to the front, and with a first one
// that has no window the second still ends.
TEST_F(ServerServiceTest, SecondManagerActivatesTheFirst) {
  EXPECT_FALSE(activate_running_manager());
  EXPECT_FALSE(close_manager());
  start_manager();
  EXPECT_TRUE(activate_running_manager());
  EXPECT_TRUE(activate_running_manager());
  EXPECT_EQ(manager_notes(), "ready\nactivate\nactivate\n");
  EXPECT_TRUE(close_manager());
  EXPECT_TRUE(manager_ended());

  start_manager(false);
  EXPECT_TRUE(activate_running_manager());
  EXPECT_FALSE(close_manager());
  EXPECT_TRUE(manager_running());
}

}  // namespace
}  // namespace wexa
