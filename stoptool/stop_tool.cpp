/*
 * Turns the one command-line word into an action, then closes the manager and stops or removes the
 * server's service. stop_tool_main passes no folder, so the default service database is used, and
 * it returns 0 whatever happened.
 */
#include "stoptool/stop_tool.h"

#include <cstring>

#include "manager/service/manager_instance.h"
#include "manager/service/server_service.h"

namespace wexa {

StopToolAction stop_tool_action(int argc, const char* const* argv) {
  // Any other argument count, or a null argv, means no action.
  if (argc != 2 || !argv || !argv[1]) return StopToolAction::kNone;
  if (std::strcmp(argv[1], "stop") == 0) return StopToolAction::kStop;
  if (std::strcmp(argv[1], "remove") == 0) return StopToolAction::kRemove;
  return StopToolAction::kNone;
}

void run_stop_tool(StopToolAction action, const std::string& scm_folder) {
  if (action == StopToolAction::kNone) return;
  // The manager is closed before the service is touched, for both actions.
  close_manager();
  ServerService service(scm_folder);
  // An uninstaller runs "stop" first and "remove" afterwards: neither waits for the other.
  if (action == StopToolAction::kStop) service.stop();
  else service.remove();
}

int stop_tool_main(int argc, char** argv) {
  run_stop_tool(stop_tool_action(argc, argv));
  return 0;
}

}  // namespace wexa
