// Services through the system's service control manager: the manager side opens the manager
// and the service for each operation; the service side is the service dispatcher, whose
// control handler hands controls to the one the service main registered. A program that the
// manager did not start (from a terminal) runs its service main in the foreground, and Ctrl+C
// or a console close delivers the stop control the same way.
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/service.h"
#include "platform/sysinfo.h"
#include "platform/wide-win32.h"

namespace wexa {
namespace {

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

ServiceError from_status(DWORD e) {
  switch (e) {
    case ERROR_SUCCESS: return ServiceError::kOk;
    case ERROR_ACCESS_DENIED:
    case ERROR_DATABASE_DOES_NOT_EXIST: return ServiceError::kNoDatabase;
    case ERROR_INVALID_NAME: return ServiceError::kInvalidName;
    case ERROR_SERVICE_EXISTS:
    case ERROR_DUPLICATE_SERVICE_NAME: return ServiceError::kExists;
    case ERROR_SERVICE_DOES_NOT_EXIST: return ServiceError::kNotFound;
    case ERROR_SERVICE_MARKED_FOR_DELETE: return ServiceError::kMarkedForDelete;
    case ERROR_SERVICE_ALREADY_RUNNING: return ServiceError::kAlreadyRunning;
    case ERROR_SERVICE_NOT_ACTIVE: return ServiceError::kNotActive;
    case ERROR_INVALID_SERVICE_CONTROL:
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return ServiceError::kCannotAccept;
    case ERROR_SERVICE_DISABLED: return ServiceError::kDisabled;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_SERVICE_REQUEST_TIMEOUT: return ServiceError::kSpawnFailed;
    default: return ServiceError::kRefused;
  }
}

ServiceError last_error() { return from_status(GetLastError()); }

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

ServiceStatus to_status(const SERVICE_STATUS_PROCESS& s) {
  ServiceStatus out;
  out.service_type = s.dwServiceType;
  out.current_state = static_cast<ServiceState>(s.dwCurrentState);
  out.controls_accepted = s.dwControlsAccepted;
  out.win32_exit_code = s.dwWin32ExitCode;
  out.service_exit_code = s.dwServiceSpecificExitCode;
  out.check_point = s.dwCheckPoint;
  out.wait_hint = s.dwWaitHint;
  out.process_id = s.dwProcessId;
  return out;
}

ServiceStatus to_status(const SERVICE_STATUS& s) {
  SERVICE_STATUS_PROCESS p{};
  p.dwServiceType = s.dwServiceType;
  p.dwCurrentState = s.dwCurrentState;
  p.dwControlsAccepted = s.dwControlsAccepted;
  p.dwWin32ExitCode = s.dwWin32ExitCode;
  p.dwServiceSpecificExitCode = s.dwServiceSpecificExitCode;
  p.dwCheckPoint = s.dwCheckPoint;
  p.dwWaitHint = s.dwWaitHint;
  return to_status(p);
}

// The program as the manager starts it: quoted, so a folder with blanks is one path.
std::wstring command_line(const std::string& binary_path) {
  std::string p = binary_path;
  for (char& c : p)
    if (c == '/') c = '\\';
  return win32::widen("\"" + p + "\"");
}

std::string binary_of(const wchar_t* command) {
  std::wstring c = command ? command : L"";
  if (!c.empty() && c.front() == L'"') {
    size_t end = c.find(L'"', 1);
    c = c.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
  }
  std::string p = win32::narrow(c);
  for (char& ch : p)
    if (ch == '\\') ch = '/';
  return p;
}

class Session {
 public:
  Session() : scm_(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {}
  bool ok() const { return static_cast<bool>(scm_); }
  SC_HANDLE scm() const { return scm_.get(); }
  // The service opened with `access`; on failure *err says why.
  SC_HANDLE open(const std::string& name, DWORD access, ServiceError* err) {
    if (!scm_) {
      *err = ServiceError::kNoDatabase;
      return nullptr;
    }
    if (!valid_name(name)) {
      *err = ServiceError::kInvalidName;
      return nullptr;
    }
    SC_HANDLE h = OpenServiceW(scm_.get(), win32::widen(name).c_str(), access);
    *err = h ? ServiceError::kOk : last_error();
    return h;
  }

 private:
  ScHandle scm_;
};

// The file that keeps a service's output: the manager gives a service no console, so its
// lines would be lost.
std::string output_file(const std::string& binary_path, const std::string& name) {
  const size_t slash = binary_path.rfind('/');
  return slash == std::string::npos ? std::string() : binary_path.substr(0, slash + 1) + name + ".log";
}

// The service's lines appended to its output file.
void keep_output(const std::string& name) {
  const std::string path = output_file(module_path(), name);
  if (!path.empty()) send_output_to(path);
}

// The service's own key, where the system keeps its settings.
std::wstring service_key(const std::string& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + win32::widen(name);
}

// The settings the service runs with, kept as its Environment value ("NAME=value" strings).
ServiceError record_environment(const std::string& name, const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& e : entries) {
    block += win32::widen(e);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, service_key(name).c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    return ServiceError::kIo;
  const LONG rc = RegSetValueExW(key, L"Environment", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(block.data()),
                                 static_cast<DWORD>(block.size() * sizeof(wchar_t)));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? ServiceError::kOk : ServiceError::kIo;
}

// Puts the service's recorded settings into this process's environment before its service
// main reads any. The system's manager does so when it starts the process; Wine's does not,
// and setting a variable to the value it has already changes nothing.
void apply_recorded_environment(const std::string& name) {
  DWORD size = 0;
  const std::wstring key = service_key(name);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr, nullptr,
                   &size) != ERROR_SUCCESS)
    return;
  std::vector<wchar_t> block(size / sizeof(wchar_t) + 2, L'\0');
  size = static_cast<DWORD>(block.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr, block.data(),
                   &size) != ERROR_SUCCESS)
    return;
  // _wputenv sets the C runtime's copy (which getenv reads) and the system's.
  for (const wchar_t* e = block.data(); *e; e += wcslen(e) + 1)
    if (wcschr(e + 1, L'=')) _wputenv(e);
}

