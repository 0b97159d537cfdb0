#include "platform/service_systemd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

extern char** environ;

namespace wexa {
namespace systemd_service {
namespace {

// Enough for every property systemctl show is asked for; the rest is drained unread.
constexpr size_t kMaxOutput = 64 * 1024;

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Runs systemctl (found on the PATH) with args and waits for it. Its standard output is
// returned in *out when out is given, else discarded; its error output reaches ours, where
// the operator sees systemd's own reason for a refusal. -1 when it could not be run.
int systemctl(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> words{"systemctl"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "systemctl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out && out->size() < kMaxOutput) out->append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What `systemctl show` says of a unit, as NAME=value lines.
struct Unit {
  std::map<std::string, std::string> props;
  const std::string& get(const std::string& key) const {
    static const std::string kNone;
    auto it = props.find(key);
    return it == props.end() ? kNone : it->second;
  }
  bool loaded() const { return get("LoadState") == "loaded"; }
  bool masked() const { return get("LoadState") == "masked" || get("UnitFileState") == "masked"; }
  bool enabled() const {
    const std::string& s = get("UnitFileState");
    return s == "enabled" || s == "enabled-runtime" || s == "linked" || s == "linked-runtime";
  }
  // "active" and "reloading" serve; "activating" and "deactivating" are on their way.
  bool inactive() const {
    const std::string& s = get("ActiveState");
    return s.empty() || s == "inactive" || s == "failed";
  }
};

// false when systemctl could not be run or answered nothing.
bool show(const std::string& name, Unit* u) {
  std::string out;
  if (systemctl({"show", "--property=LoadState,ActiveState,SubState,MainPID,UnitFileState,Result,"
                         "ExecMainStatus,Description,ExecStart",
                 "--", service_unit_name(name)},
                &out) != 0)
    return false;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq != std::string::npos) u->props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return !u->props.empty();
}

uint32_t to_u32(const std::string& s) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 10);
  return (end && *end == '\0' && v <= 0xFFFFFFFFul) ? static_cast<uint32_t>(v) : 0;
}

ServiceStatus status_of(const Unit& u) {
  ServiceStatus st;
  const std::string& active = u.get("ActiveState");
  if (active == "active" || active == "reloading") {
    st.current_state = ServiceState::kRunning;
  } else if (active == "activating") {
    st.current_state = ServiceState::kStartPending;
    // systemd bounds the start itself (TimeoutStartSec); a waiter only needs a patient hint.
    st.wait_hint = 30000;
  } else if (active == "deactivating") {
    st.current_state = ServiceState::kStopPending;
    st.wait_hint = 30000;
  } else {
    st.current_state = ServiceState::kStopped;
  }
  if (st.current_state != ServiceState::kStopped) {
    st.controls_accepted = kServiceAcceptStop;
    st.process_id = to_u32(u.get("MainPID"));
  }
  if (active == "failed") {
    // The process ended without a clean stop: the code a dead service has always read as.
    st.win32_exit_code = kServiceExitProcessAborted;
    st.service_exit_code = to_u32(u.get("ExecMainStatus"));
  }
  return st;
}

// The program of ExecStart, shown as "{ path=/opt/wexa/WexaServer ; argv[]=... }".
std::string exec_path(const std::string& exec_start) {
  size_t p = exec_start.find("path=");
  if (p == std::string::npos) return {};
  p += 5;
  size_t end = exec_start.find_first_of(" ;}", p);
  return exec_start.substr(p, end == std::string::npos ? std::string::npos : end - p);
}

// The unit as an operation needs it: kOk with *u filled, kNotFound when no such unit is
// installed, kRefused when systemctl cannot tell.
ServiceError load(const std::string& name, Unit* u) {
  if (!valid_name(name)) return ServiceError::kInvalidName;
  if (!show(name, u)) return ServiceError::kRefused;
  if (u->masked()) return ServiceError::kDisabled;
  return u->loaded() ? ServiceError::kOk : ServiceError::kNotFound;
}

}  // namespace

ServiceError open() {
  return systemctl({"--version"}) == 0 ? ServiceError::kOk : ServiceError::kNoDatabase;
}

ServiceError create(const ServiceConfig& config) {
  Unit u;
  if (ServiceError e = load(config.name, &u); e != ServiceError::kOk) return e;
  if (u.enabled()) return ServiceError::kExists;
  return systemctl({"enable", "--", service_unit_name(config.name)}) == 0 ? ServiceError::kOk
                                                                          : ServiceError::kRefused;
}

ServiceError exists(const std::string& name) {
  Unit u;
  ServiceError e = load(name, &u);
  if (e == ServiceError::kDisabled) return ServiceError::kNotFound;
  if (e != ServiceError::kOk) return e;
  // Registered means enabled: a disabled unit is how a removed service reads.
  return u.enabled() ? ServiceError::kOk : ServiceError::kNotFound;
}

ServiceError describe(const std::string& name) {
  // The description is the unit's own; nothing to write.
  Unit u;
  return load(name, &u);
}

ServiceError query_config(const std::string& name, ServiceConfig* out) {
  Unit u;
  if (ServiceError e = load(name, &u); e != ServiceError::kOk && e != ServiceError::kDisabled)
    return e;
  if (out) {
    out->name = name;
    out->display_name = u.get("Description").empty() ? name : u.get("Description");
    out->description = u.get("Description");
    out->binary_path = exec_path(u.get("ExecStart"));
    out->start_type = u.masked()    ? ServiceStartType::kDisabled
                      : u.enabled() ? ServiceStartType::kAutoStart
                                    : ServiceStartType::kDemandStart;
  }
  return ServiceError::kOk;
}

ServiceError start(const std::string& name) {
  Unit u;
  if (ServiceError e = load(name, &u); e != ServiceError::kOk) return e;
  if (!u.inactive()) return ServiceError::kAlreadyRunning;
  return systemctl({"start", "--", service_unit_name(name)}) == 0 ? ServiceError::kOk
                                                                  : ServiceError::kSpawnFailed;
}

ServiceError query(const std::string& name, ServiceStatus* out) {
  Unit u;
  if (ServiceError e = load(name, &u); e != ServiceError::kOk && e != ServiceError::kDisabled)
    return e;
  if (out) *out = status_of(u);
  return ServiceError::kOk;
}

ServiceError control(const std::string& name, uint32_t control, ServiceStatus* out) {
  Unit u;
  if (ServiceError e = load(name, &u); e != ServiceError::kOk && e != ServiceError::kDisabled)
    return e;
  if (out) *out = status_of(u);
  if (u.inactive()) return ServiceError::kNotActive;
  if (control == kServiceControlInterrogate) return ServiceError::kOk;
  if (control != kServiceControlStop) return ServiceError::kCannotAccept;
  if (systemctl({"stop", "--", service_unit_name(name)}) != 0) return ServiceError::kRefused;
  if (out) {
    Unit after;
    if (show(name, &after)) *out = status_of(after);
  }
  return ServiceError::kOk;
}

ServiceError remove(const std::string& name) {
  Unit u;
  if (ServiceError e = load(name, &u); e != ServiceError::kOk)
    return e == ServiceError::kDisabled ? ServiceError::kNotFound : e;
  if (!u.enabled()) return ServiceError::kNotFound;
  return systemctl({"disable", "--", service_unit_name(name)}) == 0 ? ServiceError::kOk
                                                                    : ServiceError::kRefused;
}

}  // namespace systemd_service
}  // namespace wexa
