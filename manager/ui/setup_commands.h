// The manager's two command words: "start" (the installer's step: the uninstall entry, the
// desktop's menu entries, the service installed from the fixed folder and started) and
// "uninstall" (everything "start" and the manager left behind, after the operator's Yes).
#pragma once

#include <string>

#include "manager/ui/prompter.h"
#include "platform/registry.h"

namespace wexa::manager::ui {

inline constexpr char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\WexaServer";
// The desktop's application menu entries (the Start-menu group of the manager).
inline constexpr char kMenuEntry[] = "WEXA 服务器.desktop";
inline constexpr char kUninstallMenuEntry[] = "卸载 WEXA 服务器.desktop";

// What a command word does, from the command-line text without the program name.
enum class CommandWord { kNone, kStart, kUninstall };
CommandWord command_word(const std::string& command_line);

// $XDG_DATA_HOME/applications/, else $HOME/.local/share/applications/; "" when neither is set.
std::string applications_folder();

// "start": writes the uninstall entry and the two menu entries for the manager at
// manager_path, then installs "Wexa Server" from the fixed folder unless it exists and starts
// it with the status wait. true when the service runs.
bool run_start_command(Registry& registry, const std::string& manager_path);

struct UninstallPlaces {
  std::string program_folder;       // the running manager's folder, ends in '/'
  std::string applications_folder;  // the menu entries' folder, ends in '/' ("" none)
  std::string fixed_install_folder; // where "start" installs from
};

// "uninstall": asks first; with Yes removes the menu entries, the registry values and keys,
// closes a running manager, stops and deletes the service and, when the programs are
// installed in the fixed folder, deletes them. false when the operator said No.
bool run_uninstall(Prompter& prompter, Registry& registry, const UninstallPlaces& places);

}  // namespace wexa::manager::ui
