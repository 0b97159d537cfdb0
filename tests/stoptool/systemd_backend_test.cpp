// Where systemd runs, WexaServer's -I/-R/-S/-U, KillRD and the manager's service control act on
// the packaged unit through systemctl: the real programs against a recording systemctl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "manager/service/server_service.h"
#include "tests/platform/fake_systemctl.h"
#include "tests/support/child_process.h"

namespace wexa {
namespace {

using test::FakeSystemctl;
using test::unit_state;

class SystemdBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing may fall back on the stand-in's database or a real runtime folder.
    ::unsetenv("WEXA_SCM_DIR");
    ::setenv("XDG_RUNTIME_DIR", fake_.dir().c_str(), 1);
  }

  // Runs program with args; its exit code, -1 when it did not end normally.
  int run(const char* program, const std::vector<std::string>& args) { return test::run_to_exit(program, args, ""); }

  FakeSystemctl fake_;
};

TEST_F(SystemdBackend, ServerCommandLineEnablesStartsStopsAndDisablesTheUnit) {
  fake_.state(unit_state("disabled", "inactive"));
  fake_.after("enable", unit_state("enabled", "inactive"));
  fake_.after("start", unit_state("enabled", "active", "4321"));
  EXPECT_EQ(run(WEXA_SERVER_BIN, {"-I"}), 0);
  EXPECT_EQ(fake_.actions(), "enable -- wexa-server.service\nstart -- wexa-server.service\n");

  fake_.after("stop", unit_state("enabled", "inactive"));
  fake_.after("disable", unit_state("disabled", "inactive"));
  EXPECT_EQ(run(WEXA_SERVER_BIN, {"-S"}), 0);
  EXPECT_EQ(run(WEXA_SERVER_BIN, {"-R"}), 0);
  fake_.after("start", unit_state("enabled", "active", "4322"));
  EXPECT_EQ(run(WEXA_SERVER_BIN, {"-U"}), 0);
  EXPECT_EQ(fake_.actions(),
            "enable -- wexa-server.service\nstart -- wexa-server.service\n"
            "stop -- wexa-server.service\nstart -- wexa-server.service\n"
            "stop -- wexa-server.service\ndisable -- wexa-server.service\n");
}

TEST_F(SystemdBackend, KillRdStopsOrDisablesTheUnit) {
  fake_.state(unit_state("enabled", "active", "99"));
  fake_.after("stop", unit_state("enabled", "inactive"));
  EXPECT_EQ(run(WEXA_KILLRD_BIN, {"stop"}), 0);
  EXPECT_EQ(fake_.actions(), "stop -- wexa-server.service\n");
  EXPECT_EQ(run(WEXA_KILLRD_BIN, {"remove"}), 0);
  EXPECT_EQ(fake_.actions(), "stop -- wexa-server.service\ndisable -- wexa-server.service\n");
}

TEST_F(SystemdBackend, ManagerRegistersOnceAndStartsWithTheStatusWait) {
  fake_.state(unit_state("disabled", "inactive"));
  fake_.after("enable", unit_state("enabled", "inactive"));
  fake_.after("start", unit_state("enabled", "active", "55"));
  ServerService s;
  ASSERT_TRUE(s.open());
  EXPECT_TRUE(s.register_program(server_program_in(kFixedInstallFolder)));
  EXPECT_TRUE(s.register_program(server_program_in(kFixedInstallFolder)));  // already enabled
  EXPECT_TRUE(s.exists());

  char buf[512] = {};
  std::FILE* out = fmemopen(buf, sizeof(buf) - 1, "w");
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(s.start_and_wait(out));
  std::fclose(out);
  EXPECT_NE(std::string(buf).find("RunService SUCCESS."), std::string::npos) << buf;
  EXPECT_EQ(s.state(), ServiceState::kRunning);
  EXPECT_EQ(fake_.actions(), "enable -- wexa-server.service\nstart -- wexa-server.service\n");

  // A unit that fails its start reads stopped, with the aborted-process code.
  fake_.state(unit_state("enabled", "inactive"));
  fake_.after("start", unit_state("enabled", "failed"));
  fake_.fail("start");
  EXPECT_FALSE(s.start_and_wait(stdout));
  EXPECT_EQ(s.state(), ServiceState::kStopped);
}

}  // namespace
}  // namespace wexa
