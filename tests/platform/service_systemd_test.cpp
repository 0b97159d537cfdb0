// The systemd back-end of the service operations, against a recording systemctl.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/service.h"
#include "tests/platform/fake_systemctl.h"

namespace wexa {
namespace {

using test::FakeSystemctl;
using test::unit_state;

// Display name passed by every test; service_unit_name turns it into wexa-server.service, the unit
// the recorded actions name.
constexpr char kName[] = "Wexa Server";

// An explicit WEXA_SERVICE_MANAGER outranks WEXA_SCM_DIR, and a set WEXA_SCM_DIR alone selects the
// folder back-end. setenv and unsetenv change process-wide state, so the variable is cleared at
// the end for later tests.
TEST(ServiceBackend, ChosenByVariableThenStandInFolderThenRunningSystemd) {
  ::unsetenv("WEXA_SERVICE_MANAGER");
  ::setenv("WEXA_SCM_DIR", "/tmp/wexa-scm-unused", 1);
  EXPECT_EQ(default_service_backend(), ServiceBackend::kFolder);
  ::setenv("WEXA_SERVICE_MANAGER", "systemd", 1);
  EXPECT_EQ(default_service_backend(), ServiceBackend::kSystemd);
  // A manager built without a folder follows the default back-end; one given a folder path uses
  // the folder back-end whatever the variable says.
  EXPECT_EQ(ServiceManager().backend(), ServiceBackend::kSystemd);
  EXPECT_EQ(ServiceManager("/tmp/x").backend(), ServiceBackend::kFolder);  // a folder is the stand-in
  ::setenv("WEXA_SERVICE_MANAGER", "folder", 1);
  ::unsetenv("WEXA_SCM_DIR");
  // With WEXA_SCM_DIR removed, the value "folder" alone still selects the folder back-end.
  EXPECT_EQ(default_service_backend(), ServiceBackend::kFolder);
  ::unsetenv("WEXA_SERVICE_MANAGER");
}

TEST(ServiceBackend, UnitNames) {
  // The name is lower-cased, the space becomes a dash, and ".service" is appended.
  EXPECT_EQ(service_unit_name("Wexa Server"), "wexa-server.service");
  // Each of '/', ';', '$', '(' and ')' becomes one '-', so "a/b;c$(x)" gives "a-b-c--x-": the
  // double dash comes from the adjacent '$' and '('.
  EXPECT_EQ(service_unit_name("a/b;c$(x)"), "a-b-c--x-.service");
}

// Each ActiveState maps to a ServiceState. Only "failed" sets the abort exit code, and stopped
// states report pid 0 even though the unit gives MainPID 4242.
TEST(SystemdService, StatusFollowsTheUnitsActiveState) {
  FakeSystemctl fake;
  ServiceManager scm;
  struct Case {
    const char* active;
    ServiceState state;
    uint32_t pid;
    uint32_t exit_code;
  } cases[] = {
      {"active", ServiceState::kRunning, 4242, 0},
      {"reloading", ServiceState::kRunning, 4242, 0},
      {"activating", ServiceState::kStartPending, 4242, 0},
      {"deactivating", ServiceState::kStopPending, 4242, 0},
      {"inactive", ServiceState::kStopped, 0, 0},
      {"failed", ServiceState::kStopped, 0, kServiceExitProcessAborted},
  };
  for (const Case& c : cases) {
    // Every case reports MainPID 4242; the expected pid column shows it is passed on only for
    // running and pending states.
    fake.state(unit_state("enabled", c.active, "4242"));
    ServiceStatus st;
    ASSERT_EQ(scm.query(kName, &st), ServiceError::kOk) << c.active;
    EXPECT_EQ(st.current_state, c.state) << c.active;
    EXPECT_EQ(st.process_id, c.pid) << c.active;
    EXPECT_EQ(st.win32_exit_code, c.exit_code) << c.active;
  }
  // LoadState=not-found makes query and exists both return kNotFound, and query accepts a null
  // status pointer.
  fake.state("LoadState=not-found\nActiveState=inactive\n");
  EXPECT_EQ(scm.query(kName, nullptr), ServiceError::kNotFound);
  EXPECT_EQ(scm.exists(kName), ServiceError::kNotFound);
  // query and exists only read unit state, so no systemctl action is recorded.
  EXPECT_EQ(fake.actions(), "");  // asking changes nothing
}

// create runs "systemctl enable" and remove runs "disable"; the unit itself is never written, so
// create needs a loaded unit.
TEST(SystemdService, RegisteringIsEnablingOnce) {
  FakeSystemctl fake;
  ServiceManager scm;
  ASSERT_EQ(scm.open(), ServiceError::kOk);
  ServiceConfig cfg;
  cfg.name = kName;
  cfg.binary_path = "/opt/wexa/WexaServer";
  cfg.start_type = ServiceStartType::kAutoStart;

  // No unit installed: nothing to enable.
  EXPECT_EQ(scm.create(cfg), ServiceError::kNotFound);
  fake.state(unit_state("disabled", "inactive"));
  EXPECT_EQ(scm.exists(kName), ServiceError::kNotFound);  // a disabled unit is not registered
  // after() switches the reported state once the enable action runs, so the following exists sees
  // an enabled unit.
  fake.after("enable", unit_state("enabled", "inactive"));
  EXPECT_EQ(scm.create(cfg), ServiceError::kOk);
  EXPECT_EQ(scm.exists(kName), ServiceError::kOk);
  // The unit is already enabled, so create returns kExists; the action list checked next shows no
  // second enable.
  EXPECT_EQ(scm.create(cfg), ServiceError::kExists);
  EXPECT_EQ(fake.actions(), "enable -- wexa-server.service\n");

  ServiceConfig got;
  // The configuration is read back from the unit: the binary path and the auto start type match
  // what create was given.
  ASSERT_EQ(scm.query_config(kName, &got), ServiceError::kOk);
  EXPECT_EQ(got.binary_path, "/opt/wexa/WexaServer");
  EXPECT_EQ(got.start_type, ServiceStartType::kAutoStart);

  // Removing disables; the unit file stays the package's.
  fake.after("disable", unit_state("disabled", "inactive"));
  EXPECT_EQ(scm.remove(kName), ServiceError::kOk);
  // After disable the unit reads as not registered, so a second remove returns kNotFound and runs
  // no action.
  EXPECT_EQ(scm.remove(kName), ServiceError::kNotFound);
  EXPECT_EQ(fake.actions(), "enable -- wexa-server.service\ndisable -- wexa-server.service\n");

  // A masked unit refuses both enabling and starting with kDisabled.
  fake.state(unit_state("masked", "inactive"));
  EXPECT_EQ(scm.create(cfg), ServiceError::kDisabled);
  EXPECT_EQ(scm.start(kName), ServiceError::kDisabled);
}

// start and stop each run one systemctl job. A second start on an active unit returns
// kAlreadyRunning and records nothing.
TEST(SystemdService, StartAndStopAreSystemdJobs) {
  FakeSystemctl fake;
  ServiceManager scm;
  fake.state(unit_state("enabled", "inactive"));
  fake.after("start", unit_state("enabled", "active", "777"));
  EXPECT_EQ(scm.start(kName), ServiceError::kOk);
  EXPECT_EQ(scm.start(kName), ServiceError::kAlreadyRunning);

  ServiceStatus st;
  // Interrogate only refreshes the status and picks up MainPID 777, set after the start.
  EXPECT_EQ(scm.control(kName, kServiceControlInterrogate, &st), ServiceError::kOk);
  EXPECT_EQ(st.process_id, 777u);
  // Pause is refused with kCannotAccept; stop is the control accepted here.
  EXPECT_EQ(scm.control(kName, kServiceControlPause, &st), ServiceError::kCannotAccept);
  fake.after("stop", unit_state("enabled", "inactive"));
  EXPECT_EQ(scm.control(kName, kServiceControlStop, &st), ServiceError::kOk);
  EXPECT_EQ(st.current_state, ServiceState::kStopped);  // systemctl stop waits for the stop
  // With the unit inactive, a further stop returns kNotActive and runs no job.
  EXPECT_EQ(scm.control(kName, kServiceControlStop, &st), ServiceError::kNotActive);
  EXPECT_EQ(fake.actions(), "start -- wexa-server.service\nstop -- wexa-server.service\n");
}

// A failing systemctl maps to kRefused for enable, stop and disable, but to kSpawnFailed for
// start.
TEST(SystemdService, RefusalsAreFailures) {
  FakeSystemctl fake;
  ServiceManager scm;
  fake.state(unit_state("disabled", "inactive"));
  fake.fail("enable");
  fake.fail("start");
  ServiceConfig cfg;
  cfg.name = kName;
  EXPECT_EQ(scm.create(cfg), ServiceError::kRefused);
  EXPECT_EQ(scm.start(kName), ServiceError::kSpawnFailed);
  fake.state(unit_state("enabled", "active"));
  fake.fail("stop");
  fake.fail("disable");
  EXPECT_EQ(scm.control(kName, kServiceControlStop), ServiceError::kRefused);
  EXPECT_EQ(scm.remove(kName), ServiceError::kRefused);
  // kRefused has its own message rather than the "unknown" text.
  EXPECT_STRNE(service_error_text(ServiceError::kRefused), "unknown");
}

// With PATH pointing nowhere, systemctl cannot be found: open returns kNoDatabase and queries
// return kRefused.
TEST(SystemdService, NoSystemctlMeansNoServiceManager) {
  FakeSystemctl fake;
  ::setenv("PATH", "/nonexistent", 1);
  ServiceManager scm;
  EXPECT_EQ(scm.open(), ServiceError::kNoDatabase);
  EXPECT_EQ(scm.query(kName, nullptr), ServiceError::kRefused);
}

}  // namespace
}  // namespace wexa