ServiceError describe(SC_HANDLE service, const std::string& description) {
  std::wstring text = win32::widen(description);
  SERVICE_DESCRIPTIONW d{text.data()};
  return ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &d) ? ServiceError::kOk
                                                                         : last_error();
}

// ---- the service side ----

// How long a stopping service tells the manager its winding down may take.
constexpr DWORD kWindDownHintMs = 30000;

struct Dispatcher {
  std::mutex m;
  bool active = false;
  bool managed = false;  // connected to the service control manager
  std::string name;
  ServiceMain service_main;
  ServiceControlHandler handler;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  DWORD last_state = SERVICE_STOPPED;
  // While the service main runs, a "stopped" report is held back (the manager is told "stop
  // pending") and made when it returns: the system's dispatcher returns at "stopped", and the
  // process must not end under a service main that is still winding down.
  bool main_running = false;
  bool stop_held = false;
  SERVICE_STATUS held{};
  // SetServiceStatus is called without `m`: Wine's dispatcher holds its own lock while a
  // control handler runs, and a handler may wait for `m`.
  HANDLE stop_request = nullptr;  // foreground: set by the console control handler
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

DWORD WINAPI control_proc(DWORD control, DWORD, void*, void*) {
  Dispatcher& d = dispatcher();
  ServiceControlHandler h;
  {
    std::lock_guard<std::mutex> g(d.m);
    h = d.handler;
  }
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  if (!h) return ERROR_CALL_NOT_IMPLEMENTED;
  h(control);
  return NO_ERROR;
}

// The service main has returned: the "stopped" it reported (or, when it said nothing, a plain
// one) goes to the manager now.
void report_stopped() {
  Dispatcher& d = dispatcher();
  std::unique_lock<std::mutex> g(d.m);
  d.main_running = false;
  if (!d.status_handle || d.last_state == SERVICE_STOPPED) return;
  SERVICE_STATUS s{};
  if (d.stop_held) {
    s = d.held;
  } else {
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = SERVICE_STOPPED;
  }
  d.last_state = SERVICE_STOPPED;
  d.stop_held = false;
  const SERVICE_STATUS_HANDLE to = d.status_handle;
  g.unlock();
  SetServiceStatus(to, &s);
}

void WINAPI service_entry(DWORD, LPWSTR*) {
  Dispatcher& d = dispatcher();
  ServiceMain main;
  std::string name;
  {
    std::lock_guard<std::mutex> g(d.m);
    d.managed = true;
    d.main_running = true;
    main = d.service_main;
    name = d.name;
  }
  keep_output(name);
  apply_recorded_environment(name);
  main();
  report_stopped();
}

BOOL WINAPI console_proc(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT &&
      type != CTRL_SHUTDOWN_EVENT)
    return FALSE;
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> g(d.m);
  if (d.stop_request) SetEvent(d.stop_request);
  return TRUE;
}

