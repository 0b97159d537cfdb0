#include "peers/seed_task.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/deployment.h"
#include "common/log.h"
#include "content/file_ops.h"
#include "peers/swarm_host.h"

namespace wexa {

SeedTask::SeedTask(SwarmHost& host, std::string folder, std::string name, std::string data_folder,
                   const TaskSettings& settings, std::string tracker_url, std::string stem)
    : Task(host, TaskCategory::kPublished, std::move(folder), std::move(name), std::move(data_folder), settings),
      tracker_url_(std::move(tracker_url)) {
  if (!stem.empty()) meta_.stem = std::move(stem);
}

void SeedTask::activate() {
  // Stopping closed the files for good: serving again needs them opened anew, and a task
  // without its files stays stopped rather than offer what it cannot serve.
  if (run_state() == RunState::kStopped && !store_.reopen_seed_files()) {
    log_warn("cannot activate %s%s: its file is missing or shorter than published", folder().c_str(),
             name().c_str());
    return;
  }
  Task::activate();
  queue_index(index_wire::kOffer);
}

void SeedTask::deactivate() {
  queue_index(index_wire::kWithdraw);
  Task::deactivate();
  store_.close_files();
}

void SeedTask::state_changed() { queue_index(index_wire::kStateChange); }

void SeedTask::delete_task_files() {
  if (category() != TaskCategory::kPublishedTracked) return;
  files::remove(meta_.torrent_path());
  files::remove(meta_.resume_path());
}

int SeedTask::start() {
  int r = store_.start_seed(tracker_url_, adurl_,
                            [this](const TaskHash& h) { return host_.find_other(h, this) != nullptr; },
                            deployment().hash_pause);
  if (r != 0) return -1;
  // A task brought back without its advert (job records keep none) has the one its torrent
  // carries: the address peers are given, and the one 1044 last wrote into the torrent.
  if (adurl_.empty()) adurl_ = meta_.adurl;
  set_hash(meta_.task_hash());
  queue_index(index_wire::kOffer);
  set_run_state(RunState::kActive);
  if (!own_tracker()) {
    category_.store(TaskCategory::kPublishedTracked);
    announce_to_trackers();
  }
  return 0;
}

}  // namespace wexa
