// A task: one published or fetched torrent with its content store and the links attached to
// it. The base class serves requests, sends the bitfield and the torrent, answers
// handshakes, keeps the connection list and the limits, and talks to the index server;
// SeedTask and FetchTask add how each starts and what each does with the other messages.
//
// Locks, in order: the connection lock (the link list and the peers' bitfields), the task
// lock (the content store's lock: piece buffers and the accept sequence), the bitfield lock
// of the torrent record, a file's lock. The peer lock guards the pending peers and is taken
// on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/task_values.h"
#include "content/gateway_task.h"
#include "content/piece_store.h"
#include "content/torrent_meta.h"
#include "peers/connection.h"
#include "peers/framing.h"
#include "peers/peer_info.h"
#include "peers/stats_subject.h"
#include "peers/tracker_connection.h"
#include "platform/sync.h"
#include "protocol/index_wire.h"

namespace wexa {

class SwarmHost;

// Message codes that never come from the wire.
constexpr uint32_t kCodeHandshake = 100;
constexpr uint32_t kCodeTrackerRedirect = 101;
constexpr uint32_t kCodeTrackerAnswer = 102;

// Largest request served: a peer asking for more is refused (closed).
constexpr uint32_t kMaxRequestLength = 131072;

struct TaskLimits {
  uint8_t upload = 0;       // units of 4096 bytes per second; 0 = unlimited
  uint8_t connections = 0;  // links at most (0 = none accepted)
  uint8_t sources = 0;      // category 3: users at most
};

// The task's settings as a job record carries them.
struct TaskSettings {
  TaskLimits limits;
  uint8_t run_state = to_byte(RunState::kActive);  // as the job record carries it
  uint8_t flags = 0;  // TaskFlag bits
  uint8_t mode = 1;  // 1 = fetch from the swarm
};

class TaskOwner;

class Task : public std::enable_shared_from_this<Task>,
             public StatsSubject,
             public PeerHandler,
             public TrackerSubject,
             public GatewayTask {
 public:
  // folder ends in '/'; name is the content's file name (the torrent key); data_folder is
  // where <name>.torrent and <name>.mem live (ends in '/').
  Task(SwarmHost& host, TaskCategory category, std::string folder, std::string name, std::string data_folder,
       const TaskSettings& settings);
  ~Task() override;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // --- life (slots of the task classes) ---
  virtual void activate();
  virtual void pause();
  virtual void deactivate();
  // Opens the task: 0 on success, else it must not enter the table.
  virtual int start() = 0;
  virtual void delete_task_files() {}
  // Takes pending peers until one connection starts. True when one did.
  virtual bool connect_next_pending() { return false; }
  // A peer whose connect could not start because the attempt limit was reached meanwhile:
  // it waits again (fetching tasks), or is dropped.
  virtual void requeue(std::unique_ptr<PeerInfo>) {}
  // A message of the peer wire (ids 0..255, whole frame from its length field), a handshake
  // (code 100, no bytes) or an index-server answer (772..776, whole datagram).
  virtual void on_message(uint32_t code, const uint8_t* msg, size_t n, Connection& link);
  virtual void tick() {}
  virtual void state_changed() {}

  // Handshake received (also reached as message code 100).
  void handshake_received(Connection& link);
  void send_bitfield(Connection& link);
  // An index-server answer (772..776, whole datagram) the engine routed here by its task hash.
  void on_index(const uint8_t* msg, size_t n) { on_index_answer(msg, n); }

  // --- PeerHandler: what the task's connections hand on ---
  // A share of the task's owner (TaskOwner), null once the owner has let go.
  std::shared_ptr<PeerHandler> keep_alive() override { return weak_from_this().lock(); }
  void handshake(Connection& c, const Handshake& h) override {
    if (PeerInfo* p = c.peer()) p->marks_extensions = h.marks_extensions();
    handshake_received(c);
  }
  void message(Connection& c, const Frame& f) override { on_message(f.id, f.data, f.size, c); }
  void closed(Connection& c) override { detach(c); }
  void index_message(Connection& c, uint16_t type, const uint8_t* p, size_t n) override {
    on_message(type, p, n, c);
  }
  // A deferred request comes round again: false while the task is still over its upload
  // limit (keep it), true when it was handled (served or refused).
  bool retry_request(Connection& link, const uint8_t request[17]) override;
  const TaskHash* task_hash() const override { return &hash_; }
  PeerId own_peer_id() const override;
  bool takes_messages() const override { return run_state() != RunState::kStopping; }

  // --- TrackerSubject: the HTTP trackers of the torrent (task_tracker.cpp) ---
  bool announce_params(uint32_t addr_net, uint16_t port_net, AnnounceParams* out) override;
  // A redirect opens a connection to the new tracker; peers go to on_tracker_peers().
  void tracker_reply(Connection& c, const TrackerReply& r) override;
  // Opens a tracker connection to every tracker of the map but the network's own.
  void announce_to_trackers();

  // --- links ---
  // Adds the connection to the list and makes this task its handler (the peer record is
  // the connection's own when null). A retired task closes the connection instead.
  void attach(Connection& link, std::unique_ptr<PeerInfo> peer = nullptr);
  void detach(Connection& link);
  size_t connection_count();
  // A link to the same peer (last 12 id bytes), or null. Caller holds connection_lock().
  Connection* find_peer(const PeerId& id);
  // The handshaken link longest without useful traffic, if that is at least min_idle_ms;
  // else null. Caller holds connection_lock().
  Connection* longest_idle(uint32_t now, uint32_t min_idle_ms);
  bool has_link_to(uint32_t addr_net);
  void close_all_links();
  CriticalSection& connection_lock() { return conn_lock_; }

  // --- identity and settings ---
  const TaskHash& hash() const { return hash_; }
  TaskCategory category() const { return category_.load(); }
  RunState run_state() const { return run_state_.load(); }
  void set_run_state(RunState s) { run_state_.store(s); }
  TaskLimits limits() const;
  void set_limits(const TaskLimits& l);
  uint8_t flags() const { return flags_.load(); }
  // The control port's anti-leech and anti-download switches.
  void set_flags(uint8_t f) { flags_.store(f); }
  bool no_save() const { return has_flag(flags_, TaskFlag::kNoSave); }
  const std::string& folder() const { return folder_; }
  const std::string& name() const { return name_; }
  std::string content_path() const { return folder_ + name_; }
  // What its torrent and resume files are named after (fixed before the task starts).
  const std::string& stem() const { return meta_.stem; }
  const std::string& adurl() const { return adurl_; }
  void set_adurl(std::string a) { adurl_ = std::move(a); }
  uint32_t user_count() const { return user_count_.load(); }
  bool registered() const { return registered_.load(); }

  TorrentMeta& meta() { return meta_; }
  PieceStore& store() { return store_; }
  SwarmHost& host() { return host_; }

  // --- totals for reports ---
  // The torrent's creation date (0 until a fetch by hash has its torrent).
  uint32_t creation_date() const;
  uint64_t bytes_sent();  // since creation
  uint64_t bytes_received() const { return received_.load(); }
  uint32_t send_rate() { return meta_.upload_rate(); }
  uint32_t receive_rate() { return meta_.download_rate(); }
  void add_hit() { ++hits_; }

  // --- GatewayTask: what the HTTP gateway reads and counts ---
  uint8_t gateway_flags() const override { return flags_; }
  void count_hit() override { add_hit(); }
  PieceStore& stream_store() override { return store_; }

  // Per-connection records of the control protocol's connection list.
  struct PeerReport {
    PeerId peer_id{};
    uint32_t addr_net = 0;
    uint16_t port = 0;
    uint64_t sent = 0, received = 0;
    uint32_t send_rate = 0, receive_rate = 0;
    uint8_t nat_type = 0;
  };
  std::vector<PeerReport> peer_reports();

  // --- StatsSubject ---
  uint64_t take_period_upload(StatsPeriod p) override;
  uint64_t period_upload(StatsPeriod p) override;
  void add_period_upload(StatsPeriod p, uint64_t n) override;
  uint64_t stats_size() const override;
  // The sources the task list shows: the other users the index server counts.
  uint32_t stats_seeds() const override { return user_count(); }
  uint32_t stats_hits() const override { return hits_.load(); }
  std::string stats_path() const override { return folder_ + name_; }

 protected:
  // Serves a request (message 6); from_deferred skips the upload-limit check.
  void serve_request(Connection& link, const uint8_t* msg, size_t n, bool from_deferred);
  void send_torrent(Connection& link, const uint8_t* msg, size_t n);
  void queue_index(uint16_t type);
  bool over_upload_limit();
  // The primary tracker is the network's own (the index server stands for it).
  bool own_tracker() const;
  void set_hash(const TaskHash& h) { hash_ = h; }
  void on_index_answer(const uint8_t* msg, size_t n);
  // Message 162 to a peer of another network: its id as we answer it and our peer port.
  void send_extension_peer_id(Connection& link);
  // The index server's answer to 774 (fetching tasks use it).
  virtual void on_peer_list(const uint8_t* msg, size_t n) {}
  // A tracker's peer list (fetching tasks connect to them).
  virtual void on_tracker_peers(const TrackerReply& r) {}
  // A link to this address other than a tracker connection. Caller holds no lock.
  bool has_peer_link_to(uint32_t addr_net);
  // Sends to a link; a failure closes it. False when it failed.
  static bool send_or_close(Connection& link, const uint8_t* p, size_t n);

  SwarmHost& host_;
  std::atomic<TaskCategory> category_;
  std::string folder_;
  std::string name_;
  std::string adurl_;
  std::atomic<uint8_t> flags_;
  uint8_t mode_;
  TorrentMeta meta_;
  PieceStore store_;
  TaskHash hash_{};

  std::atomic<RunState> run_state_{RunState::kStopped};
  std::atomic<uint8_t> upload_limit_;
  std::atomic<uint8_t> connection_limit_;
  std::atomic<uint8_t> source_limit_;
  std::atomic<uint32_t> user_count_{0};
  std::atomic<bool> registered_{false};
  std::atomic<uint64_t> received_{0};
  std::atomic<uint32_t> hits_{0};

  // What the task keeps per connection, in connection order (conn_lock_).
  struct Member {
    Connection* c;
    bool ready = true;  // may be asked for a block: after the handshake and each block
    bool choked = true;  // the peer chokes us (until its unchoke); binds other BitTorrent peers
    uint64_t sent = 0;
    uint64_t received = 0;
  };
  Member* member(Connection& c);  // caller holds conn_lock_
  bool is_ready(Connection& c);
  void set_ready(Connection& c, bool r);

  CriticalSection conn_lock_;
  std::vector<Member> links_;
  // Set by the owner on its way out (conn_lock_): no connection attaches any more.
  bool retired_ = false;
  // Set when the owner's last share is gone: nothing runs in the task any more.
  Event released_{true, false};
  friend class TaskOwner;
  CriticalSection peer_lock_;
  // Guards the tracker map against redirects that add to it while it is read.
  CriticalSection tracker_lock_;
};

// The engine's ownership of a task. Whoever calls into the task without the engine's table
// lock holds a share for the length of the call: a connection while it is attached (see
// PeerHandler::keep_alive), the routing of a handshake while it hands it on. Letting go
// retires the task (its links close and no new one attaches), drops the owner's own share and
// waits until the last other share is gone; then the task is destroyed on the owner's thread.
// No thread is inside a task as it goes, and none is kept waiting by a pause.
class TaskOwner {
 public:
  TaskOwner() = default;
  explicit TaskOwner(std::unique_ptr<Task> t);
  ~TaskOwner() { release(); }
  TaskOwner(TaskOwner&&) noexcept = default;
  TaskOwner& operator=(TaskOwner&& o) noexcept;
  TaskOwner(const TaskOwner&) = delete;
  TaskOwner& operator=(const TaskOwner&) = delete;

  Task* get() const { return task_.get(); }
  Task* operator->() const { return task_.get(); }
  Task& operator*() const { return *task_; }
  explicit operator bool() const { return task_ != nullptr; }
  // A share for a caller that leaves the table lock before it calls into the task.
  std::shared_ptr<Task> share() const { return share_; }

  // Retires the task and waits until no other share is left; the task stays, for the last
  // steps of its removal (deleting its files), until release().
  void quiesce();
  // quiesce(), then destroys the task.
  void release();

 private:
  std::unique_ptr<Task> task_;
  std::shared_ptr<Task> share_;  // its deleter only signals the task's released_ event
};

}  // namespace wexa
