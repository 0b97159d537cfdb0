// What every window of the manager shares: the control client, the service, the registry,
// the global lock of the page workers and the prompter. One per program (tests make their own).
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "manager/client/control_client.h"
#include "manager/core/settings.h"
#include "manager/core/share_list.h"
#include "manager/service/server_service.h"
#include "manager/ui/prompter.h"
#include "platform/registry.h"

namespace wexa::manager::ui {

inline constexpr char kAppTitle[] = "WEXA 服务器";
inline constexpr char kHelpFile[] = "wexahelp.html";
inline constexpr char kNotRunningText[] = "服务器没有运行，请先启动运行服务器!";

struct ManagerSetup {
  // The folder the manager runs from: the server program is registered from it and, while
  // "installpath" is unset, the help file and the share list are found in it. Ends in '/'.
  std::string program_folder;
  Prompter* prompter = nullptr;  // not owned; nullptr: message boxes
  // Opens a local file in the desktop's browser; unset: the desktop's handler.
  std::function<bool(const QString& path)> open_document;
  uint16_t control_port = 0;  // 0: the deployment's control port
};

class ManagerApp {
 public:
  explicit ManagerApp(ManagerSetup setup);
  ManagerApp(const ManagerApp&) = delete;
  ManagerApp& operator=(const ManagerApp&) = delete;

  const std::string& program_folder() const { return setup_.program_folder; }
  ControlClient& client() { return *client_; }
  ServerService& service() { return service_; }
  RegistryStore& settings() { return store_; }
  Prompter& prompter() { return *prompter_; }
  // Held by each page worker for its whole run: one listing or search at a time.
  std::recursive_mutex& global_lock() { return global_lock_; }

  // "installpath", or the program folder (then stored); ends in '/'.
  std::string install_folder();
  std::string share_list_path() { return install_folder() + kShareListFile; }
  bool open_document(const QString& path);

 private:
  ManagerSetup setup_;
  DialogPrompter dialog_prompter_;
  Prompter* prompter_;
  Registry registry_;
  PlatformRegistry registry_access_;
  RegistryStore store_;
  ServerService service_;
  std::recursive_mutex global_lock_;
  std::unique_ptr<ControlClient> client_;
};

// The window's font: the classic Chinese UI face at 12 pixels where the machine has it, else a
// CJK face that has every glyph the texts use.
void apply_manager_font();

// Bytes from Qt texts and back: paths and names are byte strings in the locale's code page.
inline std::string bytes(const QString& s) { return s.toLocal8Bit().toStdString(); }
inline QString text(std::string_view s) { return QString::fromLocal8Bit(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace wexa::manager::ui
