// The publishing engine: the table of tasks by folder, the peer listener, the pool of
// connection groups, and the routing of incoming handshakes and index-server messages to
// tasks. One instance serves the process; tests make their own.
//
// Locks: the task-table lock is taken by every table operation and walk (control thread,
// job threads, housekeeping, connection groups routing handshakes, the index-server thread);
// it comes before a task's connection lock. The pool lock is held only while a group is
// chosen or added. With the table lock held, the global lock is only ever tried. The lock of
// the connections without a handshake comes last: holding it, only a connection's close()
// (closing one to make room) is called, and that takes none of the locks above.
//
// Tasks are owned through TaskOwner: whoever calls into a task without the table lock holds a
// share for the call. Removal takes a task out of the table under the lock and waits for the
// last share without it, so a removal never stalls the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/process_state.h"
#include "content/gateway_task.h"
#include "peers/connection_group.h"
#include "peers/swarm_host.h"
#include "peers/task.h"
#include "peers/tcp_connection.h"
#include "platform/sync.h"
#include "nat/upnp_mapper.h"
#include "server/index_client.h"
#include "server/statistics.h"

namespace wexa {

class Config;
class HttpGateway;
class IpRules;
class TcpListener;

class Engine : public SwarmHost, public PeerHandler, public IndexEngine, public GatewayTaskSource {
 public:
  struct Options {
    ProcessState* ps = nullptr;        // process() when null
    Config* config = nullptr;          // job records; config() when null
    IpRules* rules = nullptr;          // ip_rules() when null
    HttpGateway* gateway = nullptr;    // streams this engine's tasks; none when null
    std::string tracker_url;           // the deployment's tracker URL when empty
    bool nat_test = true;              // false: keep the NAT type already in the state
    uint16_t first_port = 0;           // first peer port tried; the deployment's when 0
    bool any_port = false;             // tests: listen on an ephemeral port
    bool port_mapping = true;          // behind a NAT, map the peer port on the gateway
    size_t max_groups = kMaxGroups;    // connection groups (threads) at most
    // Accepted connections that have not finished their handshake: at most this many in
    // all and from one address, and closed after handshake_ms. With all places taken, the
    // oldest such connection makes room for a new one once it is make_room_ms old.
    size_t max_unshaken = kMaxUnshaken;
    size_t max_unshaken_per_source = kMaxUnshakenPerSource;
    uint32_t handshake_ms = TcpConnection::kHandshakeMs;
    uint32_t make_room_ms = kMakeRoomMs;
    // A task at its connection limit lets a new peer take the place of the link that has
    // gone longest without useful traffic, once that is this long.
    uint32_t replace_idle_ms = kReplaceIdleMs;
    // Keep the rankings' running counts in the log folder's state file across restarts.
    bool ranking_state = true;
  };
  static constexpr uint32_t kReplaceIdleMs = 30000;
  static constexpr size_t kMaxUnshaken = 256;
  static constexpr size_t kMaxUnshakenPerSource = 8;
  // A real peer sends its handshake at once; one second spares a burst of them from
  // pushing each other out.
  static constexpr uint32_t kMakeRoomMs = 1000;
  // Connection groups at most, so threads at most: 32 groups hold 1,600 connections at their
  // fill limit and 2,048 when full.
  static constexpr size_t kMaxGroups = 32;

  explicit Engine(Options o);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // NAT test, peer listener (mapping the port when behind a NAT). 0, or the listener's error.
  int start();
  uint16_t peer_port() const { return ps_.peer_port.load(); }
  // A clean stop: deletes the port mappings start() made on the gateway (the process's engine
  // is never destroyed, and a mapping with lease 0 would stay on the router for good).
  void delete_port_mappings();

