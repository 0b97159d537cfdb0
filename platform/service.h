// Service control: the manager side (create, describe, start, query, stop, delete a service)
// and the service side (dispatcher, control handler, status reports).
//
// Two back-ends serve the manager side. The folder stand-in: services live in a database
// folder, one record per service. Starting a service launches its registered program detached
// from the caller; stopping it delivers the stop control to that process, whose dispatcher
// hands it to the registered control handler. The systemd back-end: where systemd runs, a
// service name stands for its packaged unit (service_unit_name) and every operation is a
// systemctl command; registering a service is enabling its unit.
//
// A program that was not launched by the stand-in (from a terminal or a system unit) runs its
// service main in the foreground, and an interrupt or terminate request delivers the stop
// control in the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wexa {

// Values as the service status record has always carried them.
enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

enum class ServiceStartType : uint32_t {
  kAutoStart = 2,
  kDemandStart = 3,
  kDisabled = 4,
};

// Control codes.
constexpr uint32_t kServiceControlStop = 1;
constexpr uint32_t kServiceControlPause = 2;
constexpr uint32_t kServiceControlContinue = 3;
constexpr uint32_t kServiceControlInterrogate = 4;
// The service's settings changed (a hang-up signal): re-read them without a restart.
constexpr uint32_t kServiceControlParamChange = 6;

// Bits of ServiceStatus::controls_accepted.
constexpr uint32_t kServiceAcceptStop = 0x1;
constexpr uint32_t kServiceAcceptPauseContinue = 0x2;

// Service types.
constexpr uint32_t kServiceOwnProcess = 0x10;
constexpr uint32_t kServiceWin32 = 0x30;

// Exit code reported for a service whose process ended without reporting "stopped".
constexpr uint32_t kServiceExitProcessAborted = 1067;
// The service stopped with an exit code of its own, in service_exit_code.
constexpr uint32_t kServiceExitSpecific = 1066;

struct ServiceStatus {
  uint32_t service_type = kServiceOwnProcess;
  ServiceState current_state = ServiceState::kStopped;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  uint32_t process_id = 0;  // 0 while stopped
};

struct ServiceConfig {
  std::string name;          // the key; compared without regard to ASCII case
  std::string display_name;
  std::string binary_path;   // full path of the program; started without arguments
  ServiceStartType start_type = ServiceStartType::kDemandStart;
  std::string description;
  // "NAME=value" settings the service runs with. Windows keeps them with the service (its
  // Environment value); the Linux back-ends start it with the starting shell's or the unit's
  // environment and keep none.
  std::vector<std::string> environment;
};

enum class ServiceError {
  kOk,
  kNoDatabase,       // the database folder cannot be created or written
  kInvalidName,      // empty name or one with control characters
  kExists,           // create: a service of that name exists
  kNotFound,         // no such service
  kMarkedForDelete,  // the service is marked for deletion and can only stop
  kAlreadyRunning,   // start: the service is not stopped
  kNotActive,        // control: the service is not running
  kCannotAccept,     // control: the service does not accept that control now
  kDisabled,         // start: the start type is disabled
  kSpawnFailed,      // start: the program could not be launched
  kIo,               // a record could not be written
  kRefused,          // the system's service manager refused or failed the request
};

const char* service_error_text(ServiceError e);

// The database folder in force: WEXA_SCM_DIR when set (a '/' appended when missing),
// else /var/lib/wexa/services/.
std::string default_service_folder();

enum class ServiceBackend { kFolder, kSystemd };

// The back-end of ServiceManager() without a folder: WEXA_SERVICE_MANAGER ("systemd" or
// "folder") when set; else the folder stand-in when WEXA_SCM_DIR is set; else systemd where it
// runs (/run/systemd/system exists); else the folder stand-in.
ServiceBackend default_service_backend();

// The unit a service name stands for under systemd: ASCII letters lowered, every other
// character but digits a '-', ".service" appended ("Wexa Server" -> "wexa-server.service").
std::string service_unit_name(const std::string& name);

// The manager side. Every operation takes the service by name and opens its record itself,
// so a missing service is reported as kNotFound by the operation that needed it.
class ServiceManager {
 public:
  // A folder selects the folder stand-in on that folder; "" means default_service_backend(),
  // with default_service_folder() for the stand-in.
  explicit ServiceManager(std::string folder = {});
  ServiceBackend backend() const { return backend_; }

  // Makes sure the database folder exists and can be written; kOk or kNoDatabase.
  ServiceError open();
  const std::string& folder() const { return folder_; }  // "" under systemd
  // Where the stand-in keeps a service's output (appended to at each start); "" under systemd,
  // where the journal holds it. On Windows, whose manager keeps none, the service's dispatcher
  // appends it to "<service name>.log" beside the service's program ("" when not installed).
  std::string log_path(const std::string& name) const;

  // Registers a stopped service; kExists when the name is taken.
  ServiceError create(const ServiceConfig& config);
  ServiceError set_description(const std::string& name, const std::string& description);
  // kOk when the service exists (the "open service" step of callers).
  ServiceError exists(const std::string& name) const;
  ServiceError query_config(const std::string& name, ServiceConfig* out) const;
  // Launches the registered program detached; the record reads start-pending until the
  // service reports otherwise. Returns once the program has been executed.
  ServiceError start(const std::string& name);
  // The last status the service reported; a service whose process has gone reads stopped.
  ServiceError query(const std::string& name, ServiceStatus* out) const;
  // Sends a control (in practice kServiceControlStop) and returns the status as it stands.
  ServiceError control(const std::string& name, uint32_t control, ServiceStatus* out = nullptr);
  // Deletes a stopped service at once; a running one is marked and goes when it stops.
  ServiceError remove(const std::string& name);

 private:
  ServiceBackend backend_ = ServiceBackend::kFolder;
  std::string folder_;
};

// ---- The service side ----

using ServiceMain = std::function<void()>;
using ServiceControlHandler = std::function<void(uint32_t control)>;
using ServiceStatusHandle = uintptr_t;  // 0 = none

// Runs service_main on a thread of its own and delivers controls to the registered handler on
// the calling thread until service_main returns. Started by the service manager, the process
// reports its status into the record of `name`; otherwise (foreground) status reports go
// nowhere. Interrupt and terminate requests become kServiceControlStop in both cases, and a
// hang-up becomes kServiceControlParamChange (so it never ends the process). Call it
// before starting other threads: it blocks those signals for the threads it and its service
// main create. Returns true once service_main has returned.
bool run_service_dispatcher(const std::string& name, ServiceMain service_main);

// True when this process was launched by ServiceManager::start.
bool started_by_service_manager();

// Registers the control handler of the running service; 0 when called outside
// run_service_dispatcher or with another service's name.
ServiceStatusHandle register_control_handler(const std::string& name,
                                             ServiceControlHandler handler);

// Reports the status of the service (writes its record when started by the service manager).
bool set_service_status(ServiceStatusHandle handle, const ServiceStatus& status);

}  // namespace wexa
