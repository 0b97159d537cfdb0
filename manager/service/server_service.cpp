/*
 * Wraps the service manager for the one service named kServiceName: registration, start with a
 * progress wait, stop, removal and state queries, each judged by an kOk result. start_and_wait is
 * the one method that polls, watching the start-pending state until it ends or stalls.
 */
#include "manager/service/server_service.h"

#include <algorithm>

#include "platform/ticks.h"

namespace wexa {

std::string server_program_in(const std::string& folder) {
  // An empty folder gives the bare file name; /opt/wexa and /opt/wexa/ both give
  // /opt/wexa/WexaServer.
  if (folder.empty() || folder.back() == '/') return folder + kServerProgramFile;
  return folder + "/" + kServerProgramFile;
}

ServerService::ServerService(std::string scm_folder) : scm_(std::move(scm_folder)) {}

bool ServerService::open() { return scm_.open() == ServiceError::kOk; }

bool ServerService::register_program(const std::string& program_path) {
  if (!open()) return false;
  ServiceConfig cfg;
  cfg.name = kServiceName;
  cfg.display_name = kServiceName;
  cfg.binary_path = program_path;
  cfg.start_type = ServiceStartType::kAutoStart;
  (void)scm_.create(cfg);  // kExists on every start but the first
  return true;
}

bool ServerService::exists() const { return scm_.exists(kServiceName) == ServiceError::kOk; }

bool ServerService::start_and_wait(std::FILE* out) {
  if (scm_.start(kServiceName) != ServiceError::kOk) return false;
  std::fputs("Service start pending.\n", out);
  ServiceStatus st;
  // Without a first status there is no check point to measure progress from, so the start counts
  // as failed.
  if (scm_.query(kServiceName, &st) != ServiceError::kOk) return false;

  // Progress is the check point growing; a service that stops reporting progress for longer
  // than it said it would need has hung.
  uint32_t last_tick = tick_count();
  uint32_t last_check = st.check_point;
  while (st.current_state == ServiceState::kStartPending) {
    // Sleeps a tenth of the hint, kept to 1–10 s: a hint of 30000 polls every 3000 ms, and a hint
    // of 0 every 1000 ms.
    sleep_ms(std::clamp<uint32_t>(st.wait_hint / 10, 1000, 10000));
    if (scm_.query(kServiceName, &st) != ServiceError::kOk) break;
    if (st.check_point > last_check) {
      last_check = st.check_point;
      last_tick = tick_count();
    } else if (tick_count() - last_tick > st.wait_hint) {
      break;
    }
  }

  if (st.current_state == ServiceState::kRunning) {
    std::fputs("RunService SUCCESS.\n", out);
    std::fflush(out);
    return true;
  }
  std::fputs("\nService not started. \n", out);
  std::fprintf(out, "  Current State: %d\n", static_cast<int>(st.current_state));
  std::fprintf(out, "  Exit Code: %d\n", static_cast<int>(st.win32_exit_code));
  std::fprintf(out, "  Service Specific Exit Code: %d\n", static_cast<int>(st.service_exit_code));
  std::fprintf(out, "  Check Point: %d\n", static_cast<int>(st.check_point));
  std::fprintf(out, "  Wait Hint: %d\n", static_cast<int>(st.wait_hint));
  std::fflush(out);
  return false;
}

bool ServerService::stop() {
  return scm_.control(kServiceName, kServiceControlStop) == ServiceError::kOk;
}

bool ServerService::remove() { return scm_.remove(kServiceName) == ServiceError::kOk; }

ServiceState ServerService::state() const {
  ServiceStatus st;
  return query(&st) ? st.current_state : ServiceState::kStopped;
}

bool ServerService::query(ServiceStatus* out) const {
  return scm_.query(kServiceName, out) == ServiceError::kOk;
}

}  // namespace wexa
