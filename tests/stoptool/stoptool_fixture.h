// A private service database, runtime folder and program folder for KillRD and the manager's
// service control, with the real programs they act on: the service probe (or WexaServer)
// registered as "Wexa Server", and instance_probe standing in for a running manager.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "manager/service/server_service.h"
#include "platform/service.h"
#include "platform/ticks.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace wexa {

using test::read_text;
using test::wait_for;

class StopToolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    scm_ = root_ + "scm/";
    home_ = root_ + "home/";
    std::filesystem::create_directories(home_);
    // For a real WexaServer: everything on loopback, on ports of its own.
    test::set_server_environment({home_, scm_, test::free_port(), 0});  // any free peer port
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    setenv("PROBE_NAME", kServiceName, 1);
    setenv("PROBE_OUT", (root_ + "service.out").c_str(), 1);
    unsetenv("PROBE_MODE");
    unsetenv("PROBE_WINDOW");
  }

  void TearDown() override {
    ServiceStatus st;
    if (ServiceManager(scm_).query(kServiceName, &st) == ServiceError::kOk && st.process_id)
      kill(static_cast<pid_t>(st.process_id), SIGKILL);
    manager_.stop(SIGKILL);
    // A service that has just stopped may still be writing its last notes and log lines.
    std::error_code ec;
    wait_for([&] { return std::filesystem::remove_all(root_, ec), !ec; }, 5000);
  }

  // Registers program as "Wexa Server" and starts it; true once it runs.
  bool start_service(const std::string& program = WEXA_SERVICE_PROBE) {
    ServiceManager scm(scm_);
    if (scm.open() != ServiceError::kOk) return false;
    ServiceConfig cfg;
    cfg.name = kServiceName;
    cfg.binary_path = program;
    ServiceError e = scm.create(cfg);
    if (e != ServiceError::kOk && e != ServiceError::kExists) return false;
    if (scm.start(kServiceName) != ServiceError::kOk) return false;
    return wait_for([&] { return state() == ServiceState::kRunning; });
  }

  // The service's state; 0 when it does not exist.
  ServiceState state() {
    ServiceStatus st;
    return ServiceManager(scm_).query(kServiceName, &st) == ServiceError::kOk ? st.current_state
                                                                               : ServiceState{0};
  }

  // A stand-in manager: holds the manager's lock and (unless told not to) serves its window.
  void start_manager(bool with_window = true) {
    manager_out_ = root_ + "manager.out";
    std::filesystem::remove(manager_out_);
    std::vector<test::EnvVar> env{{"PROBE_OUT", manager_out_}};
    if (!with_window) env.push_back({"PROBE_WINDOW", "none"});
    ASSERT_TRUE(manager_.start(WEXA_INSTANCE_PROBE, {kManagerMutexName, kManagerWindowClass}, "", env));
    ASSERT_TRUE(wait_for([&] { return manager_notes().find("ready") != std::string::npos; }));
  }
  std::string manager_notes() { return read_text(manager_out_); }
  bool manager_running() { return manager_.running(); }
  // True once the stand-in manager has ended by itself with status 0.
  bool manager_ended() {
    return manager_.wait_end() && manager_.exit_code() == 0;
  }

  // Runs a program with exactly these arguments to its end; its exit status, -1 on a time-out.
  int run(const char* program, const std::vector<std::string>& args) {
    return test::run_to_exit(program, args, root_ + "run.out", test::kPatientMs, /*append=*/true);
  }
  int killrd(const std::vector<std::string>& args) { return run(WEXA_KILLRD_BIN, args); }

  test::TempDir dir_{"stop"};
  std::string root_, scm_, home_, manager_out_;
  test::ChildProcess manager_;
};

}  // namespace wexa
