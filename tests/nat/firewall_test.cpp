/*
 * Tests add_firewall_exception by driving it through FakeFirewall, which records the name of each
 * API step it is asked for and fails the one step named in `fail`. run captures stdout around one
 * call and hands back the logged texts, so each test can check the returned status, the log lines
 * and the exact order of steps. The cases cover an entry that is already enabled, one that is
 * disabled or missing, each failing step, and a path too long to fit. One test instead calls the
 * overload that takes no API object and expects it to stop when creating the manager.
 */
#include "nat/firewall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/log_lines.h"

namespace wexa {
namespace {

// Records the calls made and fails the one named in `fail`.
class FakeFirewall final : public FirewallApi {
 public:
  // Every step in call order, including release and uninitialize, which are recorded but can never
  // fail.
  std::vector<std::string> calls;
  std::string fail;
  // When false, item reports a second failure status even though its step succeeded, so the code
  // under test sees no entry for the path.
  bool listed = true;
  // Copied to the caller by get_enabled.
  bool enabled = false;
  std::string added_path, added_name;

  // Returns the failure status only for the step whose name equals `fail`. Its high bit makes the
  // status negative, which is what the `st < 0` checks rely on.
  FirewallStatus step(const std::string& name) {
    calls.push_back(name);
    return name == fail ? static_cast<FirewallStatus>(0x80070005u) : kFirewallOk;
  }
  FirewallStatus initialize() override { return step("initialize"); }
  FirewallStatus create_manager() override { return step("create_manager"); }
  FirewallStatus get_local_policy() override { return step("get_local_policy"); }
  FirewallStatus get_current_profile() override { return step("get_current_profile"); }
  FirewallStatus get_authorized_applications() override { return step("get_authorized_applications"); }
  // A real failure of the step passes through unchanged. Otherwise `listed` chooses between
  // success and the missing-entry status.
  FirewallStatus item(const std::string&) override {
    FirewallStatus st = step("item");
    return st < 0 || listed ? st : static_cast<FirewallStatus>(0x80070002u);
  }
  // The flag is written before the step runs, so it is set even when get_enabled is the step that
  // fails.
  FirewallStatus get_enabled(bool* on) override {
    *on = enabled;
    return step("get_enabled");
  }
  FirewallStatus create_application() override { return step("create_application"); }
  FirewallStatus put_process_image_file_name(const std::string& p) override {
    added_path = p;
    return step("put_process_image_file_name");
  }
  FirewallStatus put_name(const std::string& n) override {
    added_name = n;
    return step("put_name");
  }
  FirewallStatus add() override { return step("add"); }
  void release() override { calls.push_back("release"); }
  void uninitialize() override { calls.push_back("uninitialize"); }
};

// The full sequence when the entry has to be added. get_authorized_applications is called a second
// time before creating the new application, and release comes before uninitialize. Index 6 is
// get_enabled.
const std::vector<std::string> kAddCalls = {"initialize", "create_manager", "get_local_policy", "get_current_profile",
                                            "get_authorized_applications", "item", "get_enabled",
                                            "get_authorized_applications", "create_application",
                                            "put_process_image_file_name", "put_name", "add", "release", "uninitialize"};

// The default path is the one the log-line expectations spell out.
FirewallStatus run(FakeFirewall& fw, std::string* out, const std::string& path = "/opt/wexa/WexaServer") {
  ::testing::internal::CaptureStdout();
  FirewallStatus st = add_firewall_exception(fw, path, "WEXA");
  *out = log_texts(::testing::internal::GetCapturedStdout());
  return st;
}

// With no fake API object, the manager cannot be created here. The call returns
// kFirewallClassNotRegistered and logs that code.
TEST(Firewall, ThisPlatformStopsAtCreatingTheManager) {
  ::testing::internal::CaptureStdout();
  FirewallStatus st = add_firewall_exception("/opt/wexa/WexaServer", "WEXA");
  std::string out = log_texts(::testing::internal::GetCapturedStdout());
  EXPECT_LT(st, 0);
  EXPECT_EQ(st, kFirewallClassNotRegistered);
  EXPECT_EQ(out, "CoCreateInstance failed: 0x80040154\n");
}

// An enabled entry is neither created nor added: the steps stop at get_enabled and then clean up.
TEST(Firewall, EnabledEntryIsLeftAlone) {
  FakeFirewall fw;
  fw.enabled = true;
  std::string out;
  EXPECT_EQ(run(fw, &out), kFirewallOk);
  EXPECT_EQ(out, "Authorized application /opt/wexa/WexaServer is enabled in the firewall.\n");
  EXPECT_EQ(fw.calls, (std::vector<std::string>{"initialize", "create_manager", "get_local_policy",
                                                "get_current_profile", "get_authorized_applications", "item",
                                                "get_enabled", "release", "uninitialize"}));
}

// A disabled entry and a missing one both log "disabled" and both end with the same add sequence.
TEST(Firewall, DisabledOrMissingEntryIsAdded) {
  for (bool listed : {true, false}) {
    FakeFirewall fw;
    fw.listed = listed;
    std::string out;
    EXPECT_EQ(run(fw, &out), kFirewallOk);
    EXPECT_EQ(out,
              "Authorized application /opt/wexa/WexaServer is disabled in the firewall.\n"
              "Authorized application /opt/wexa/WexaServer is now enabled in the firewall.\n");
    std::vector<std::string> want = kAddCalls;
    if (!listed) want.erase(want.begin() + 6);  // no get_enabled without an entry
    EXPECT_EQ(fw.calls, want);
    EXPECT_EQ(fw.added_path, "/opt/wexa/WexaServer");
    EXPECT_EQ(fw.added_name, "WEXA");
  }
}

// `uninitialized` tells which call comes last. Failures up to get_current_profile end on release,
// and later failures end on uninitialize.
TEST(Firewall, EachFailingCallStopsWithItsText) {
  struct Case {
    const char* call;
    const char* text;
    bool uninitialized;
  } cases[] = {
      {"create_manager", "CoCreateInstance failed: 0x80070005\n", false},
      {"get_local_policy", "get_LocalPolicy failed: 0x80070005\n", false},
      {"get_current_profile", "get_CurrentProfile failed: 0x80070005\n", false},
      {"get_enabled", "get_Enabled failed: 0x80070005\nWindowsFirewallAppIsEnabled failed: 0x80070005\n", true},
      {"create_application", "CoCreateInstance failed: 0x80070005\n", true},
      {"put_process_image_file_name", "put_ProcessImageFileName failed: 0x80070005\n", true},
      {"put_name", "put_Name failed: 0x80070005\n", true},
      {"add", "Add failed: 0x80070005\n", true},
  };
  for (const Case& c : cases) {
    FakeFirewall fw;
    fw.fail = c.call;
    std::string out;
    // The failing step's status is returned unchanged.
    EXPECT_EQ(run(fw, &out), static_cast<FirewallStatus>(0x80070005u)) << c.call;
    EXPECT_NE(out.find(c.text), std::string::npos) << c.call << ": " << out;
    EXPECT_EQ(fw.calls.back(), c.uninitialized ? "uninitialize" : "release") << c.call;
    // Any failure before add stops the run before add is ever reached.
    if (std::string(c.call) != "add") {
      EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "add"), 0) << c.call;
    }
  }
}

// A path of exactly kFirewallTextChars characters already fails to fit. It returns
// kFirewallOutOfMemory before anything is added.
TEST(Firewall, PathThatDoesNotFitIsOutOfMemory) {
  FakeFirewall fw;
  std::string out;
  EXPECT_EQ(run(fw, &out, std::string(kFirewallTextChars, 'a')), kFirewallOutOfMemory);
  EXPECT_NE(out.find("SysAllocString failed: 0x8007000e\n"), std::string::npos);
  EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "add"), 0);
}

}  // namespace
}  // namespace wexa
