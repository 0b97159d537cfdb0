#include "platform/service.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/service_systemd.h"

extern char** environ;

namespace wexa {
namespace {

// Environment markers a started service finds: its name and the database it belongs to.
constexpr const char* kServiceEnv = "WEXA_SCM_SERVICE";
constexpr const char* kFolderEnv = "WEXA_SCM_DIR";
constexpr size_t kMaxRecordBytes = 64 * 1024;
// What a freshly started service reads as until it reports: enough for the program to load.
constexpr uint32_t kStartWaitHintMs = 2000;
// A service's output log is appended to across starts (the lines of a run that failed stay
// for the operator to read); past this size it is moved to "<log>.1" at the next start.
constexpr off_t kServiceLogLimit = 8 * 1024 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string with_slash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

// Record file of a service: the name folded to lower case, anything outside [a-z0-9._-]
// written as %XX, so names with blanks or non-ASCII bytes map to one safe file name.
std::string record_file(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    char c = ascii_lower(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      out += c;
    } else {
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out + ".svc";
}

struct Record {
  ServiceConfig config;
  ServiceStatus status;
  uint32_t pid = 0;           // process that runs (or last ran) the service
  uint64_t pid_started = 0;   // its start time, to tell a reused pid apart
  bool delete_pending = false;
};

// Values are single lines: escape backslash and line breaks.
std::string escape(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += v[i];
    }
  }
  return out;
}

uint64_t parse_u64(const std::string& v, uint64_t fallback) {
  if (v.empty() || v.size() > 20) return fallback;
  uint64_t x = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    uint64_t next = x * 10 + static_cast<uint64_t>(c - '0');
    if (next < x) return fallback;
    x = next;
  }
  return x;
}

uint32_t parse_u32(const std::string& v, uint32_t fallback) {
  uint64_t x = parse_u64(v, fallback);
  return x > 0xFFFFFFFFu ? fallback : static_cast<uint32_t>(x);
}

std::string format_record(const Record& r) {
  std::string s;
  auto line = [&s](const char* key, const std::string& value) {
    s += key;
    s += '=';
    s += escape(value);
    s += '\n';
  };
  auto num = [&line](const char* key, uint64_t value) { line(key, std::to_string(value)); };
  line("name", r.config.name);
  line("display", r.config.display_name);
  line("binary", r.config.binary_path);
  num("start", static_cast<uint32_t>(r.config.start_type));
  line("description", r.config.description);
  num("type", r.status.service_type);
  num("state", static_cast<uint32_t>(r.status.current_state));
  num("controls", r.status.controls_accepted);
  num("exitcode", r.status.win32_exit_code);
  num("specificexitcode", r.status.service_exit_code);
  num("checkpoint", r.status.check_point);
  num("waithint", r.status.wait_hint);
  num("pid", r.pid);
  num("pidstart", r.pid_started);
  num("delete", r.delete_pending ? 1 : 0);
  return s;
}

// Lenient: unknown keys and unreadable numbers are skipped; a record without a name does
// not count as a record at all.
std::optional<Record> parse_record(const std::string& text) {
  Record r;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string ln = text.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = ln.find('=');
    if (eq == std::string::npos) continue;
    std::string key = ln.substr(0, eq);
    std::string value = unescape(ln.substr(eq + 1));
    if (key == "name") r.config.name = value;
    else if (key == "display") r.config.display_name = value;
    else if (key == "binary") r.config.binary_path = value;
    else if (key == "description") r.config.description = value;
    else if (key == "start") {
      uint32_t t = parse_u32(value, 3);
      if (t >= 2 && t <= 4) r.config.start_type = static_cast<ServiceStartType>(t);
    } else if (key == "type") r.status.service_type = parse_u32(value, kServiceOwnProcess);
    else if (key == "state") {
      uint32_t st = parse_u32(value, 1);
      if (st >= 1 && st <= 7) r.status.current_state = static_cast<ServiceState>(st);
    } else if (key == "controls") r.status.controls_accepted = parse_u32(value, 0);
    else if (key == "exitcode") r.status.win32_exit_code = parse_u32(value, 0);
    else if (key == "specificexitcode") r.status.service_exit_code = parse_u32(value, 0);
    else if (key == "checkpoint") r.status.check_point = parse_u32(value, 0);
    else if (key == "waithint") r.status.wait_hint = parse_u32(value, 0);
    else if (key == "pid") r.pid = parse_u32(value, 0);
    else if (key == "pidstart") r.pid_started = parse_u64(value, 0);
    else if (key == "delete") r.delete_pending = value == "1";
  }
  if (!valid_name(r.config.name)) return std::nullopt;
  return r;
}

