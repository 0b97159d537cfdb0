// A minimal service for the service-control tests. It reports running, waits for the stop
// control and notes every step as a line in the file named by PROBE_OUT.
//   PROBE_NAME  service name (default "Wexa Probe")
//   PROBE_MODE  "normal"; "noreport" (service main returns at once without reporting);
//               "slowstart" (three start-pending reports 1.2 s apart, check points 1 to 3 and a
//               3 s wait hint, then running); "stuck" (start-pending, check point 1, 1.5 s wait
//               hint, and nothing more for a minute); "fail" (reports stopped with exit code
//               1066 and service exit code 42, and returns)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/service.h"
#include "platform/sync.h"
#include "platform/ticks.h"

namespace {

void note(const std::string& line) {
  const char* out = std::getenv("PROBE_OUT");
  if (!out) return;
  int fd = ::open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

std::string env_or(const char* key, const char* fallback) {
  const char* v = std::getenv(key);
  return v && *v ? v : fallback;
}

}  // namespace

int main() {
  const std::string name = env_or("PROBE_NAME", "Wexa Probe");
  const std::string mode = env_or("PROBE_MODE", "normal");
  wexa::Event stopped(true);
  // The service's thread and the control handler (on the dispatcher's thread) both report.
  std::mutex status_m;
  wexa::ServiceStatus status;
  std::atomic<wexa::ServiceStatusHandle> handle{0};

  bool ok = wexa::run_service_dispatcher(name, [&] {
    note(wexa::started_by_service_manager() ? "managed" : "foreground");
    handle = wexa::register_control_handler(name, [&](uint32_t control) {
      note("control " + std::to_string(control));
      if (control != wexa::kServiceControlStop) return;
      std::lock_guard<std::mutex> g(status_m);
      status.current_state = wexa::ServiceState::kStopped;
      status.controls_accepted = 0;
      wexa::set_service_status(handle, status);
      stopped.set();
    });
    if (!handle) {
      note("no handler");
      return;
    }
    if (mode == "slowstart" || mode == "stuck" || mode == "fail") {
      std::lock_guard<std::mutex> g(status_m);
      status.service_type = wexa::kServiceWin32;
      status.current_state = wexa::ServiceState::kStartPending;
      status.wait_hint = mode == "slowstart" ? 3000 : 1500;
      status.check_point = 1;
    }
    if (mode == "fail") {
      std::lock_guard<std::mutex> g(status_m);
      status.current_state = wexa::ServiceState::kStopped;
      status.win32_exit_code = 1066;
      status.service_exit_code = 42;
      status.wait_hint = 0;
      status.check_point = 0;
      wexa::set_service_status(handle, status);
      note("failed");
      return;
    }
    if (mode == "stuck") {
      {
        std::lock_guard<std::mutex> g(status_m);
        wexa::set_service_status(handle, status);
      }
      note("stuck");
      stopped.wait(60000);
      return;
    }
    if (mode == "slowstart") {
      for (uint32_t cp = 1; cp <= 3; ++cp) {
        {
          std::lock_guard<std::mutex> g(status_m);
          status.check_point = cp;
          wexa::set_service_status(handle, status);
        }
        note("pending " + std::to_string(cp));
        wexa::sleep_ms(1200);
      }
    }
    bool reported;
    {
      std::lock_guard<std::mutex> g(status_m);
      status.service_type = wexa::kServiceWin32;
      status.current_state = wexa::ServiceState::kRunning;
      status.controls_accepted = wexa::kServiceAcceptStop;
      status.check_point = 0;
      status.wait_hint = 0;
      reported = wexa::set_service_status(handle, status);
    }
    note(reported ? "running" : "report failed");
    if (mode == "noreport") return;
    stopped.wait();
    note("main returns");
  });
  note(ok ? "exit" : "dispatcher failed");
  return 0;
}