  // --- tasks ---
  Task* find_by_hash(const TaskHash& hash);
  // A task whose content has this file name, in any folder.
  Task* find_by_name(const std::string& name);
  // The task whose content path (folder and file name) is this one.
  Task* find_by_path(const std::string& path);
  // The HTTP gateway's lookup.
  GatewayTask* find_gateway_task(const TaskHash& hash) override { return find_by_hash(hash); }
  Task* by_handle(uint32_t handle);
  uint32_t handle_of(const Task* t);
  // A share of a task this engine handed out, taken under the table lock; null once the task
  // has left the table (a caller that got a plain pointer calls into the task through it).
  std::shared_ptr<Task> share(const Task* t);
  // Content path and hash: the existing task, or a new fetching task. A fetch whose file
  // name another task has (in any folder) is refused.
  Task* resume_by_hash(const std::string& content_path, const TaskHash& hash, const TaskSettings& s);
  // Content path and a torrent file: a new fetching task, or the one with that torrent. A
  // torrent of other content under the file name of an existing task is refused.
  Task* open_from_torrent(const std::string& content_path, const std::string& torrent_path,
                          const TaskSettings& s);
  // "content path[|ad address]": a published task (the one it has when that path is published
  // already). Its torrent and resume files in the data folder are named after `stem` when
  // given and no other task uses it, else the file name; a second file of that name (in
  // another folder) gets a stem of its own (see Task::stem()).
  Task* publish(const std::string& target, const TaskSettings& s, const std::string& stem = {});
  // Withdraws every published task in the folder or below it (whole folder names: "/m/a"
  // and "/m/a/" both take "/m/a/" and "/m/a/b/", never "/m/ab/"). 0; 1 for an empty path,
  // which names no folder; -1 when the job records could not be changed (global lock busy).
  int withdraw_folder(const std::string& folder);
  // Task control "remove": deactivate, drop its records and files, destroy.
  int remove_task(uint32_t handle);
  size_t count_in_folder(const std::string& folder);
  size_t task_count();

  struct Totals {
    uint32_t sent_mib = 0, received_mib = 0, send_rate = 0, receive_rate = 0;
  };
  Totals totals();
  void activate_all();
  // Every task in table order, under the table lock.
  void for_each(const std::function<void(Task&)>& fn);
  // The same with each task's handle; the walk stops when fn returns false.
  void for_each_handle(const std::function<bool(uint32_t, Task&)>& fn);
  // The same over the tasks of one folder (its table key, compared exactly).
  void for_each_in_folder(const std::string& folder, const std::function<bool(uint32_t, Task&)>& fn);
  // Runs fn on the task with that handle under the table lock; false when there is none.
  bool with_task(uint32_t handle, const std::function<void(Task&)>& fn);

  // --- housekeeping ---
  void periodic_pass();
  // Saves the rankings' running counts now (a clean stop).
  void save_statistics();
  size_t last_task_count() const { return last_count_.load(); }

  // --- the swarm ---
  void offer_connection_slot();
  void accept(Socket s, uint32_t addr_net, uint16_t port);
  // Index-server messages: 772..776 and 786 go to the task named at bytes 8..27.
  void dispatch(uint32_t type, const uint8_t* msg, size_t n);
  // Where task messages for the index server go (the index-server client sets it).
  void set_index_sink(std::function<void(std::vector<uint8_t>)> sink);
  size_t group_count();
  // Groups whose thread runs now.
  size_t group_threads();

  // SwarmHost
  bool connect(ConnectType type, std::unique_ptr<PeerInfo> peer, Task& task) override;
  void queue_index_message(std::vector<uint8_t> msg) override;
  Task* find_other(const TaskHash& hash, const Task* self) override;
  uint16_t listen_port() const override { return peer_port(); }
  ProcessState& state() override { return ps_; }

  // IndexEngine: what the index-server client hands on.
  void index_answer(uint16_t type, const uint8_t* msg, size_t n) override { dispatch(type, msg, n); }
  bool wants_peer(const TaskHash& task, const PeerId& peer) override;
  void connect_peer(const TaskHash& task, const PeerId& peer, uint32_t addr_net, uint16_t port, bool udp) override;
  void reannounce() override;
  // UDP sessions opened towards the index-server socket: their first handshake is routed here.
  PeerHandler* session_handler() override { return this; }

  // PeerHandler: the engine receives the first handshake of an incoming connection.
  void handshake(Connection& c, const Handshake& h) override;
  void message(Connection& c, const Frame&) override { c.close(); }
  // An accepted connection closed before its handshake found a task.
  void closed(Connection& c) override { forget_unshaken(c); }
  // Accepted connections without a finished handshake now (tests).
  size_t unshaken();