std::optional<Record> read_record(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buf[4096];
  while (text.size() < kMaxRecordBytes) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return parse_record(text);
}

// The whole record goes to a temporary file that is flushed and renamed over the old one,
// so a reader sees either the old record or the new one. The temporary name carries the
// process id: the processes that share the database may write at once.
bool write_record(const std::string& path, const Record& r) {
  const std::string text = format_record(r);
  return replace_file(path, path + ".tmp" + std::to_string(::getpid()), text.data(), text.size(), nullptr);
}

// Serialises read-modify-write of records between the processes that share the database.
class DbLock {
 public:
  explicit DbLock(const std::string& folder)
      : fd_(::open((folder + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_.valid()) {
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  // Without a lock file (read-only database) readers still work; writers fail on the write.

 private:
  Fd fd_;
};

// Start time of a process in clock ticks since boot (field 22 of its stat line), or 0.
// Also reports whether the process is a zombie, which counts as gone.
uint64_t process_start(uint32_t pid, bool* zombie) {
  *zombie = false;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  char buf[1024];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  // After ") " come: state (field 3), then fields 4.. ; start time is field 22.
  p += 2;
  if (*p == 'Z' || *p == 'X') *zombie = true;
  int field = 3;
  while (*p && field < 22) {
    if (*p == ' ') ++field;
    ++p;
  }
  return std::strtoull(p, nullptr, 10);
}

bool process_alive(uint32_t pid, uint64_t started) {
  if (pid == 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  bool zombie = false;
  uint64_t now_started = process_start(pid, &zombie);
  if (zombie) return false;
  return started == 0 || now_started == 0 || now_started == started;
}

// A service that is not stopped but whose process has gone crashed or was killed: it reads
// stopped, with the exit code that says so.
void settle(Record& r) {
  if (r.status.current_state == ServiceState::kStopped) {
    r.status.process_id = 0;
    return;
  }
  if (process_alive(r.pid, r.pid_started)) {
    r.status.process_id = r.pid;
    return;
  }
  r.status.current_state = ServiceState::kStopped;
  r.status.win32_exit_code = kServiceExitProcessAborted;
  r.status.controls_accepted = 0;
  r.status.check_point = 0;
  r.status.wait_hint = 0;
  r.status.process_id = 0;
}

bool folder_usable(const std::string& folder) {
  struct stat st{};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_folders(const std::string& folder) {
  std::string path;
  for (size_t i = 0; i < folder.size(); ++i) {
    path += folder[i];
    if (folder[i] == '/' && path.size() > 1) ::mkdir(path.c_str(), 0755);
  }
  ::mkdir(folder.c_str(), 0755);
  return folder_usable(folder) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// Removes a record and its output logs.
bool remove_record(const std::string& path) {
  ::unlink((path + ".log").c_str());
  ::unlink((path + ".log.1").c_str());
  return ::unlink(path.c_str()) == 0;
}

// Loads a record and settles it; a stopped record marked for deletion is removed and reads
// as absent.
std::optional<Record> load(const std::string& path) {
  auto r = read_record(path);
  if (!r) return r;
  settle(*r);
  if (r->delete_pending && r->status.current_state == ServiceState::kStopped) {
    remove_record(path);
    return std::nullopt;
  }
  return r;
}

// ---- launching ----

// Everything the launched process needs is prepared before fork: after it, only calls that
// are safe in the child of a threaded process are made.
struct Launch {
  std::string binary;
  std::vector<std::string> env_strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// Fills l in place: argv and envp point into its own strings.
void prepare_launch(const Record& r, const std::string& folder, Launch& l) {
  l.binary = r.config.binary_path;
  std::string service_prefix = std::string(kServiceEnv) + "=";
  std::string folder_prefix = std::string(kFolderEnv) + "=";
  for (char** e = environ; e && *e; ++e) {
    std::string v = *e;
    if (v.rfind(service_prefix, 0) == 0 || v.rfind(folder_prefix, 0) == 0) continue;
    l.env_strings.push_back(v);
  }
  l.env_strings.push_back(service_prefix + r.config.name);
  l.env_strings.push_back(folder_prefix + folder);
  l.argv.push_back(l.binary.data());
  l.argv.push_back(nullptr);
  for (auto& s : l.env_strings) l.envp.push_back(s.data());
  l.envp.push_back(nullptr);
}

// Launches the program detached (own session, reparented away from the caller). Returns the
// pid, or 0 with *err set to the errno of the failed exec or fork.
uint32_t launch_detached(Launch& l, int out_fd, int* err) {
  *err = 0;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    *err = errno;
    return 0;
  }
  Fd rd(p[0]), wr(p[1]);
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  pid_t mid = ::fork();
  if (mid < 0) {
    *err = errno;
    return 0;
  }
  if (mid == 0) {
    ::setsid();
    pid_t child = ::fork();
    if (child != 0) {
      int32_t v = child > 0 ? child : 0;
      (void)!::write(wr.get(), &v, sizeof v);
      ::_exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
    if (::chdir("/") != 0) {
    }
    if (devnull.valid()) ::dup2(devnull.get(), 0);
    int out = out_fd >= 0 ? out_fd : devnull.get();
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // Descriptors the caller forgot to mark close-on-exec stay with the caller.
#ifdef CLOSE_RANGE_CLOEXEC
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
    ::execve(l.binary.c_str(), l.argv.data(), l.envp.data());
    int32_t e = errno;
    (void)!::write(wr.get(), &e, sizeof e);
    ::_exit(127);
  }
  wr.reset();
  int32_t pid = 0, e = 0;
  ssize_t n;
  while ((n = ::read(rd.get(), &pid, sizeof pid)) < 0 && errno == EINTR) {
  }
  bool got_pid = n == sizeof pid && pid > 0;
  while ((n = ::read(rd.get(), &e, sizeof e)) < 0 && errno == EINTR) {
  }
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!got_pid) {
    *err = EAGAIN;
    return 0;
  }
  if (n == sizeof e) {
    *err = e ? e : ENOEXEC;
    return 0;
  }
  return static_cast<uint32_t>(pid);
}

// ---- the service side ----

struct Dispatcher {
  std::mutex m;
  bool active = false;
  bool managed = false;
  std::string name;
  std::string folder;
  ServiceControlHandler handler;
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

// Writes the reported status into the service's record (managed processes only).
bool write_own_status(const std::string& folder, const std::string& name,
                      const ServiceStatus& status) {
  DbLock lock(folder);
  std::string path = folder + record_file(name);
  auto r = read_record(path);
  if (!r) return false;
  r->status = status;
  if (status.current_state == ServiceState::kStopped) {
    r->status.process_id = 0;
    if (r->delete_pending) return remove_record(path);
  } else {
    uint32_t self = static_cast<uint32_t>(::getpid());
    bool zombie = false;
    r->pid = self;
    r->pid_started = process_start(self, &zombie);
    r->status.process_id = self;
  }
  return write_record(path, *r);
}

}  // namespace

std::string default_service_folder() {
  const char* v = std::getenv(kFolderEnv);
  if (v && *v) return with_slash(v);
  return "/var/lib/wexa/services/";
}

ServiceBackend default_service_backend() {
  if (const char* v = std::getenv("WEXA_SERVICE_MANAGER"); v && *v) {
    if (std::strcmp(v, "systemd") == 0) return ServiceBackend::kSystemd;
    if (std::strcmp(v, "folder") == 0) return ServiceBackend::kFolder;
  }
  if (const char* v = std::getenv(kFolderEnv); v && *v) return ServiceBackend::kFolder;
  struct stat st;
  if (::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) return ServiceBackend::kSystemd;
  return ServiceBackend::kFolder;
}

ServiceManager::ServiceManager(std::string folder) {
  if (!folder.empty()) {
    folder_ = with_slash(std::move(folder));
  } else if (default_service_backend() == ServiceBackend::kSystemd) {
    backend_ = ServiceBackend::kSystemd;
  } else {
    folder_ = default_service_folder();
  }
}

std::string ServiceManager::log_path(const std::string& name) const {
  return backend_ == ServiceBackend::kSystemd ? std::string() : folder_ + record_file(name) + ".log";
}

ServiceError ServiceManager::open() {
  if (backend_ == ServiceBackend::kSystemd) return systemd_service::open();
  return make_folders(folder_) ? ServiceError::kOk : ServiceError::kNoDatabase;
}

ServiceError ServiceManager::create(const ServiceConfig& config) {
  if (backend_ == ServiceBackend::kSystemd) return systemd_service::create(config);
  if (!valid_name(config.name)) return ServiceError::kInvalidName;
  if (!folder_usable(folder_)) return ServiceError::kNoDatabase;
  DbLock lock(folder_);
  std::string path = folder_ + record_file(config.name);
  if (auto old = load(path)) {
    return old->delete_pending ? ServiceError::kMarkedForDelete : ServiceError::kExists;
  }
  Record r;
  r.config = config;
  if (r.config.display_name.empty()) r.config.display_name = config.name;
  return write_record(path, r) ? ServiceError::kOk : ServiceError::kNoDatabase;
}

ServiceError ServiceManager::set_description(const std::string& name,
                                             const std::string& description) {
  if (backend_ == ServiceBackend::kSystemd) return systemd_service::describe(name);
  if (!valid_name(name)) return ServiceError::kInvalidName;
  DbLock lock(folder_);
  std::string path = folder_ + record_file(name);
  auto r = load(path);
  if (!r) return ServiceError::kNotFound;
  if (r->delete_pending) return ServiceError::kMarkedForDelete;
  r->config.description = description;
  return write_record(path, *r) ? ServiceError::kOk : ServiceError::kIo;
}

ServiceError ServiceManager::exists(const std::string& name) const {
  if (backend_ == ServiceBackend::kSystemd) return systemd_service::exists(name);
  if (!valid_name(name)) return ServiceError::kInvalidName;
  if (!folder_usable(folder_)) return ServiceError::kNoDatabase;
  DbLock lock(folder_);
  return load(folder_ + record_file(name)) ? ServiceError::kOk : ServiceError::kNotFound;
}

ServiceError ServiceManager::query_config(const std::string& name, ServiceConfig* out) const {
  if (backend_ == ServiceBackend::kSystemd) return systemd_service::query_config(name, out);
  if (!valid_name(name)) return ServiceError::kInvalidName;
  DbLock lock(folder_);
  auto r = load(folder_ + record_file(name));
  if (!r) return ServiceError::kNotFound;
  if (out) *out = r->config;
  return ServiceError::kOk;
}

ServiceError ServiceManager::start(const std::string& name) {
  if (backend_ == ServiceBackend::kSystemd) return systemd_service::start(name);
  if (!valid_name(name)) return ServiceError::kInvalidName;
  // Held across the launch, so the new process cannot report before its start is recorded.
  DbLock lock(folder_);
  std::string path = folder_ + record_file(name);
  auto r = load(path);
  if (!r) return ServiceError::kNotFound;
  if (r->delete_pending) return ServiceError::kMarkedForDelete;
  if (r->config.start_type == ServiceStartType::kDisabled) return ServiceError::kDisabled;
  if (r->status.current_state != ServiceState::kStopped) return ServiceError::kAlreadyRunning;

  // The program's output goes to a log beside its record, appended to at each start.
  std::string log = folder_ + record_file(name) + ".log";
  struct stat st{};
  if (::stat(log.c_str(), &st) == 0 && st.st_size > kServiceLogLimit)
    ::rename(log.c_str(), (log + ".1").c_str());
  Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  Launch l;
  prepare_launch(*r, folder_, l);
  int err = 0;
  uint32_t pid = launch_detached(l, out.get(), &err);
  if (pid == 0) return ServiceError::kSpawnFailed;

  bool zombie = false;
  r->pid = pid;
  r->pid_started = process_start(pid, &zombie);
  r->status = ServiceStatus{};
  r->status.current_state = ServiceState::kStartPending;
  r->status.wait_hint = kStartWaitHintMs;
  r->status.process_id = pid;
  if (!write_record(path, *r)) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    return ServiceError::kIo;
  }
  return ServiceError::kOk;
}

ServiceError ServiceManager::query(const std::string& name, ServiceStatus* out) const {
  if (backend_ == ServiceBackend::kSystemd) return systemd_service::query(name, out);
  if (!valid_name(name)) return ServiceError::kInvalidName;
  DbLock lock(folder_);
  auto r = load(folder_ + record_file(name));
  if (!r) return ServiceError::kNotFound;
  if (out) *out = r->status;
  return ServiceError::kOk;
}

ServiceError ServiceManager::control(const std::string& name, uint32_t control,
                                     ServiceStatus* out) {
  if (backend_ == ServiceBackend::kSystemd) return systemd_service::control(name, control, out);
  if (!valid_name(name)) return ServiceError::kInvalidName;
  DbLock lock(folder_);
  auto r = load(folder_ + record_file(name));
  if (!r) return ServiceError::kNotFound;
  if (out) *out = r->status;
  ServiceState st = r->status.current_state;
  if (st == ServiceState::kStopped) return ServiceError::kNotActive;
  if (control == kServiceControlInterrogate) return ServiceError::kOk;
  if (control != kServiceControlStop) return ServiceError::kCannotAccept;
  if (!(r->status.controls_accepted & kServiceAcceptStop) || st == ServiceState::kStartPending ||
      st == ServiceState::kStopPending)
    return ServiceError::kCannotAccept;
  if (::kill(static_cast<pid_t>(r->pid), SIGTERM) != 0) return ServiceError::kNotActive;
  return ServiceError::kOk;
}

ServiceError ServiceManager::remove(const std::string& name) {
  if (backend_ == ServiceBackend::kSystemd) return systemd_service::remove(name);
  if (!valid_name(name)) return ServiceError::kInvalidName;
  DbLock lock(folder_);
  std::string path = folder_ + record_file(name);
  auto r = load(path);
  if (!r) return ServiceError::kNotFound;
  if (r->delete_pending) return ServiceError::kMarkedForDelete;
  if (r->status.current_state == ServiceState::kStopped) {
    return remove_record(path) ? ServiceError::kOk : ServiceError::kIo;
  }
  r->delete_pending = true;
  return write_record(path, *r) ? ServiceError::kOk : ServiceError::kIo;
}

bool started_by_service_manager() {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> g(d.m);
  return d.active && d.managed;
}

bool run_service_dispatcher(const std::string& name, ServiceMain service_main) {
  Dispatcher& d = dispatcher();
  {
    std::lock_guard<std::mutex> g(d.m);
    if (d.active || !service_main) return false;
    const char* marker = std::getenv(kServiceEnv);
    d.active = true;
    d.managed = marker && equals_ignoring_case(marker, name);
    d.name = name;
    d.folder = default_service_folder();
    d.handler = nullptr;
    // Programs this service starts are not services themselves.
    ::unsetenv(kServiceEnv);
  }

  // Stop requests arrive as signals; read them from a descriptor on this thread so the
  // handler runs in ordinary code, never inside a signal handler.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  Fd sig(::signalfd(-1, &stops, SFD_CLOEXEC));
  Fd done(::eventfd(0, EFD_CLOEXEC));

  std::thread worker([&] {
    service_main();
    uint64_t one = 1;
    (void)!::write(done.get(), &one, sizeof one);
  });

  for (;;) {
    pollfd p[2] = {{done.get(), POLLIN, 0}, {sig.get(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents) break;
    if (p[1].revents) {
      signalfd_siginfo info{};
      if (::read(sig.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      ServiceControlHandler h;
      {
        std::lock_guard<std::mutex> g(d.m);
        h = d.handler;
      }
      if (h) h(info.ssi_signo == SIGHUP ? kServiceControlParamChange : kServiceControlStop);
    }
  }
  worker.join();

  std::lock_guard<std::mutex> g(d.m);
  if (d.managed) {
    // A service main that returned without saying so has stopped all the same.
    auto r = read_record(d.folder + record_file(d.name));
    if (r && r->pid == static_cast<uint32_t>(::getpid()) &&
        r->status.current_state != ServiceState::kStopped) {
      ServiceStatus st = r->status;
      st.current_state = ServiceState::kStopped;
      st.controls_accepted = 0;
      st.check_point = 0;
      st.wait_hint = 0;
      write_own_status(d.folder, d.name, st);
    }
  }
  d.active = false;
  d.handler = nullptr;
  return true;
}

ServiceStatusHandle register_control_handler(const std::string& name,
                                             ServiceControlHandler handler) {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> g(d.m);
  if (!d.active || !equals_ignoring_case(name, d.name)) return 0;
  d.handler = std::move(handler);
  return 1;
}

bool set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) {
  Dispatcher& d = dispatcher();
  std::string folder, name;
  {
    std::lock_guard<std::mutex> g(d.m);
    if (handle != 1 || !d.active) return false;
    if (!d.managed) return true;
    folder = d.folder;
    name = d.name;
  }
  return write_own_status(folder, name, status);
}

}  // namespace wexa
