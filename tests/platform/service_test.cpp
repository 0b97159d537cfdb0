// The service manager and dispatcher, driven with a real service program (service_probe)
// in a private database folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/service.h"
#include "platform/ticks.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace wexa {
namespace {

namespace fs = std::filesystem;
// Service name used throughout. One test looks it up in a different case, since names compare
// without case.
const char* kName = "Wexa Probe";

using test::read_text;
using test::wait_for;

// Each test gets a fresh temporary folder holding the database folder db/ and the probe's output
// file. PROBE_OUT passes that file's path to the probe.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // root_ is initialised from folder_, which is declared before it, so the folder exists by the
    // time SetUp runs.
    ASSERT_FALSE(root_.empty());
    dir_ = root_ + "db/";
    out_ = root_ + "probe.out";
    setenv("PROBE_OUT", out_.c_str(), 1);
    // Clears a mode that an earlier test, such as the noreport one, may have left set, so the
    // probe runs its default behaviour.
    unsetenv("PROBE_MODE");
    mgr_ = ServiceManager(dir_);
    // open must succeed before any test uses mgr_. It fails with kNoDatabase when the folder
    // cannot be made.
    ASSERT_EQ(mgr_.open(), ServiceError::kOk);
  }
  void TearDown() override {
    ServiceStatus st;
    // Also catches the pid of a service still running that start_running did not record, for
    // example one started again later in the test.
    if (mgr_.query(kName, &st) == ServiceError::kOk && st.process_id) started_.push_back(st.process_id);
    // A service that reported itself stopped may still be on its way out and take the database
    // lock once more (which makes the lock file again): the folder goes only after it has gone.
    for (uint32_t pid : started_) {
      // SIGKILL cannot be caught, so the probe ends even if it would ignore a stop.
      kill(static_cast<pid_t>(pid), SIGKILL);
      // Waiting here keeps the folder from being removed while the dying service can still
      // recreate the lock file in it.
      EXPECT_TRUE(wait_for([&] { return process_gone(pid); })) << "service process " << pid;
    }
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing from TearDown.
    fs::remove_all(root_, ec);
    EXPECT_FALSE(ec) << root_ << ": " << ec.message();
  }

  // Gone, or a zombie waiting for whoever it was handed to (the service runs detached).
  static bool process_gone(uint32_t pid) {
    // A stat line reads "pid (name) S ...": the state letter is two characters after the last ')'.
    // The search runs from the end because the name may itself contain ')'.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No readable stat file means the pid no longer exists.
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    // A malformed line counts as gone, as do the states 'Z' (zombie) and 'X' (dead).
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
           line[close + 2] == 'X';
  }

  // Defaults to the probe path in WEXA_SERVICE_PROBE; tests pass other paths to make start fail.
  ServiceConfig probe_config(const std::string& binary = WEXA_SERVICE_PROBE) {
    ServiceConfig c;
    c.name = kName;
    c.display_name = kName;
    c.binary_path = binary;
    c.start_type = ServiceStartType::kAutoStart;
    return c;
  }

  ServiceState state() {
    ServiceStatus st;
    // A failed query yields ServiceState{0}. The damaged-record cases expect exactly this value
    // for a record that cannot be read.
    if (mgr_.query(kName, &st) != ServiceError::kOk) return ServiceState{0};
    return st.current_state;
  }

  bool reaches(ServiceState want) {
    // Polls with wait_for because start and stop complete in the service process after the call
    // returns.
    return wait_for([&] { return state() == want; });
  }

  void start_running() {
    ASSERT_EQ(mgr_.create(probe_config()), ServiceError::kOk);
    ASSERT_EQ(mgr_.start(kName), ServiceError::kOk);
    // On failure, the probe's output shows how far it got.
    ASSERT_TRUE(reaches(ServiceState::kRunning)) << read_text(out_);
    ServiceStatus st;
    ASSERT_EQ(mgr_.query(kName, &st), ServiceError::kOk);
    // Recording the pid lets TearDown kill and wait for the service even if the test fails midway.
    started_.push_back(st.process_id);
  }

  // Must be declared before root_, which reads its path during member initialisation.
  test::TempDir folder_{"svc"};
  std::string root_ = folder_.path(), dir_, out_;
  std::vector<uint32_t> started_;
  ServiceManager mgr_;
};

