// Placeholder for the publishing engine until it is built: it starts nothing and keeps every
// recorded job, so a server that cannot serve them yet does not forget them either.
// The engine's own source file replaces this one.
#include <cstdio>

#include "common/deployment.h"
#include "common/process_state.h"
#include "server/engine.h"

namespace wexa {

int engine_start() {
  process().peer_port = deployment().peer_port;
  std::printf("publishing engine not built yet: no peer listener\n");
  return 0;
}

void engine_periodic_pass() {}

bool engine_resume_by_hash(const Job&) { return true; }
bool engine_open_from_torrent(const Job&) { return true; }
bool engine_publish(const Job&) { return true; }

}  // namespace wexa