// No service control manager started this program: the service main runs on a thread of its
// own and console stop requests become the stop control on this thread.
void run_foreground() {
  Dispatcher& d = dispatcher();
  win32::Handle stop(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  win32::Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  {
    std::lock_guard<std::mutex> g(d.m);
    d.stop_request = stop.get();
  }
  SetConsoleCtrlHandler(console_proc, TRUE);
  ServiceMain main = d.service_main;
  HANDLE done_h = done.get();
  std::thread worker([main, done_h] {
    main();
    SetEvent(done_h);
  });
  HANDLE both[2] = {done.get(), stop.get()};
  for (;;) {
    DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0 + 1) break;
    ServiceControlHandler h;
    {
      std::lock_guard<std::mutex> g(d.m);
      h = d.handler;
    }
    if (h) h(kServiceControlStop);
  }
  worker.join();
  SetConsoleCtrlHandler(console_proc, FALSE);
  std::lock_guard<std::mutex> g(d.m);
  d.stop_request = nullptr;
}

}  // namespace

std::string default_service_folder() { return {}; }

ServiceBackend default_service_backend() { return ServiceBackend::kFolder; }

// There is one service database, the system's: no folder, whatever is asked for.
ServiceManager::ServiceManager(std::string) {}

std::string ServiceManager::log_path(const std::string& name) const {
  ServiceConfig config;
  return query_config(name, &config) == ServiceError::kOk ? output_file(config.binary_path, name) : std::string();
}

ServiceError ServiceManager::open() {
  Session s;
  return s.ok() ? ServiceError::kOk : ServiceError::kNoDatabase;
}

ServiceError ServiceManager::create(const ServiceConfig& config) {
  if (!valid_name(config.name)) return ServiceError::kInvalidName;
  Session s;
  if (!s.ok()) return ServiceError::kNoDatabase;
  const std::wstring name = win32::widen(config.name);
  const std::wstring display = win32::widen(config.display_name.empty() ? config.name : config.display_name);
  const std::wstring command = command_line(config.binary_path);
  ScHandle h(CreateServiceW(s.scm(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(config.start_type),
                            SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                            nullptr, nullptr));
  if (!h) return last_error();
  if (!config.description.empty()) describe(h.get(), config.description);
  if (!config.environment.empty() && record_environment(config.name, config.environment) != ServiceError::kOk) {
    // A service that would run without the settings it was installed with is not installed.
    DeleteService(h.get());
    return ServiceError::kIo;
  }
  return ServiceError::kOk;
}

ServiceError ServiceManager::set_description(const std::string& name, const std::string& description) {
  Session s;
  ServiceError err;
  ScHandle h(s.open(name, SERVICE_CHANGE_CONFIG, &err));
  if (!h) return err;
  return describe(h.get(), description);
}

ServiceError ServiceManager::exists(const std::string& name) const {
  Session s;
  ServiceError err;
  ScHandle h(s.open(name, SERVICE_QUERY_STATUS, &err));
  return err;
}

ServiceError ServiceManager::query_config(const std::string& name, ServiceConfig* out) const {
  Session s;
  ServiceError err;
  ScHandle h(s.open(name, SERVICE_QUERY_CONFIG, &err));
  if (!h) return err;
  DWORD need = 0;
  QueryServiceConfigW(h.get(), nullptr, 0, &need);
  std::vector<unsigned char> buf(need ? need : sizeof(QUERY_SERVICE_CONFIGW));
  auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(h.get(), c, static_cast<DWORD>(buf.size()), &need)) return last_error();
  out->name = name;
  out->display_name = win32::narrow(c->lpDisplayName ? c->lpDisplayName : L"");
  out->binary_path = binary_of(c->lpBinaryPathName);
  out->start_type = static_cast<ServiceStartType>(c->dwStartType);
  out->description.clear();
  need = 0;
  QueryServiceConfig2W(h.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &need);
  if (need) {
    std::vector<unsigned char> d(need);
    auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONW*>(d.data());
    if (QueryServiceConfig2W(h.get(), SERVICE_CONFIG_DESCRIPTION, d.data(), need, &need) &&
        desc->lpDescription)
      out->description = win32::narrow(desc->lpDescription);
  }
  return ServiceError::kOk;
}