TEST_F(ServiceTest, CreateDuplicateDescribeDelete) {
  ServiceConfig c = probe_config();
  ASSERT_EQ(mgr_.create(c), ServiceError::kOk);
  // Differs from kName only in case, so create finds the existing record and returns kExists.
  c.name = "WEXA probe";  // names compare without case
  EXPECT_EQ(mgr_.create(c), ServiceError::kExists);
  // Non-ASCII text and a newline must come back unchanged, as the check on got.description shows.
  EXPECT_EQ(mgr_.set_description(kName, "WEXA媒体播放服务\nsecond line"), ServiceError::kOk);

  ServiceConfig got;
  // The lookup ignores case but returns the stored spelling, kName.
  ASSERT_EQ(mgr_.query_config("wexa PROBE", &got), ServiceError::kOk);
  EXPECT_EQ(got.name, kName);
  EXPECT_EQ(got.binary_path, WEXA_SERVICE_PROBE);
  EXPECT_EQ(got.start_type, ServiceStartType::kAutoStart);
  EXPECT_EQ(got.description, "WEXA媒体播放服务\nsecond line");

  ServiceStatus st;
  ASSERT_EQ(mgr_.query(kName, &st), ServiceError::kOk);
  EXPECT_EQ(st.current_state, ServiceState::kStopped);
  EXPECT_EQ(st.process_id, 0u);
  // Stopping a created but never started service returns kNotActive.
  EXPECT_EQ(mgr_.control(kName, kServiceControlStop), ServiceError::kNotActive);

  EXPECT_EQ(mgr_.remove(kName), ServiceError::kOk);
  EXPECT_EQ(mgr_.exists(kName), ServiceError::kNotFound);
  EXPECT_EQ(mgr_.remove(kName), ServiceError::kNotFound);
  EXPECT_EQ(mgr_.start(kName), ServiceError::kNotFound);
  EXPECT_EQ(mgr_.query(kName, &st), ServiceError::kNotFound);
  // A default config has an empty name, which create rejects with kInvalidName.
  EXPECT_EQ(mgr_.create(ServiceConfig{}), ServiceError::kInvalidName);
}

TEST_F(ServiceTest, NoDatabaseWhenFolderCannotBeMade) {
  // The path goes through probe.out, which the next line makes a regular file, so the folder
  // cannot be created.
  ServiceManager bad(root_ + "probe.out/not-a-folder");
  std::ofstream(out_) << "a file in the way";
  EXPECT_EQ(bad.open(), ServiceError::kNoDatabase);
  EXPECT_EQ(bad.create(probe_config()), ServiceError::kNoDatabase);
}

TEST_F(ServiceTest, StartReportsRunningAndStopsOnStopControl) {
  start_running();
  ServiceStatus st;
  ASSERT_EQ(mgr_.query(kName, &st), ServiceError::kOk);
  EXPECT_NE(st.process_id, 0u);
  EXPECT_EQ(st.controls_accepted, kServiceAcceptStop);
  EXPECT_EQ(st.service_type, kServiceWin32);
  EXPECT_EQ(mgr_.start(kName), ServiceError::kAlreadyRunning);
  EXPECT_EQ(mgr_.control(kName, kServiceControlPause), ServiceError::kCannotAccept);

  ASSERT_EQ(mgr_.control(kName, kServiceControlStop, &st), ServiceError::kOk);
  ASSERT_TRUE(reaches(ServiceState::kStopped));
  ASSERT_EQ(mgr_.query(kName, &st), ServiceError::kOk);
  EXPECT_EQ(st.win32_exit_code, 0u);
  EXPECT_EQ(st.process_id, 0u);
  ASSERT_TRUE(wait_for([&] { return read_text(out_).find("exit") != std::string::npos; }));
  // The probe's full log in order: started as managed, running, the stop control arriving, main
  // returning, process exit.
  EXPECT_EQ(read_text(out_), "managed\nrunning\ncontrol 1\nmain returns\nexit\n");

  // A stopped service starts again.
  ASSERT_EQ(mgr_.start(kName), ServiceError::kOk);
  EXPECT_TRUE(reaches(ServiceState::kRunning));
}

