#include "peers/seed_task.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "content/file_ops.h"
#include "content/torrent_writer.h"
#include "peers/swarm_host.h"

namespace wexa {

SeedTask::SeedTask(SwarmHost& host, std::string folder, std::string name, std::string data_folder,
                   const TaskSettings& settings, std::string tracker_url)
    : Task(host, kCategoryPublished, std::move(folder), std::move(name), std::move(data_folder), settings),
      tracker_url_(std::move(tracker_url)) {}

void SeedTask::activate() {
  Task::activate();
  queue_index(kIndexOffer);
}

void SeedTask::deactivate() {
  queue_index(kIndexWithdraw);
  Task::deactivate();
  store_.close_files();
}

void SeedTask::state_changed() { queue_index(kIndexStateChange); }

void SeedTask::delete_task_files() {
  if (category() != kCategoryPublishedTracked) return;
  files::remove(meta_.torrent_path());
  files::remove(meta_.resume_path());
}

int SeedTask::write_torrent() {
  std::string stem = meta_.data_folder + meta_.key;
  if (write_single_file_torrent(content_path(), stem, name_, tracker_url_, adurl_) != 0) return -1;
  return meta_.load_file();
}

int SeedTask::start() {
  if (!meta_.torrent_exists() || meta_.load_file() != 0) {
    if (write_torrent() != 0) return -1;
  }
  // A file that changed size since its torrent was written needs a new torrent.
  std::error_code ec;
  auto size = std::filesystem::file_size(content_path(), ec);
  if (!ec && static_cast<int64_t>(size) != meta_.total_length && meta_.files.empty()) {
    files::remove(meta_.torrent_path());
    if (write_torrent() != 0) return -1;
  }
  meta_.mark_all_pieces();
  set_hash(meta_.task_hash());
  if (host_.find_other(hash_, this) != nullptr) return -1;
  if (store_.create_files() != 0) return -1;
  queue_index(kIndexOffer);
  set_run_state(kRunActive);
  if (!own_tracker()) {
    category_.store(kCategoryPublishedTracked);
    for (const auto& [url, t] : meta_.trackers) {
      auto p = std::make_unique<PeerInfo>(t.ip_net, static_cast<uint16_t>((t.port_net >> 8) | (t.port_net << 8)));
      PeerId id{};
      std::memcpy(id.data(), "BT00001-000000000000", 20);
      p->set_peer_id(id);
      host_.connect(kConnectTracker, std::move(p), *this);
    }
  }
  return 0;
}

}  // namespace wexa
