// A private world for the manager's window: its own program folder with a real WexaServer
// registered as "Wexa Server" on a private service database, its own registry, runtime and
// menu folders, and ports nobody else uses; every address on loopback.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QThread>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/process_state.h"
#include "manager/service/server_service.h"
#include "manager/ui/main_window.h"
#include "manager/ui/manager_app.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "platform/ticks.h"
#include "server/config.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace wexa::manager::ui::test {

// Keeps every message box: caption and text, answered as the test says.
class RecordingPrompter : public Prompter {
 public:
  struct Shown {
    QString caption, text;
  };
  PromptAnswer answer = PromptAnswer::kYes;
  std::vector<Shown> shown;

  PromptAnswer ask(QWidget*, PromptIcon, const QString& caption, const QString& text,
                   PromptButtons buttons) override {
    shown.push_back({caption, text});
    if (buttons == PromptButtons::kOk) return PromptAnswer::kOk;
    return answer;
  }
  QString last_text() const { return shown.empty() ? QString() : shown.back().text; }
  QString last_caption() const { return shown.empty() ? QString() : shown.back().caption; }
};

// Runs the event loop until cond holds (the window acts only while it turns); false after ms.
template <class F>
bool pump_until(F cond, uint32_t ms = wexa::test::kPatientMs) {
  return wexa::test::wait_for(cond, ms, [] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  });
}

using wexa::test::read_text;

// A file of `size` bytes whose content differs from every other path's: the server publishes
// one task per content, so two files of equal bytes would be one task.
inline void write_file(const std::string& path, size_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  std::string body = path;
  while (body.size() < size) body += path;
  body.resize(size);
  f << body;
}

class ManagerWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    home_ = root_ + "home/";
    program_ = root_ + "program/";
    media_ = root_ + "Media/";
    for (const auto& d : {home_ + "Data", home_ + "FlexLog", program_, media_})
      std::filesystem::create_directories(d);
    control_port_ = wexa::test::free_port();
    wexa::test::set_server_environment({home_, root_ + "scm/", control_port_, wexa::test::free_port()});
    setenv("WEXA_REGISTRY_DIR", (root_ + "registry/").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "data").c_str(), 1);
    unsetenv("WEXA_PUBLISH_ROOTS");
    // The gateway on a port of its own: it lives in the configuration file.
    ProcessState ps;
    ps.program_folder = home_;
    Config c(ps);
    c.load();
    ps.settings.http_port = wexa::test::free_port();
    Lock g(ps.global_lock);
    c.save();
    // The installation folder (share list, help file) of every manager of this world, also
    // the programs the tests start from the build tree.
    Registry().write_string(RegistryRoot::kLocalMachine, "Software\\WexaServer\\install", "installpath", program_);
    // The real server, registered before the window would register its own folder's.
    ASSERT_TRUE(ServerService().register_program(WEXA_SERVER_BIN));
  }

  void TearDown() override {
    window_.reset();
    app_.reset();
    ServiceStatus st;
    if (ServiceManager(root_ + "scm/").query(kServiceName, &st) == ServiceError::kOk && st.process_id)
      kill(static_cast<pid_t>(st.process_id), SIGKILL);
    children_.clear();  // killed and waited for when still running
    std::error_code ec;
    pump_until([&] { return std::filesystem::remove_all(root_, ec), !ec; }, 5000);
  }

  ManagerApp& app() {
    if (!app_) app_ = std::make_unique<ManagerApp>(ManagerSetup{program_, &prompter_, [this](const QString& p) {
                                                                  opened_.push_back(p);
                                                                  return true;
                                                                }, control_port_});
    return *app_;
  }
  MainWindow& window() {
    if (!window_) {
      window_ = std::make_unique<MainWindow>(app());
      window_->show();
    }
    return *window_;
  }
  // The service reports running before its start-up is done, and the control port opens last
  // (after the peer listener, the index client and the gateway): on a loaded machine a request
  // right after the running state found it closed. Tests talk to the server once it answers.
  bool start_service() {
    return ServerService().start_and_wait() && pump_until([this] { return wexa::test::can_connect(control_port_); });
  }
  ServiceState service_state() { return ServerService().state(); }

  // Starts a program with arguments in this world; it lives until the end of the test.
  wexa::test::ChildProcess& spawn(const char* program, const std::vector<std::string>& args) {
    wexa::test::ChildProcess& child = children_.emplace_back();
    EXPECT_TRUE(child.start(program, args, ""));
    return child;
  }
  // Waits for a spawned program to end, the window's events turning; its exit code, or -1
  // when it is still running.
  int ended(wexa::test::ChildProcess& child, uint32_t ms = 20000) {
    return pump_until([&] { return !child.running(); }, ms) ? child.exit_code() : -1;
  }

  wexa::test::TempDir dir_{"mgrui"};
  std::string root_, home_, program_, media_;
  uint16_t control_port_ = 0;
  RecordingPrompter prompter_;
  std::vector<QString> opened_;
  std::deque<wexa::test::ChildProcess> children_;  // a deque: the references spawn gave stay
  std::unique_ptr<ManagerApp> app_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace wexa::manager::ui::test