// remove on a running service only marks it: the record stays and the service keeps running until
// it stops, then the record is deleted.
TEST_F(ServiceTest, DeleteWhileRunningMarksAndRemovesOnStop) {
  start_running();
  ASSERT_EQ(mgr_.remove(kName), ServiceError::kOk);
  EXPECT_EQ(mgr_.exists(kName), ServiceError::kOk);
  EXPECT_EQ(state(), ServiceState::kRunning);
  // While the service is marked, remove, create and start all return kMarkedForDelete.
  EXPECT_EQ(mgr_.remove(kName), ServiceError::kMarkedForDelete);
  EXPECT_EQ(mgr_.create(probe_config()), ServiceError::kMarkedForDelete);
  EXPECT_EQ(mgr_.start(kName), ServiceError::kMarkedForDelete);

  ASSERT_EQ(mgr_.control(kName, kServiceControlStop), ServiceError::kOk);
  EXPECT_TRUE(wait_for([&] { return mgr_.exists(kName) == ServiceError::kNotFound; }));
  // Nothing of it is left behind (record, output log, temporary files).
  for (auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename(), ".lock") << e.path();
  // Once the record is gone, the name is free for create again.
  EXPECT_EQ(mgr_.create(probe_config()), ServiceError::kOk);
}

// A service killed from outside reads as stopped, with kServiceExitProcessAborted and pid 0.
TEST_F(ServiceTest, KilledServiceReadsStoppedWithAbortCode) {
  start_running();
  ServiceStatus st;
  ASSERT_EQ(mgr_.query(kName, &st), ServiceError::kOk);
  ASSERT_EQ(kill(static_cast<pid_t>(st.process_id), SIGKILL), 0);
  ASSERT_TRUE(reaches(ServiceState::kStopped));
  ASSERT_EQ(mgr_.query(kName, &st), ServiceError::kOk);
  EXPECT_EQ(st.win32_exit_code, kServiceExitProcessAborted);
  EXPECT_EQ(st.process_id, 0u);
  EXPECT_EQ(mgr_.control(kName, kServiceControlStop), ServiceError::kNotActive);
  // A crashed service marked for deletion goes at once.
  ASSERT_EQ(mgr_.start(kName), ServiceError::kOk);
  ASSERT_TRUE(reaches(ServiceState::kRunning));
  // Marks the running service for deletion. The kill below then removes the record without any
  // stop control.
  ASSERT_EQ(mgr_.remove(kName), ServiceError::kOk);
  ASSERT_EQ(mgr_.query(kName, &st), ServiceError::kOk);
  ASSERT_EQ(kill(static_cast<pid_t>(st.process_id), SIGKILL), 0);
  EXPECT_TRUE(wait_for([&] { return mgr_.exists(kName) == ServiceError::kNotFound; }));
}

// In noreport mode the service main returns without reporting a stop, yet the query reads stopped
// with exit code 0.
TEST_F(ServiceTest, ServiceMainReturningUnreportedReadsStopped) {
  setenv("PROBE_MODE", "noreport", 1);
  ASSERT_EQ(mgr_.create(probe_config()), ServiceError::kOk);
  ASSERT_EQ(mgr_.start(kName), ServiceError::kOk);
  ASSERT_TRUE(wait_for([&] { return read_text(out_).find("exit") != std::string::npos; }));
  ServiceStatus st;
  ASSERT_EQ(mgr_.query(kName, &st), ServiceError::kOk);
  EXPECT_EQ(st.current_state, ServiceState::kStopped);
  EXPECT_EQ(st.win32_exit_code, 0u);
}

