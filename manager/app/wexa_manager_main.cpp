// WexaManager: the operator's desktop program. "start" and "uninstall" are the installer's
// command words; anything else opens the window, once per user.
#include <QApplication>

#include <cstdio>
#include <string>

#include "manager/service/manager_instance.h"
#include "manager/service/server_service.h"
#include "manager/ui/main_window.h"
#include "manager/ui/setup_commands.h"
#include "platform/instance.h"
#include "platform/sysinfo.h"

using namespace wexa;
using namespace wexa::manager::ui;

namespace {

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

}  // namespace

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  const std::string self = module_path();
  const std::string folder = folder_of(self);

  switch (command_word(line)) {
    case CommandWord::kStart: {
      Registry registry;
      run_start_command(registry, self);
      return 0;
    }
    case CommandWord::kUninstall: {
      QApplication app(argc, argv);
      DialogPrompter prompter;
      Registry registry;
      run_uninstall(prompter, registry, {folder, applications_folder(), kFixedInstallFolder});
      return 0;
    }
    case CommandWord::kNone: break;
  }

  // One manager per user: a second start brings the first window forward and ends.
  if (activate_running_manager()) {
    std::printf("WexaManager already runs: its window was brought to the front\n");
    return 0;
  }
  InstanceLock lock;
  if (!lock.acquire(kManagerMutexName)) {
    std::printf("WexaManager cannot take its single-instance lock in \"%s\": set XDG_RUNTIME_DIR to a "
                "folder of this user\n", runtime_folder().c_str());
    return 0;
  }

  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);  // closing hides the window; the tray brings it back
  apply_manager_font();

  ManagerApp manager({folder, nullptr, {}, 0});
  MainWindow window(manager);
  if (!window.created()) return 1;
  // exit(), not quit(): quit() first asks the windows to close, and closing only hides this one.
  QObject::connect(&window, &MainWindow::quitRequested, &app, [] { QCoreApplication::exit(0); });
  window.show();

  // Other programs reach the window through its socket: a second start, the stop tool, the
  // uninstall. The handler runs on the listener's thread and only posts to the window.
  WindowListener listener;
  listener.start(kManagerWindowClass, [&window](WindowMessage m) {
    QMetaObject::invokeMethod(
        &window,
        [&window, m] {
          if (m == WindowMessage::kActivate) window.activate();
          else emit window.quitRequested();
        },
        Qt::QueuedConnection);
  });
  const int rc = QApplication::exec();
  listener.stop();
  return rc;
}