ServiceError ServiceManager::start(const std::string& name) {
  Session s;
  ServiceError err;
  ScHandle h(s.open(name, SERVICE_START, &err));
  if (!h) return err;
  return StartServiceW(h.get(), 0, nullptr) ? ServiceError::kOk : last_error();
}

ServiceError ServiceManager::query(const std::string& name, ServiceStatus* out) const {
  Session s;
  ServiceError err;
  ScHandle h(s.open(name, SERVICE_QUERY_STATUS, &err));
  if (!h) return err;
  SERVICE_STATUS_PROCESS st{};
  DWORD need = 0;
  if (!QueryServiceStatusEx(h.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st),
                            sizeof st, &need))
    return last_error();
  *out = to_status(st);
  return ServiceError::kOk;
}

ServiceError ServiceManager::control(const std::string& name, uint32_t control, ServiceStatus* out) {
  Session s;
  ServiceError err;
  ScHandle h(s.open(name, SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                              SERVICE_QUERY_STATUS, &err));
  if (!h) return err;
  SERVICE_STATUS st{};
  if (!ControlService(h.get(), control, &st)) return last_error();
  if (out) *out = to_status(st);
  return ServiceError::kOk;
}

ServiceError ServiceManager::remove(const std::string& name) {
  Session s;
  ServiceError err;
  ScHandle h(s.open(name, DELETE, &err));
  if (!h) return err;
  // A running service is marked and goes when it stops, as the manager has always done.
  return DeleteService(h.get()) ? ServiceError::kOk : last_error();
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
    d.active = true;
    d.managed = false;
    d.name = name;
    d.service_main = std::move(service_main);
    d.handler = nullptr;
    d.status_handle = nullptr;
    d.last_state = SERVICE_STOPPED;
    d.main_running = false;
    d.stop_held = false;
  }
  std::wstring wname = win32::widen(name);
  SERVICE_TABLE_ENTRYW table[] = {{wname.data(), service_entry}, {nullptr, nullptr}};
  // Returns once the service has reported stopped; fails at once when no manager started us.
  if (!StartServiceCtrlDispatcherW(table)) run_foreground();
  std::lock_guard<std::mutex> g(d.m);
  d.active = false;
  d.managed = false;
  d.handler = nullptr;
  d.status_handle = nullptr;
  d.service_main = nullptr;
  return true;
}

ServiceStatusHandle register_control_handler(const std::string& name, ServiceControlHandler handler) {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> g(d.m);
  if (!d.active || name.size() != d.name.size() ||
      CompareStringOrdinal(win32::widen(name).c_str(), -1, win32::widen(d.name).c_str(), -1,
                           TRUE) != CSTR_EQUAL)
    return 0;
  d.handler = std::move(handler);
  if (d.managed && !d.status_handle) {
    d.status_handle = RegisterServiceCtrlHandlerExW(win32::widen(d.name).c_str(), control_proc, nullptr);
    if (!d.status_handle) return 0;
  }
  return 1;
}

bool set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) {
  Dispatcher& d = dispatcher();
  std::unique_lock<std::mutex> g(d.m);
  if (handle != 1 || !d.active) return false;
  if (!d.managed) return true;
  if (!d.status_handle) return false;
  SERVICE_STATUS s{};
  s.dwServiceType = status.service_type;
  s.dwCurrentState = static_cast<DWORD>(status.current_state);
  s.dwControlsAccepted = status.controls_accepted;
  s.dwWin32ExitCode = status.win32_exit_code;
  s.dwServiceSpecificExitCode = status.service_exit_code;
  s.dwCheckPoint = status.check_point;
  s.dwWaitHint = status.wait_hint;
  if (s.dwCurrentState == SERVICE_STOPPED && d.main_running) {
    d.held = s;
    d.stop_held = true;
    s.dwCurrentState = SERVICE_STOP_PENDING;
    s.dwControlsAccepted = 0;
    s.dwWin32ExitCode = 0;
    s.dwServiceSpecificExitCode = 0;
    s.dwCheckPoint = 1;
    s.dwWaitHint = kWindDownHintMs;
  }
  d.last_state = s.dwCurrentState;
  const SERVICE_STATUS_HANDLE to = d.status_handle;
  g.unlock();
  return SetServiceStatus(to, &s) != FALSE;
}

}  // namespace wexa
