// A published file: built (or checked) torrent, every piece present, served to the swarm.
#pragma once

#include "peers/task.h"

namespace wexa {

class SeedTask : public Task {
 public:
  // tracker_url: the network's own tracker, written into torrents this task creates. stem:
  // what its files in the data folder are named after (empty: the file name).
  SeedTask(SwarmHost& host, std::string folder, std::string name, std::string data_folder,
           const TaskSettings& settings, std::string tracker_url, std::string stem = {});

  void activate() override;
  void deactivate() override;
  // Writes the torrent when it is missing, stale or unreadable, marks every piece, refuses a
  // hash another task has, opens the files and offers the content. 0, or -1.
  int start() override;
  void delete_task_files() override;
  void state_changed() override;

 private:
  std::string tracker_url_;
};

}  // namespace wexa
