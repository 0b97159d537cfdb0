// WexaServer's process shell: the command line that installs, starts, stops and removes the
// service; the service entry and its control handler; the start-up sequence with the job
// replay and housekeeping threads; and the way the process winds down.
#pragma once

#include <cstdint>

#include "common/service_names.h"
#include "server/config.h"

namespace wexa {

// The program's main: no argument runs the service (or, outside the service manager, in the
// foreground) and returns 0, or 1 when it could not serve; -I install and start, -R start,
// -S stop, -U stop and delete: each says what it did and returns 0, or 1 when it failed;
// --help and --version print and return 0; anything else prints the usage and returns 2.
int run_command_line(int argc, char** argv);

// Command-line actions against the service manager; each says what it did (one line) and
// stops at its first failing call. An install of an installed service, a start of a running
// one and a stop of a stopped one succeed.
bool install_service();
// Waits while the service is start-pending, then until its control port answers (not under
// systemd, whose start waited for it); false when it stopped meanwhile or never answered.
bool start_service();
bool stop_service();  // waits until it has stopped
bool delete_service();

// The function the dispatcher runs: reports running, runs start-up, then the control loop.
// A hang-up (kServiceControlParamChange) reloads the IP rules.
void service_entry();
void control_handler(uint32_t control);

// Folders, configuration, addresses, IP rules, engine, index client, HTTP gateway, job replay
// and housekeeping. 1 when it already ran, -1 without a program folder, 2 when the HTTP
// gateway did not start (the threads still run), 0 when done.
int startup_sequence();

// The engine operations a replay hands each job to, by kind.
struct ReplayOps {
  bool (*resume_by_hash)(const Job&);
  bool (*open_from_torrent)(const Job&);
  bool (*publish)(const Job&);
};

// Walks the pending-job list under the global lock: a job whose operation fails, or whose
// kind is unknown, is removed; the others stay in order. Stops early when the running flag
// drops (the rest stay recorded). Saves at the end. Returns the number of jobs removed.
size_t replay_jobs(Config& cfg, const ReplayOps& ops);

}  // namespace wexa
