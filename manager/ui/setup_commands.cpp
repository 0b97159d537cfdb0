/*
 * Carries out the start and uninstall command words. Start writes the uninstall registry values
 * and two desktop menu entries, then registers the service if needed and starts it. Uninstall,
 * after an explicit Yes, deletes the menu entries and the registry values and keys, closes a
 * running manager, and stops and removes the service. It deletes the program files only when they
 * sit in the fixed install folder. The two lists of uninstall value names here hold the same nine
 * names, so uninstall deletes each value that start writes.
 */
#include "manager/ui/setup_commands.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "manager/core/share_list.h"
#include "manager/service/manager_instance.h"
#include "manager/service/server_service.h"
#include "manager/ui/manager_app.h"

namespace wexa::manager::ui {

namespace {

// These are the value names deleted under kUninstallKey; they are the same names run_start_command
// writes.
constexpr const char* kUninstallValues[] = {"UninstallString", "DisplayName",  "DisplayIcon",
                                            "DisplayVersion",  "HelpLink",     "HelpTelephone",
                                            "Publisher",       "URLInfoAbout", "URLUpdateInfo"};

bool write_menu_entry(const std::string& path, const std::string& name, const std::string& exec,
                      const std::string& icon) {
  // Any existing entry is truncated. If the path cannot be opened the flush fails, and the
  // function returns false.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << "\nIcon=" << icon
    << "\nTerminal=false\nCategories=Network;AudioVideo;\n";
  return static_cast<bool>(f.flush());
}

// Exec lines quote the program path: it may hold spaces.
std::string quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

CommandWord command_word(const std::string& command_line) {
  // Only an exact, case-sensitive match counts, so "Start" or "start " gives kNone.
  if (command_line == "start") return CommandWord::kStart;
  if (command_line == "uninstall") return CommandWord::kUninstall;
  return CommandWord::kNone;
}

std::string applications_folder() {
  // A variable that is set but empty is treated as unset.
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d) return std::string(d) + "/applications/";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share/applications/";
  return {};
}

bool run_start_command(Registry& registry, const std::string& manager_path) {
  const auto root = RegistryRoot::kLocalMachine;
  // The maker's contact data point at nothing real: there is no vendor site.
  const std::pair<const char*, std::string> values[] = {
      {"UninstallString", manager_path + " uninstall"},
      {"DisplayName", "Wexa 服务器 v1.0.0.0"},
      {"DisplayIcon", manager_path},
      {"DisplayVersion", "1.0.0.0"},
      {"HelpLink", "https://wexa.example/help"},
      {"HelpTelephone", "+00 000 000 000"},
      {"Publisher", "WEXA"},
      {"URLInfoAbout", "https://wexa.example/"},
      {"URLUpdateInfo", "https://wexa.example/update"},
  };
  // Each name is written as a string value under kUninstallKey in the local-machine root.
  for (const auto& [name, value] : values) registry.write_string(root, kUninstallKey, name, value);

  if (const std::string apps = applications_folder(); !apps.empty()) {
    std::error_code ec;
    // Any creation error goes into ec. A folder that could not be created shows up only as menu
    // entries that fail to write.
    std::filesystem::create_directories(apps, ec);
    // The icon is taken from the folder that holds the manager program.
    const std::string folder = std::filesystem::path(manager_path).parent_path().string() + "/";
    write_menu_entry(apps + kMenuEntry, kAppTitle, quoted(manager_path), folder + "program.svg");
    // The uninstall entry runs the same quoted program with the uninstall word as its argument.
    write_menu_entry(apps + kUninstallMenuEntry, "卸载 WEXA 服务器", quoted(manager_path) + " uninstall",
                     folder + "program.svg");
  }

  ServerService service;
  // If the service manager cannot be opened, nothing is registered and the command returns false.
  if (!service.open()) return false;
  // An existing service keeps its registration and is only started.
  if (!service.exists()) service.register_program(server_program_in(kFixedInstallFolder));
  return service.start_and_wait();
}

bool run_uninstall(Prompter& prompter, Registry& registry, const UninstallPlaces& places) {
  // The box defaults to No, and closing it also counts as No, so only an explicit Yes continues.
  if (prompter.ask(nullptr, PromptIcon::kWarning, QStringLiteral("卸载WEXA 服务器"),
                   QStringLiteral("确实要卸载 WEXA 服务器吗？"), PromptButtons::kYesNo) != PromptAnswer::kYes)
    return false;

  std::error_code ec;
  if (!places.applications_folder.empty()) {
    // Removal errors, including a file that is not there, go into ec and are ignored.
    std::filesystem::remove(places.applications_folder + kMenuEntry, ec);
    std::filesystem::remove(places.applications_folder + kUninstallMenuEntry, ec);
  }

  const auto root = RegistryRoot::kLocalMachine;
  // Each value is deleted before its key, and the product's root key goes last, after its subkeys.
  registry.delete_value(root, "Software\\WexaServer\\install", "installpath");
  registry.delete_key(root, "Software\\WexaServer\\install");
  registry.delete_value(root, "Software\\WexaServer\\option", kShareListFile);
  registry.delete_key(root, "Software\\WexaServer\\option");
  registry.delete_key(root, "SOFTWARE\\WexaServer");
  for (const char* v : kUninstallValues) registry.delete_value(root, kUninstallKey, v);
  registry.delete_key(root, kUninstallKey);

  // The one-second pause happens only when a manager was closed, giving it time to exit before the
  // service is stopped.
  if (close_manager()) std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  ServerService service;
  // Stop comes before remove, and neither result is checked.
  service.stop();
  service.remove();

  // Program files go only where "start" installs them; a manager run from a build or any
  // other folder leaves its files alone.
  if (!places.fixed_install_folder.empty() && places.program_folder == places.fixed_install_folder) {
    std::filesystem::remove(places.program_folder + "WexaManager", ec);
    std::filesystem::remove(places.program_folder + kHelpFile, ec);
    std::filesystem::remove(server_program_in(places.fixed_install_folder), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Success is reported whatever happened to the individual deletions above.
  prompter.inform(nullptr, QStringLiteral("成功"), QStringLiteral("WEXA 服务器已经成功卸载"));
  return true;
}

}  // namespace wexa::manager::ui