 private:
  struct Entry {
    TaskOwner task;
    uint32_t handle;
  };
  static std::string folder_of(const std::string& path);
  // The one walk of the table: entries in table order until `stop` says so; that entry, or
  // null when none did. Caller holds the table lock.
  Entry* walk(const std::function<bool(Entry&)>& stop);
  Entry* entry_by_handle(uint32_t handle);
  Entry* entry_by_hash(const TaskHash& hash);
  // The first task in table order that matches.
  Task* find_first(const std::function<bool(const Task&)>& match);
  // A data-folder stem that no task uses: `wanted`, else the file name, else one derived from
  // the folder. Empty when none is found.
  std::string free_stem(const std::string& folder, const std::string& name, const std::string& wanted);
  // A derived stem keeps at most this much of the name, so that "<stem>.torrent.tmp" stays
  // within a file name's 255 bytes; and this many folder digests are tried.
  static constexpr size_t kMaxStemBase = 200;
  static constexpr int kStemTries = 16;
  // Puts a connection into a group of the pool: the first below the fill limit, else a new
  // group while the pool is below its cap, else the least filled one with room. False when
  // none has room or its thread could not be started: the connection is gone then.
  bool place(std::unique_ptr<Connection> c);
  // Counts an accepted connection until its handshake finds a task or it closes; false
  // (not counted) when its address is at its cap, or all places are taken and the oldest is
  // too young to make room. A connection that makes room is closed under unshaken_m_.
  bool count_unshaken(Connection* c, uint32_t addr_net);
  void forget_unshaken(Connection& c);
  Task* add(TaskOwner t);
  // Takes a task out of reach (the caller has already taken it out of the table): it stops,
  // the gateway lets go of it, every call into it returns; then its files go when asked, and
  // the task. Runs without the table lock, so removals stall no other request.
  void retire(TaskOwner t, bool delete_files);
  // The table entry with that handle (end() when none). Caller holds the table lock.
  std::pair<std::map<std::string, std::vector<Entry>>::iterator, size_t> locate(uint32_t handle);
  bool start_listener(uint16_t port, NetError* error = nullptr);
  bool remove_job_records(const std::string& path);
  void destroy_entry(const std::string& folder, size_t index);

  ProcessState& ps_;
  Config* config_;
  IpRules* rules_;
  std::string tracker_url_;
  Options opts_;

  CriticalSection lock_;  // the task table
  std::map<std::string, std::vector<Entry>> table_;
  uint32_t next_handle_ = 1;

  CriticalSection pool_lock_;
  std::vector<std::unique_ptr<ConnectionGroup>> pool_;
  bool pool_full_reported_ = false;  // one line per spell of refusals (pool lock)

  // Recursive: closing a connection to make room calls closed() on this thread, under it.
  // A counted connection lives while it is counted and the lock is held: it is forgotten in
  // closed() before its group may destroy it, or by its handshake on its group's thread.
  std::recursive_mutex unshaken_m_;
  struct Unshaken {
    uint32_t source;  // address, network order
    uint64_t order;   // accept order: the key in unshaken_by_age_
    uint32_t since;   // tick of the accept
  };
  std::map<Connection*, Unshaken> unshaken_;
  std::map<uint64_t, Connection*> unshaken_by_age_;
  std::map<uint32_t, size_t> unshaken_by_source_;
  uint64_t next_unshaken_ = 0;
  enum class CapSpell { kNone, kMakingRoom, kRefusing };
  CapSpell unshaken_reported_ = CapSpell::kNone;  // one line per spell
  TcpListener* listener_ = nullptr;  // held by a group
  UpnpMapper mapper_;                 // the peer port's mapping, deleted with the engine

  std::mutex sink_m_;
  std::function<void(std::vector<uint8_t>)> index_sink_;

  // Freed attempt slots are offered on a thread of the engine's own: a group reports them
  // while it holds its own lock, and offering may add a connection to that same group.
  void offer_loop();
  void offer_now();
  std::atomic<int> offers_{0};
  std::atomic<bool> offer_stop_{false};
  Event offer_event_{false, false};
  std::thread offer_thread_;

  StatisticsWriters stats_;
  std::atomic<size_t> last_count_{0};
};

// The process's engine (created on first use, never destroyed).
Engine& engine();

}  // namespace wexa