TEST_F(ServiceTest, UnstartableProgramFailsAndStaysStopped) {
  // Three programs that cannot be run: a missing file, a folder and a device file.
  for (std::string bad : {root_ + "missing", root_ /* a folder */, std::string("/dev/null")}) {
    SCOPED_TRACE(bad);
    ASSERT_EQ(mgr_.create(probe_config(bad)), ServiceError::kOk);
    // start returns kSpawnFailed itself, and the state reads stopped straight away.
    EXPECT_EQ(mgr_.start(kName), ServiceError::kSpawnFailed);
    EXPECT_EQ(state(), ServiceState::kStopped);
    // Removed each round so the next create of the same name does not return kExists.
    ASSERT_EQ(mgr_.remove(kName), ServiceError::kOk);
  }
  ServiceConfig off = probe_config();
  off.start_type = ServiceStartType::kDisabled;
  ASSERT_EQ(mgr_.create(off), ServiceError::kOk);
  // A disabled start type makes start return kDisabled even for a runnable program.
  EXPECT_EQ(mgr_.start(kName), ServiceError::kDisabled);
}

// Records damaged by hand or by a crash elsewhere read leniently.
TEST_F(ServiceTest, DamagedRecordsReadLeniently) {
  // The record is found by its .svc extension, without assuming how names map to file names.
  ASSERT_EQ(mgr_.create(probe_config()), ServiceError::kOk);
  std::string record;
  for (auto& e : fs::directory_iterator(dir_))
    if (e.path().extension() == ".svc") record = e.path();
  ASSERT_FALSE(record.empty());

  // Each case overwrites the record. Unreadable text reads as no service; a readable name with bad
  // fields reads as stopped.
  struct Case {
    const char* text;
    ServiceError exists;
    ServiceState state;
  } cases[] = {
      {"\x01\xff garbage without lines", ServiceError::kNotFound, ServiceState{0}},
      {"", ServiceError::kNotFound, ServiceState{0}},
      // Running with a pid that is no number: nobody runs it, so it reads stopped.
      {"name=Wexa Probe\nstate=4\npid=abc\ncontrols=1", ServiceError::kOk, ServiceState::kStopped},
      {"name=Wexa Probe\nstate=99\nwaithint=-5\n", ServiceError::kOk, ServiceState::kStopped},
      {"name=Wexa Probe\nstate=2\npid=999999999\n", ServiceError::kOk, ServiceState::kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // trunc replaces the whole record for each case.
    std::ofstream(record, std::ios::trunc) << c.text;
    EXPECT_EQ(mgr_.exists(kName), c.exists);
    EXPECT_EQ(state(), c.state);
  }
  // A name without a readable record can be created afresh.
  std::ofstream(record, std::ios::trunc) << "junk";
  // create overwrites a record it cannot read instead of returning kExists.
  EXPECT_EQ(mgr_.create(probe_config()), ServiceError::kOk);
}

// Started from a terminal or a system unit: the service main runs in the foreground and
// SIGTERM / SIGINT become the stop control.
TEST_F(ServiceTest, ForegroundStopsOnSignal) {
  // Runs the probe directly, not through the manager, once for each signal.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    std::remove(out_.c_str());
    // The child execs the probe; _exit(127) on a failed exec keeps the child out of the test
    // runner's own exit path.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Without WEXA_SCM_SERVICE the probe takes the foreground path, as its first log line
      // "foreground" shows.
      unsetenv("WEXA_SCM_SERVICE");
      // Pointing WEXA_SCM_DIR at this database lets the final check show that nothing was written
      // to it.
      setenv("WEXA_SCM_DIR", dir_.c_str(), 1);
      execl(WEXA_SERVICE_PROBE, WEXA_SERVICE_PROBE, static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(wait_for([&] { return read_text(out_).find("running") != std::string::npos; }))
        << read_text(out_);
    ASSERT_EQ(kill(pid, sig), 0);
    int status = -1;
    // WNOHANG makes waitpid poll, so wait_for can give up; a successful call also reaps the child.
    ASSERT_TRUE(wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    // Exit status 0 shows the signal was turned into a stop rather than ending the process.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_text(out_), "foreground\nrunning\ncontrol 1\nmain returns\nexit\n");
  }
  // Nothing was written to the database.
  EXPECT_EQ(mgr_.exists(kName), ServiceError::kNotFound);
}

}  // namespace
}  // namespace wexa
