// A task that fetches content from the swarm: from a task hash (the torrent then comes from
// peers) or from a torrent file. It chooses pieces near the cursor, requests blocks, accepts
// verified pieces, tells its peers, finds new peers through the index server or a tracker,
// and seeds what it has.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include "peers/task.h"

namespace wexa {

class FetchTask : public Task {
 public:
  // From a task hash (category 1): the content will be folder + name.
  FetchTask(SwarmHost& host, std::string folder, std::string name, std::string data_folder,
            const TaskSettings& settings, const TaskHash& hash);
  // From a torrent file (category 2); it is copied to the data folder when it is elsewhere.
  FetchTask(SwarmHost& host, std::string folder, std::string name, std::string data_folder,
            const TaskSettings& settings, std::string torrent_path);

  // 0 started; -1 failed; kExists when another task has the same hash (the caller keeps it).
  static constexpr int kExists = -2;
  int start() override;
  void activate() override;
  void deactivate() override;
  void delete_task_files() override;
  bool connect_next_pending() override;
  void requeue(std::unique_ptr<PeerInfo> p) override;
  void on_message(uint32_t code, const uint8_t* msg, size_t n, Connection& link) override;
  void tick() override;

  // Fills the link's request window with requests for blocks near the cursor; once every
  // missing block is asked for, with end-game duplicates of other peers' late requests.
  void request_blocks(Connection& link);
  // The piece to start or go on asking this peer for, or -1 when none is left unrequested.
  int64_t choose_piece(Connection& link);
  void closed(Connection& c) override;

  size_t pending_count();
  uint32_t requery_interval() const { return requery_; }
  // While pieces cannot be written (a full disk): no block is asked for until the back-off
  // ends. The first back-off is kFirstWriteBackoffMs, each failure after a retry doubles it up
  // to kMaxWriteBackoffMs; a piece written ends the episode.
  static constexpr uint32_t kFirstWriteBackoffMs = 5000;
  static constexpr uint32_t kMaxWriteBackoffMs = 300000;
  bool writes_held() const { return write_hold_.load(); }

 protected:
  void on_peer_list(const uint8_t* msg, size_t n) override;
  void on_tracker_peers(const TrackerReply& r) override;

 private:
  void on_have(Connection& link, const uint8_t* msg, size_t n);
  void on_bitfield(Connection& link, const uint8_t* msg, size_t n);
  void on_piece(Connection& link, const uint8_t* msg, size_t n);
  void install_torrent(Connection& link, const uint8_t* msg, size_t n);
  void broadcast_have(uint32_t piece);
  // End game: a request outstanding at one other peer only, long enough to look late, that
  // this link's peer can answer; the oldest first. False when there is none.
  bool choose_duplicate(Connection& link, uint32_t now, PeerInfo::Sent* out);
  // Cancels the other peers' requests that the block just received covers.
  void cancel_duplicates(Connection& link, uint32_t piece, uint32_t begin, uint32_t count);
  // Gives up the peer's outstanding requests; caller holds the connection lock.
  void release_requests(PeerInfo& p);
  void expire_link_requests(uint32_t now);
  bool has_link_to_peer(uint32_t addr, uint16_t port, const PeerId& id);
  void ask_ready_links();
  void set_choked(Connection& link, bool c);
  // False while a peer of another network chokes us.
  bool may_request(Connection& link);
  bool connect_peer(std::unique_ptr<PeerInfo> p);
  void announce_start();
  void on_write_failed(int error);
  void on_write_worked();
  // Ends a hold whose back-off has passed: the ready links are asked again.
  void retry_writes();

  std::string torrent_source_;
  std::deque<std::unique_ptr<PeerInfo>> pending_;  // peer_lock_
  uint32_t ticks_ = 0;
  uint32_t requery_ = 36;
  std::atomic<bool> offered_complete_{false};
  // Set once a duplicate request went out: replies then cancel the other copies.
  std::atomic<bool> endgame_{false};
  // The write hold: set while requests wait for the back-off to pass; the episode lasts from
  // the first failed write to the next written piece, and is reported once.
  std::atomic<bool> write_hold_{false};
  std::atomic<bool> write_failing_{false};
  std::atomic<uint32_t> write_retry_at_{0};   // tick of the next try
  std::atomic<uint32_t> write_backoff_ms_{0};
};

}  // namespace wexa
