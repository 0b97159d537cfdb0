// The service host's calls into the process's publishing engine.
#include "server/engine.h"

#include <atomic>

#include "gateway/http_gateway.h"
#include "server/engine_core.h"
#include "server/index_client.h"

namespace wexa {

Engine& engine() {
  // The process's state, configuration and IP rules are the engine's when its options name
  // none; the process's gateway streams its tasks.
  static Engine* e = [] {
    Engine::Options o;
    o.gateway = &http_gateway();
    return new Engine(std::move(o));  // never destroyed: connection threads may outlive main
  }();
  return *e;
}

namespace {
std::atomic<bool> engine_started{false};
}  // namespace

int engine_start() {
  Engine& e = engine();
  engine_started = true;
  // The index-server client starts next: answers come to the engine, task messages go to it.
  index_client_set_engine(&e);
  e.set_index_sink([](std::vector<uint8_t> m) { index_client_queue(std::move(m)); });
  // The HTTP gateway, started next, finds its tasks here.
  http_gateway().set_task_source(&e);
  return e.start();
}

void engine_stop() {
  if (!engine_started.load()) return;
  engine().delete_port_mappings();
  engine().save_statistics();
}

void engine_periodic_pass() { engine().periodic_pass(); }

namespace {
TaskSettings settings_of(const Job& job) {
  TaskSettings s;
  s.limits = {job.upload_limit, job.connection_limit, job.source_limit};
  s.run_state = job.run_state;
  s.flags = job.flags;
  s.mode = 1;
  return s;
}

// A recorded task comes back in the state it was left in. The engine's lock is let go once
// the task is made, so a removal over the control port may come first: the state is set
// through a share that keeps the task alive, or not at all when it is gone.
bool restore(Task* t, const Job& job) {
  if (t == nullptr) return false;
  if (job.run_state != to_byte(RunState::kPaused) && job.run_state != to_byte(RunState::kStopped)) return true;
  const std::shared_ptr<Task> keep = engine().share(t);
  if (!keep) return true;
  if (job.run_state == to_byte(RunState::kPaused)) keep->pause();
  else keep->deactivate();
  return true;
}
}  // namespace

bool engine_resume_by_hash(const Job& job) {
  return restore(engine().resume_by_hash(job.content_path, job.hash, settings_of(job)), job);
}

bool engine_open_from_torrent(const Job& job) {
  return restore(engine().open_from_torrent(job.content_path, job.second_path, settings_of(job)), job);
}

bool engine_publish(const Job& job) {
  // A second file of one name comes back under the stem it was recorded with.
  const std::string stem = stem_of_second_path(process().data_folder, job.second_path);
  return restore(engine().publish(job.content_path, settings_of(job), stem), job);
}

}  // namespace wexa
