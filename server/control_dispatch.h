// The control commands 1025 to 1048: one request's bytes in, one reply's bytes out (or the
// word to close the connection). Runs on the control thread, one request at a time; publish
// requests hand their argument to a job thread and wait for the hand-over event.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/publish_roots.h"
#include "protocol/requests.h"
#include "server/config.h"
#include "server/control_engine.h"

namespace wexa {

struct DispatchResult {
  bool close = false;          // unknown code or 1047: close without a reply
  std::vector<uint8_t> reply;  // empty when closing
};

class ControlDispatcher {
 public:
  struct Options {
    // Reloads the IP rules file; true when it loaded. The server's reload_ip_rules() when
    // empty.
    std::function<bool()> reload_ip_rules;
    // The tracker URL written into torrents of 1042; the deployment's when empty.
    std::string tracker_url;
    // Sleep between hashed pieces of 1042's torrent writer; the deployment's (WEXA_HASH_PAUSE)
    // when unset (tests turn it off).
    std::optional<bool> pause_hashing;
    // The folders that may be published or fetched into; the deployment's when empty.
    std::optional<PublishRoots> publish_roots;
  };

  ControlDispatcher(Config& cfg, ControlEngine& engine);
  ControlDispatcher(Config& cfg, ControlEngine& engine, Options o);
  // Waits for the job threads still running.
  ~ControlDispatcher();
  ControlDispatcher(const ControlDispatcher&) = delete;
  ControlDispatcher& operator=(const ControlDispatcher&) = delete;

  // The bytes of one read (at most 1024).
  DispatchResult dispatch(std::span<const uint8_t> request);

  // Blocks until every job thread started so far has finished (tests, shutdown).
  void wait_for_jobs();

  // Publishes "path[|advert]" as 1026's job thread does, on the caller's thread (the media
  // folder's watcher): the same checks, records, saves and lines.
  void publish_now(std::string target) { publish_job(std::move(target)); }

 private:
  std::vector<uint8_t> handle(const control::Request& r, uint32_t code);
  // True (and a line saying why) when the path lies outside the publish roots.
  bool refused_outside(uint32_t code, const std::string& path) const;
  // True (and a line saying why) unless the 1042 torrent stem names a file in the data folder
  // (its folder or one inside it, after resolving links and "..").
  bool refused_stem(const std::string& stem) const;

  std::vector<uint8_t> count_folder(const control::CountFolderRequest& r);
  std::vector<uint8_t> publish(const control::PublishRequest& r);
  std::vector<uint8_t> withdraw(const control::WithdrawRequest& r);
  std::vector<uint8_t> reload_rules();
  std::vector<uint8_t> set_defaults(const control::SetDefaultsRequest& r);
  std::vector<uint8_t> set_task_limits(const control::SetTaskLimitsRequest& r);
  std::vector<uint8_t> create_from_link(const control::CreateFromLinkRequest& r);
  std::vector<uint8_t> create_from_torrent(const control::CreateFromTorrentRequest& r);
  std::vector<uint8_t> task_control(const control::TaskControlRequest& r);
  std::vector<uint8_t> list_tasks(const std::string& folder, bool published_only);
  std::vector<uint8_t> list_peers(const control::ListPeersRequest& r);
  std::vector<uint8_t> report(const control::ReportRequest& r);
  std::vector<uint8_t> server_info();
  std::vector<uint8_t> list_one(control::TaskHandle h);
  std::vector<uint8_t> list_files(control::TaskHandle h);
  std::vector<uint8_t> select_stream(const control::SelectStreamRequest& r);
  std::vector<uint8_t> list_by_path(const std::string& path);
  std::vector<uint8_t> publish_file(const control::PublishFileRequest& r);
  std::vector<uint8_t> set_advert(const control::SetAdvertRequest& r);
  std::vector<uint8_t> set_media_folder(const control::SetMediaFolderRequest& r);
  std::vector<uint8_t> set_flags(const control::SetFlagsRequest& r);
  std::vector<uint8_t> list_by_hash(const TaskHash& hash);

  // The handles of the tasks whose folder equals `folder`, in table order.
  std::vector<control::TaskHandle> folder_tasks(const std::string& folder);
  NewTaskSettings default_settings() const;
  // Records the task as a job. The caller holds the global lock.
  bool record(control::TaskHandle h);
  // Saves when the global lock is free now; otherwise leaves the save to the housekeeping
  // thread.
  void save_or_defer();

  // Job threads: each copies its argument, signals the hand-over event, then publishes under
  // the global lock. The handler waits for the hand-over before it answers.
  void start_job(std::function<void()> body);
  void publish_job(std::string target);
  void publish_file_job(control::PublishFileRequest r);

  Config& cfg_;
  ControlEngine& engine_;
  Options opts_;

  std::mutex jobs_m_;
  std::condition_variable jobs_cv_;
  int jobs_running_ = 0;
};

}  // namespace wexa
