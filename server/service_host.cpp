#include "server/service_host.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/deployment.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "common/process_state.h"
#include "gateway/ip_rules.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/folder_lock.h"
#include "platform/notify.h"
#include "platform/service.h"
#include "platform/sysinfo.h"
#include "platform/ticks.h"
#include "server/control_loop.h"
#include "server/engine.h"
#include "server/gateway_start.h"
#include "server/index_client.h"
#include "server/media_watch.h"

namespace wexa {

namespace {

// How long a starting server waits for the program folder's lock: a stopping server lets go
// within a few seconds; a server that keeps running is reported after this.
constexpr uint32_t kFolderLockWaitMs = 10000;

// The status this process reports, and the handle to report it through.
std::mutex status_m;
ServiceStatus status;
ServiceStatusHandle status_handle = 0;

std::atomic<bool> started{false};
// The process's exit code once the service entry has returned: 0, or 1 when the service
// could not serve (no program folder, no control port). A unit's Restart=on-failure and the
// command line's start check rely on it.
std::atomic<int> exit_status{0};
std::atomic<bool> replay_started{false};
// Set once the control port answers. The start-up fills the folders without a lock, so the
// signal thread reads them (to reload the rules) only after this flag says they are complete.
std::atomic<bool> serving{false};
std::thread replay_thread;
std::thread housekeeping_thread;

// The report is made outside status_m: a service manager may run the control handler, which
// takes status_m, while it holds a lock of its own that the report needs.
void report_status() {
  ServiceStatus now;
  ServiceStatusHandle to;
  {
    std::lock_guard<std::mutex> g(status_m);
    now = status;
    to = status_handle;
  }
  set_service_status(to, now);
}

void housekeeping() {
  ProcessState& ps = process();
  int sleeps = 0;
  while (ps.running) {
    sleep_ms(100);
    // Settings stored while the global lock was busy are saved as soon as it is free.
    config().save_deferred();
    if (++sleeps % 50 == 0 && ps.running) engine_periodic_pass();
  }
}

void job_replay() {
  if (replay_started.exchange(true)) return;
  const ReplayOps ops{engine_resume_by_hash, engine_open_from_torrent, engine_publish};
  Config& cfg = config();
  size_t before;
  {
    Lock l(process().global_lock);
    before = cfg.jobs().size();
  }
  size_t removed;
  {
    // After the replay, so that a recorded file comes back under its recorded torrent stem
    // first; and before the global lock goes, so that the watcher's first look at the folder
    // comes before any withdrawal, which would otherwise find its file new and publish it again.
    Lock l(process().global_lock);
    removed = replay_jobs(cfg, ops);
    if (process().running) media_watch_start();
  }
  log_info("job replay: %zu of %zu recorded jobs brought back", before - removed, before);
}

}  // namespace

size_t replay_jobs(Config& cfg, const ReplayOps& ops) {
  ProcessState& ps = cfg.state();
  Lock lock(ps.global_lock);
  std::vector<Job>& jobs = cfg.jobs();
  size_t removed = 0;
  for (size_t i = 0; i < jobs.size() && ps.running;) {
    const Job& job = jobs[i];
    bool ok = false;
    // A record of any other kind is dropped like one that fails.
    if (TaskCategory kind; category_from_byte(job.kind, &kind)) {
      switch (kind) {
        case TaskCategory::kFromHash: ok = ops.resume_by_hash(job); break;
        case TaskCategory::kFromTorrent: ok = ops.open_from_torrent(job); break;
        case TaskCategory::kPublished:
        case TaskCategory::kPublishedTracked: ok = ops.publish(job); break;
      }
    }
    if (ok) {
      ++i;
    } else {
      jobs.erase(jobs.begin() + static_cast<long>(i));
      ++removed;
    }
  }
  cfg.save();
  return removed;
}

int startup_sequence() {
  // The sequence runs once per process.
  if (started.exchange(true)) return 1;
  ProcessState& ps = process();
  const Deployment& dep = deployment();

  // The folders, all below the program folder.
  ps.program_folder = program_folder();
  if (ps.program_folder.empty()) return -1;
  ps.data_folder = ps.program_folder + "Data/";
  ps.log_folder = ps.program_folder + "FlexLog/";
  ps.ad_folder = ps.data_folder + "AD/";
  const std::string default_media = ps.program_folder + "Media/";
  ps.set_media_folder(default_media);

  // Folders are made at every start; an existing folder is fine and other errors are ignored
  // (the configuration says so clearly when the program folder cannot be written).
  make_folder(ps.program_folder);

  // One server per program folder: a second one would overwrite the first one's Wexa.cfg,
  // resume files and index identity. Held until the process ends.
  static FolderLock folder_lock;
  std::string lock_why;
  FolderLock::Result locked = folder_lock.acquire(ps.program_folder, &lock_why);
  if (locked == FolderLock::Result::kTaken) {
    // A server that was just told to stop reports "stopped" before it has let go of
    // everything; a restart right after it waits for it rather than failing.
    log_warn("the program folder %s is held (%s); waiting up to %u s for it to be let go",
             ps.program_folder.c_str(), lock_why.c_str(), kFolderLockWaitMs / 1000);
    std::fflush(stdout);
    const uint32_t start = tick_count();
    while (locked == FolderLock::Result::kTaken && tick_count() - start < kFolderLockWaitMs) {
      sleep_ms(100);
      locked = folder_lock.acquire(ps.program_folder, &lock_why);
    }
  }
  switch (locked) {
    case FolderLock::Result::kHeld:
      break;
    case FolderLock::Result::kTaken:
      log_error(
          "another WexaServer runs on the program folder %s (%s); stop it or give this one "
          "another WEXA_HOME; exiting",
          ps.program_folder.c_str(), lock_why.c_str());
      std::fflush(stdout);
      std::exit(1);
    case FolderLock::Result::kNoLock:
      // Nothing can be saved there either (the configuration says so); serving still helps.
      log_warn("cannot lock the program folder (%s); running without the lock", lock_why.c_str());
      break;
  }
  make_folder(ps.log_folder);
  make_folder(ps.data_folder);
  make_folder(default_media);
  make_folder(ps.ad_folder);

  // The version decides the firewall step, which never applies on this platform, and there
  // is no half-open connection limit to probe: the limit in force is printed once the
  // configuration has set it.
  (void)os_version();

  // The configuration, then what it says about connecting and publishing.
  config().load();
  log_info("tcp connecting limit is %d", ps.settings.connect_attempt_limit.load());
  const PublishRoots& roots = deployment().publish_roots;
  if (roots.anywhere()) {
    log_info("publishing from any folder this process can read (set WEXA_PUBLISH_ROOTS to limit it)");
  } else if (roots.folders().empty()) {
    log_warn("WEXA_PUBLISH_ROOTS names no usable folder: nothing can be published or fetched");
  } else {
    std::string list;
    for (const std::string& f : roots.folders()) list += (list.empty() ? "" : ", ") + f;
    log_info("publishing only from %s (WEXA_PUBLISH_ROOTS)", list.c_str());
  }

  // This host's own address (sockets need no set-up here).
  ps.local_addr = local_ipv4();

  // The index server: its name resolved now, else the stored address, else the fallback.
  uint32_t index_addr = 0;
  if (resolve_ipv4(dep.index_server.host, &index_addr)) {
    ps.settings.index_addr = index_addr;  // remembered as the last known address
  } else {
    index_addr = ps.settings.index_addr;
    if (index_addr == 0) index_addr = dep.index_fallback;
  }
  ps.index_addr = index_addr;
  ps.index_port = dep.index_server.port;

  // IP rules (a missing file leaves them off).
  reload_ip_rules();

  // The start-up delay; a stop meanwhile cuts it short.
  for (uint32_t waited = 0; waited < dep.startup_delay_ms && ps.running; waited += 100)
    sleep_ms(std::min<uint32_t>(100, dep.startup_delay_ms - waited));

  // The engine; without it there is nothing to serve.
  if (int e = engine_start(); e != 0) {
    log_error("publishing engine failed to start (error %d); exiting", e);
    std::fflush(stdout);
    std::exit(1);
  }

  // The index-server client, once the engine can take its answers.
  index_client_start();

  // The HTTP gateway. Its failure is reported, and the threads below run all the same:
  // recorded jobs must come back even when the HTTP port is taken.
  int result = 0;
  const uint16_t http_port = ps.settings.http_port;
  std::string why;
  if (!http_gateway_start(http_port, &why)) {
    log_error("HTTP gateway could not start on port %u (%s); serving without it", http_port, why.c_str());
    result = 2;
  }

  // Recorded jobs come back, and housekeeping starts.
  replay_thread = std::thread(job_replay);
  housekeeping_thread = std::thread(housekeeping);
  return result;
}

namespace {

// Said once the control port answers: only then is the server of use to the manager and wexactl.
void announce_started(uint16_t control_port) {
  const ProcessState& ps = process();
  serving.store(true, std::memory_order_release);
  const uint16_t http_port = ps.settings.http_port;
  log_info("WexaServer started: peer port %u, UDP port %u, HTTP port %u, control 127.0.0.1:%u, folder %s",
           ps.peer_port.load(), index_client_udp_port(), http_port, control_port, ps.program_folder.c_str());
}

// The operator's reload (SIGHUP): the IP rules applied whole, or the rules in force kept.
void reload_rules_on_request() {
  if (!serving.load(std::memory_order_acquire)) {
    log_warn("IP rules not reloaded: the server is still starting and reads them itself; "
             "send the reload again once it has started");
    return;
  }
  std::string why;
  if (!reload_ip_rules_whole(&why)) {
    log_error("IP rules not reloaded: %s; the rules in force stay", why.c_str());
    return;
  }
  const IpRulesSnapshot r = ip_rules().snapshot();
  log_info("IP rules reloaded: %s, %s, %zu allow and %zu deny ranges", r.enabled ? "on" : "off",
           r.mode == IpRuleMode::kAllowList ? "allow-list" : "deny-list", r.allow.size(), r.deny.size());
}

}  // namespace

void control_handler(uint32_t control) {
  switch (control) {
    case kServiceControlStop: {
      notify_stopping();
      {
        std::lock_guard<std::mutex> g(status_m);
        status.win32_exit_code = 0;
        status.current_state = ServiceState::kStopped;
        status.check_point = 0;
        status.wait_hint = 0;
      }
      process().running = false;
      // Gives the loops, which poll the flag every 100 ms, time to notice before "stopped".
      sleep_ms(1000);
      report_status();
      break;
    }
    case kServiceControlPause: {
      std::lock_guard<std::mutex> g(status_m);
      status.current_state = ServiceState::kPaused;
      break;
    }
    case kServiceControlContinue: {
      std::lock_guard<std::mutex> g(status_m);
      status.current_state = ServiceState::kRunning;
      break;
    }
    case kServiceControlParamChange:
      reload_rules_on_request();
      break;
    default:
      break;
  }
}

void service_entry() {
  {
    std::lock_guard<std::mutex> g(status_m);
    status = ServiceStatus{};
    status.service_type = kServiceWin32;
    status.current_state = ServiceState::kStartPending;
    status.controls_accepted = kServiceAcceptStop;
  }
  ServiceStatusHandle h = register_control_handler(kServiceName, control_handler);
  if (!h) return;
  {
    std::lock_guard<std::mutex> g(status_m);
    status_handle = h;
    status.current_state = ServiceState::kRunning;
  }
  report_status();  // before any start-up work
  process().running = true;
  if (startup_sequence() == -1) {
    log_error("no program folder: the executable's folder cannot be found; set WEXA_HOME");
    exit_status = 1;
  } else if (!control_loop(announce_started)) {
    exit_status = 1;
  }
  index_client_stop();  // the log-out, while the network is still there
  media_watch_stop();   // publishes nothing more
  engine_stop();        // and the router's port mappings

  // The loops end with the running flag; waiting for them keeps the exit clean.
  if (housekeeping_thread.joinable()) housekeeping_thread.join();
  if (replay_thread.joinable()) replay_thread.join();
  if (exit_status != 0) {
    // The service manager (and -R waiting on it) learns that the service failed, and why.
    {
      std::lock_guard<std::mutex> g(status_m);
      status.current_state = ServiceState::kStopped;
      status.win32_exit_code = kServiceExitSpecific;
      status.service_exit_code = static_cast<uint32_t>(exit_status.load());
    }
    report_status();
  }
}

namespace {

// A start is only believed once the control port answers: the start-up before it may take the
// start-up delay and two NAT tests. A service that stops meanwhile failed.
constexpr uint32_t kStartCheckMs = 120000;
// A stop that has not taken effect by then is reported as failed.
constexpr uint32_t kStopWaitMs = 60000;

const char kUsage[] =
    "usage: WexaServer [-I | -R | -S | -U | --help | --version]\n"
    "  (none)     run the service (in the foreground when not started as a service)\n"
    "  -I         install the service and start it\n"
    "  -R         start the installed service\n"
    "  -S         stop the service\n"
    "  -U         stop the service and remove it\n"
    "  --help     this text\n"
    "  --version  the program's version\n"
    "Exit code 0 when the action worked, 1 when it failed, 2 for an unknown argument.\n";

// Where an operator reads why the service stopped.
std::string where_its_output_is(const ServiceManager& scm) {
  const std::string log = scm.log_path(kServiceName);
  if (!log.empty()) return log;
  return scm.backend() == ServiceBackend::kSystemd ? "journalctl -u " + service_unit_name(kServiceName)
                                                   : "its lines (run WexaServer without arguments to see them)";
}

bool control_port_answers(uint16_t port) {
  Socket s = Socket::tcp();
  // A blocking connect on loopback is answered at once, accepted or refused.
  return s.valid() && connect_ipv4(s.get(), loopback_ipv4(), port) == NetError::kOk;
}

}  // namespace

bool install_service() {
  ServiceManager scm;
  ServiceError e = scm.open();
  ServiceConfig cfg;
  cfg.name = kServiceName;
  cfg.display_name = kServiceName;
  cfg.binary_path = module_path();
  cfg.start_type = ServiceStartType::kAutoStart;
  // The service runs with the settings of the shell that installs it, as a start from that
  // shell would.
  cfg.environment = environment_entries("WEXA_");
  if (e == ServiceError::kOk && cfg.binary_path.empty()) e = ServiceError::kIo;
  if (e == ServiceError::kOk) e = scm.create(cfg);
  if (e == ServiceError::kExists) {
    log_info("the service \"%s\" is already installed", kServiceName);
    return true;
  }
  if (e == ServiceError::kOk) e = scm.set_description(kServiceName, kServiceDescription);
  if (e != ServiceError::kOk) {
    log_error("the service \"%s\" could not be installed: %s (run as root, or set WEXA_SCM_DIR to a "
              "folder you may write)", kServiceName, service_error_text(e));
    return false;
  }
  log_info("the service \"%s\" is installed (%s, starts with the system)", kServiceName, cfg.binary_path.c_str());
  return true;
}

bool start_service() {
  ServiceManager scm;
  // The service reports running before its start-up; it serves once its control port answers.
  // Under systemd a notify unit's start has already waited for that, and the unit's own
  // settings may name another control port than this shell's. A port that answers before the
  // start belongs to another program: the service cannot open it and will stop.
  const bool check_port = scm.backend() != ServiceBackend::kSystemd;
  const uint16_t port = deployment().control_port;
  const bool held_before = check_port && control_port_answers(port);
  ServiceError e = scm.open();
  if (e == ServiceError::kOk) e = scm.exists(kServiceName);
  if (e == ServiceError::kOk) e = scm.start(kServiceName);
  if (e == ServiceError::kAlreadyRunning) {
    log_info("the service \"%s\" is already running", kServiceName);
    return true;
  }
  if (e != ServiceError::kOk) {
    log_error("the service \"%s\" could not be started: %s%s", kServiceName, service_error_text(e),
              e == ServiceError::kNotFound ? " (install it with -I)" : "");
    return false;
  }
  ServiceStatus st;
  if (scm.query(kServiceName, &st) != ServiceError::kOk) return false;
  uint32_t last_tick = tick_count();
  uint32_t last_check = st.check_point;
  while (st.current_state == ServiceState::kStartPending) {
    sleep_ms(std::clamp<uint32_t>(st.wait_hint / 10, 1000, 10000));
    if (scm.query(kServiceName, &st) != ServiceError::kOk) break;
    if (st.check_point > last_check) {
      last_check = st.check_point;
      last_tick = tick_count();
    } else if (tick_count() - last_tick > st.wait_hint) {
      break;
    }
  }
  const uint32_t began = tick_count();
  while (st.current_state == ServiceState::kRunning && check_port &&
         (held_before || !control_port_answers(port)) && tick_count() - began < kStartCheckMs) {
    sleep_ms(200);
    if (scm.query(kServiceName, &st) != ServiceError::kOk) break;
  }
  if (st.current_state != ServiceState::kRunning) {
    const uint32_t code = st.win32_exit_code == kServiceExitSpecific ? st.service_exit_code : st.win32_exit_code;
    log_error("the service \"%s\" stopped during its start (exit code %u); see %s", kServiceName, code,
              where_its_output_is(scm).c_str());
    return false;
  }
  if (held_before) {
    log_error("the service \"%s\" runs, but another program holds its control port 127.0.0.1:%u; stop "
              "that program or give the service another WEXA_CONTROL_PORT", kServiceName, port);
    return false;
  }
  if (check_port && !control_port_answers(port)) {
    log_error("the service \"%s\" runs but its control port 127.0.0.1:%u did not answer within %u s; see %s",
              kServiceName, port, kStartCheckMs / 1000, where_its_output_is(scm).c_str());
    return false;
  }
  log_info("the service \"%s\" is running (process %u)", kServiceName, st.process_id);
  return true;
}

bool stop_service() {
  ServiceManager scm;
  ServiceStatus st;
  ServiceError e = scm.control(kServiceName, kServiceControlStop, &st);
  if (e == ServiceError::kNotActive) {
    log_info("the service \"%s\" was not running", kServiceName);
    return true;
  }
  if (e != ServiceError::kOk) {
    log_error("the service \"%s\" could not be stopped: %s", kServiceName, service_error_text(e));
    return false;
  }
  const uint32_t began = tick_count();
  while (st.current_state != ServiceState::kStopped && tick_count() - began < kStopWaitMs) {
    sleep_ms(200);
    if (scm.query(kServiceName, &st) != ServiceError::kOk) break;
  }
  if (st.current_state != ServiceState::kStopped) {
    log_error("the service \"%s\" did not stop within %u s", kServiceName, kStopWaitMs / 1000);
    return false;
  }
  log_info("the service \"%s\" is stopped", kServiceName);
  return true;
}

bool delete_service() {
  ServiceManager scm;
  ServiceError e = scm.remove(kServiceName);
  if (e != ServiceError::kOk) {
    log_error("the service \"%s\" could not be removed: %s", kServiceName, service_error_text(e));
    return false;
  }
  log_info("the service \"%s\" is removed", kServiceName);
  return true;
}

int run_command_line(int argc, char** argv) {
  if (argc < 2) {
    run_service_dispatcher(kServiceName, service_entry);
    return exit_status.load();
  }
  const std::string_view arg = argv[1];
  if (arg == "--help" || arg == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (arg == "--version") {
    std::printf("WexaServer %s\n", WEXA_VERSION);
    return 0;
  }
  // Only the first two characters count: "-Ixyz" installs.
  const char action = arg.size() >= 2 && arg[0] == '-' ? arg[1] : '\0';
  switch (action) {
    case 'I': {
      const bool installed = install_service();
      // An install that failed still tries the start: a service may already be there.
      const bool started_ok = start_service();
      return installed && started_ok ? 0 : 1;
    }
    case 'R':
      return start_service() ? 0 : 1;
    case 'S':
      return stop_service() ? 0 : 1;
    case 'U': {
      // Stopped first, so the removal takes effect at once rather than when it stops.
      const bool stopped = stop_service();
      const bool removed = delete_service();
      return stopped && removed ? 0 : 1;
    }
    default:
      std::fprintf(stdout, "WexaServer: unknown argument \"%.*s\"\n%s", static_cast<int>(arg.size()), arg.data(),
                   kUsage);
      return 2;
  }
}

}  // namespace wexa
