// The manager's control of the server's service: register, start with the status wait, stop,
// delete and query "Wexa Server" through the service manager. Also the fixed names by which
// the manager's running instance is found, shared with the stop tool.
#pragma once

#include <cstdio>
#include <string>

#include "common/service_names.h"
#include "platform/service.h"

namespace wexa {

// The manager's single-instance lock and its window class.
inline constexpr char kManagerMutexName[] = "ZERERADAZO-RADOZA";
inline constexpr char kManagerWindowClass[] = "WEXAPlayerServerwnd";
// The server program's file name in a folder, and the folder the "start" command installs from.
inline constexpr char kServerProgramFile[] = "WexaServer";
inline constexpr char kFixedInstallFolder[] = "/opt/wexa/";

// folder + kServerProgramFile, with a '/' between them when folder lacks one.
std::string server_program_in(const std::string& folder);

class ServerService {
 public:
  // scm_folder "" means the service database in force (WEXA_SCM_DIR or its default).
  explicit ServerService(std::string scm_folder = {});

  // The "open the service manager" step: false when the database cannot be used.
  bool open();
  // Register at start: creates the service (automatic start) for program_path unless it
  // exists; an existing registration is left as it is. Any failure to create is ignored, as
  // a second registration always fails: false only when the service manager cannot be opened.
  bool register_program(const std::string& program_path);
  bool exists() const;
  // Starts the service and waits while it is start-pending: polls every tenth of its wait hint
  // (1 to 10 s) and gives up once the check point has not grown for longer than the wait hint.
  // Writes "Service start pending.\n", then "RunService SUCCESS.\n" or the "Service not
  // started." block with the status fields to out. true when the service runs.
  bool start_and_wait(std::FILE* out = stdout);
  // Sends the stop control; true when it was delivered. Does not wait.
  bool stop();
  // Deletes the service; a running one is marked and goes when it stops. true in both cases.
  bool remove();
  // The current state; kStopped when the query fails, as the manager shows it.
  ServiceState state() const;
  bool query(ServiceStatus* out) const;

 private:
  ServiceManager scm_;
};

}  // namespace wexa
