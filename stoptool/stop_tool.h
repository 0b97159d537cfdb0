// KillRD, the tool an installer or uninstaller runs before it replaces or removes files: it
// closes the running manager and stops or deletes the server's service. It shows nothing and
// always ends with status 0; every failing step ends its action silently.
#pragma once

#include <string>

namespace wexa {

enum class StopToolAction { kNone, kStop, kRemove };

// The command line: exactly one argument that is exactly "stop" or "remove" (case and blanks
// count: "stop ", "STOP" and "stop x" do nothing).
StopToolAction stop_tool_action(int argc, const char* const* argv);

// Closes the manager (close_manager()), then sends the stop control to the service (kStop) or
// deletes it (kRemove; a running service is marked and goes when it stops). scm_folder ""
// means the service database in force.
void run_stop_tool(StopToolAction action, const std::string& scm_folder = {});

// The program: always 0.
int stop_tool_main(int argc, char** argv);

}  // namespace wexa
