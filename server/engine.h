// The publishing engine as the service host drives it: start-up, the periodic pass of the
// housekeeping thread, and the three operations that bring recorded jobs back.
#pragma once

#include "server/config.h"

namespace wexa {

// Start-up: runs the NAT-type test and opens the peer listener. 0 on success, else an error
// code (the process then ends with exit code 1).
int engine_start();

// A clean stop, after the control loop ended: the port mappings made at start are deleted.
// Nothing to do when the engine never started.
void engine_stop();

// About every 5 s from the housekeeping thread: ticks every task and writes the statistics
// files when the day, week or month has changed.
void engine_periodic_pass();

// Job replay, one call per recorded job by its kind. True when a task results (the job stays
// recorded); false drops the job.
bool engine_resume_by_hash(const Job& job);     // kind 1: content path and task hash
bool engine_open_from_torrent(const Job& job);  // kind 2: content path and second path
bool engine_publish(const Job& job);            // kinds 3 and 4: the content path

}  // namespace wexa
