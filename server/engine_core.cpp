#include "server/engine_core.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "common/bytes.h"
#include "common/deployment.h"
#include "common/digest.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "content/file_ops.h"
#include "gateway/http_gateway.h"
#include "gateway/ip_rules.h"
#include "nat/stun_client.h"
#include "nat/upnp_mapper.h"
#include "peers/fetch_task.h"
#include "peers/seed_task.h"
#include "peers/tcp_connection.h"
#include "peers/tracker_connection.h"
#include "peers/udp_connection.h"
#include "protocol/index_wire.h"
#include "platform/ticks.h"
#include "server/config.h"
#include "server/statistics_state.h"

namespace wexa {

namespace {
constexpr int kListenTries = 6;

// Whether a table folder (ending in "/") lies in the folder a withdraw names: that folder or
// one below it, by whole folder names ("/m/show" takes "/m/show/x/", never "/m/show2/").
bool in_named_folder(const std::string& folder, const std::string& named) {
  if (named.empty() || !folder.starts_with(named)) return false;
  return named.back() == '/' || folder.size() == named.size() || folder[named.size()] == '/';
}

uint16_t random_peer_port() {
  static std::mt19937 rng{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(10000, 60000)(rng));
}
}  // namespace

Engine::Engine(Options o)
    : ps_(o.ps != nullptr ? *o.ps : process()),
      config_(o.config),
      rules_(o.rules != nullptr ? o.rules : &ip_rules()),
      tracker_url_(o.tracker_url.empty() ? deployment().tracker_url : o.tracker_url),
      opts_(std::move(o)) {
  if (config_ == nullptr && opts_.ps == nullptr) config_ = &config();
  offer_thread_ = std::thread([this] { offer_loop(); });
}

Engine::~Engine() {
  offer_stop_ = true;
  offer_event_.set();
  if (offer_thread_.joinable()) offer_thread_.join();
  // Groups first: their threads end and their connections leave the tasks; then the tasks.
  {
    Lock g(pool_lock_);
    for (auto& grp : pool_) grp->stop();
    pool_.clear();
  }
  std::map<std::string, std::vector<Entry>> table;
  {
    Lock g(lock_);
    table.swap(table_);
  }
  // Each owner waits for its task's last share (none: the groups are gone), then destroys it.
}

std::string Engine::folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// --- start ---

bool Engine::place(std::unique_ptr<Connection> c) {
  // Chosen and added under the pool lock, so that the choice still holds at the add. A group
  // that empties ends its thread and stays in the pool for the next connections.
  Lock g(pool_lock_);
  ConnectionGroup* grp = nullptr;
  for (auto& p : pool_)
    if (p->size() < ConnectionGroup::kFillLimit) {
      grp = p.get();
      break;
    }
  if (grp == nullptr && pool_.size() < opts_.max_groups) {
    pool_.push_back(std::make_unique<ConnectionGroup>([this] { offer_connection_slot(); }));
    grp = pool_.back().get();
  }
  for (auto& p : pool_)
    if (grp == nullptr || (grp->size() >= ConnectionGroup::kFillLimit && p->size() < grp->size())) grp = p.get();
  if (grp == nullptr || !grp->add(std::move(c))) {
    if (!pool_full_reported_)
      log_warn("peer connections: no room in %zu connection groups; new connections are refused",
               pool_.size());
    pool_full_reported_ = true;
    return false;
  }
  pool_full_reported_ = false;
  return true;
}

size_t Engine::group_count() {
  Lock g(pool_lock_);
  return pool_.size();
}

size_t Engine::group_threads() {
  Lock g(pool_lock_);
  size_t n = 0;
  for (auto& p : pool_) n += p->running();
  return n;
}

bool Engine::start_listener(uint16_t port, NetError* error) {
  auto l = std::make_unique<TcpListener>(port, [this](Socket s, uint32_t addr, uint16_t p) {
    accept(std::move(s), addr, p);
  });
  if (!l->connect()) {
    if (error) *error = l->error();
    return false;
  }
  TcpListener* raw = l.get();
  if (!place(std::move(l))) {
    if (error) *error = NetError::kNoResources;
    return false;
  }
  listener_ = raw;
  ps_.peer_port = raw->port();
  return true;
}

int Engine::start() {
  // The rankings' running counts from before a restart; tasks take theirs as they come back.
  if (opts_.ranking_state) {
    Lock g(lock_);
    stats_.restore(ps_.log_folder + kRankingStateFile);
  }
  if (opts_.nat_test) detect_nat_type();
  const uint16_t configured = opts_.first_port != 0 ? opts_.first_port : deployment().peer_port;
  // The configured port is the one an operator forwards on the router and opens in the
  // firewall: when it is taken the server says so and does not start, rather than listening
  // somewhere nobody can reach. Port 0 asks for any free port.
  auto try_ports = [&] {
    if (opts_.any_port) return start_listener(0);
    if (configured == 0) {
      for (int i = 0; i < kListenTries; ++i)
        if (start_listener(random_peer_port())) return true;
      log_error("no peer listener could be started on a random port");
      return false;
    }
    NetError e = NetError::kOk;
    if (start_listener(configured, &e)) return true;
    if (e == NetError::kAddrInUse)
      log_error("peer port %u is taken by another program: stop it, or set WEXA_PEER_PORT to a free "
                "port (0 for any free port)", configured);
    else
      log_error("peer port %u cannot be listened on; set WEXA_PEER_PORT to another port", configured);
    return false;
  };
  if (ps_.nat_type.load() == 0) return try_ports() ? 0 : 1;
  // Behind a NAT: map a port on the gateway (30000 + the last octet of the local address,
  // then its neighbours) and listen on it. The first mapping that fails ends this step. The
  // NAT type becomes 0 only once a listener runs on a mapped port.
  if (opts_.port_mapping) {
    uint8_t octets[4];
    const uint32_t local = ps_.local_addr.load();
    std::memcpy(octets, &local, 4);
    static const uint16_t kBases[] = {30000, 35000, 34000, 33000, 32000, 31000};
    for (uint16_t base : kBases) {
      const auto port = static_cast<uint16_t>(base + octets[3]);
      PortMapping m{port, port, 0, kPeerPortMappingName};
      if (mapper_.add_mapping(m, false) != kUpnpOk) break;
      if (start_listener(port)) {
        ps_.nat_type = 0;
        return 0;
      }
      // Nothing listens behind it: the mapping must not stay on the router.
      if (mapper_.delete_mapping(m, true) != kUpnpOk)
        log_warn("port mapping %u could not be deleted: %s", port, mapper_.last_error().c_str());
    }
  }
  return try_ports() ? 0 : 1;
}

void Engine::delete_port_mappings() {
  const size_t made = mapper_.mappings().size();
  if (made == 0) return;
  const size_t deleted = mapper_.delete_all();
  log_info("port mappings deleted: %zu of %zu", deleted, made);
}

// --- table ---

Task* Engine::add(TaskOwner t) {
  Lock g(lock_);
  Task* raw = t.get();
  table_[raw->folder()].push_back(Entry{std::move(t), next_handle_++});
  return raw;
}

Engine::Entry* Engine::walk(const std::function<bool(Entry&)>& stop) {
  for (auto& [folder, list] : table_)
    for (Entry& e : list)
      if (stop(e)) return &e;
  return nullptr;
}

Engine::Entry* Engine::entry_by_handle(uint32_t handle) {
  return walk([&](const Entry& e) { return e.handle == handle; });
}

Engine::Entry* Engine::entry_by_hash(const TaskHash& hash) {
  return walk([&](const Entry& e) { return e.task->hash() == hash; });
}

void Engine::for_each(const std::function<void(Task&)>& fn) {
  Lock g(lock_);
  walk([&](Entry& e) {
    fn(*e.task);
    return false;
  });
}

void Engine::for_each_handle(const std::function<bool(uint32_t, Task&)>& fn) {
  Lock g(lock_);
  walk([&](Entry& e) { return !fn(e.handle, *e.task); });
}

void Engine::for_each_in_folder(const std::string& folder, const std::function<bool(uint32_t, Task&)>& fn) {
  Lock g(lock_);
  auto it = table_.find(folder);
  if (it == table_.end()) return;
  for (Entry& e : it->second)
    if (!fn(e.handle, *e.task)) return;
}

bool Engine::with_task(uint32_t handle, const std::function<void(Task&)>& fn) {
  Lock g(lock_);
  Entry* e = entry_by_handle(handle);
  if (e == nullptr) return false;
  fn(*e->task);
  return true;
}

Task* Engine::find_by_hash(const TaskHash& hash) {
  Lock g(lock_);
  Entry* e = entry_by_hash(hash);
  return e == nullptr ? nullptr : e->task.get();
}

Task* Engine::find_other(const TaskHash& hash, const Task* self) {
  return find_first([&](const Task& t) { return &t != self && t.hash() == hash; });
}

Task* Engine::by_handle(uint32_t handle) {
  Lock g(lock_);
  Entry* e = entry_by_handle(handle);
  return e == nullptr ? nullptr : e->task.get();
}

std::shared_ptr<Task> Engine::share(const Task* t) {
  Lock g(lock_);
  Entry* e = walk([&](const Entry& x) { return x.task.get() == t; });
  return e == nullptr ? nullptr : e->task.share();
}

uint32_t Engine::handle_of(const Task* t) {
  Lock g(lock_);
  Entry* e = walk([&](const Entry& x) { return x.task.get() == t; });
  return e == nullptr ? 0 : e->handle;
}

size_t Engine::count_in_folder(const std::string& folder) {
  Lock g(lock_);
  auto it = table_.find(folder);
  return it == table_.end() ? 0 : it->second.size();
}

size_t Engine::task_count() {
  size_t n = 0;
  for_each([&](Task&) { ++n; });
  return n;
}

Task* Engine::find_first(const std::function<bool(const Task&)>& match) {
  Lock g(lock_);
  Entry* e = walk([&](const Entry& x) { return match(*x.task); });
  return e == nullptr ? nullptr : e->task.get();
}

Task* Engine::find_by_path(const std::string& path) {
  return find_first([&](const Task& t) { return t.content_path() == path; });
}

Task* Engine::find_by_name(const std::string& name) {
  return find_first([&](const Task& t) { return t.name() == name; });
}

namespace {
void refuse_same_name(const std::string& path, const Task& other) {
  log_warn("not fetching %s: %s%s is a task of the same name", path.c_str(), other.folder().c_str(),
           other.name().c_str());
}
}  // namespace

Task* Engine::resume_by_hash(const std::string& content_path, const TaskHash& hash, const TaskSettings& s) {
  if (Task* t = find_by_hash(hash)) return t;
  const std::string folder = folder_of(content_path);
  // The torrent and resume files are named after the bare file name: a second task of that
  // name would take over (or, starting afresh, delete) the first one's.
  if (Task* other = find_by_name(content_path.substr(folder.size()))) {
    refuse_same_name(content_path, *other);
    return nullptr;
  }
  TaskOwner t(std::make_unique<FetchTask>(*this, folder, content_path.substr(folder.size()), ps_.data_folder, s, hash));
  int r = t->start();
  if (r == FetchTask::kExists) return find_by_hash(hash);
  if (r != 0) return nullptr;
  return add(std::move(t));
}

Task* Engine::open_from_torrent(const std::string& content_path, const std::string& torrent_path,
                                const TaskSettings& s) {
  const std::string folder = folder_of(content_path);
  // A task of the same name: the same content is that task, other content is refused (see
  // resume_by_hash). Decided on a probe, before the new task writes or loads anything.
  if (Task* other = find_by_name(content_path.substr(folder.size()))) {
    std::vector<uint8_t> bytes;
    TorrentMeta probe(other->name(), "", &ps_);
    if (files::read_all(torrent_path, kMaxTorrentBytes, bytes) && probe.load_memory(bytes.data(), bytes.size()) == 0 &&
        probe.task_hash() == other->hash())
      return other;
    refuse_same_name(content_path, *other);
    return nullptr;
  }
  TaskOwner t(std::make_unique<FetchTask>(*this, folder, content_path.substr(folder.size()), ps_.data_folder, s,
                                          torrent_path));
  int r = t->start();
  if (r == FetchTask::kExists) return find_other(t->hash(), t.get());
  if (r != 0) return nullptr;
  return add(std::move(t));
}

std::string Engine::free_stem(const std::string& folder, const std::string& name, const std::string& wanted) {
  Lock g(lock_);
  auto taken = [&](const std::string& stem) {
    return find_first([&](const Task& t) { return t.stem() == stem; }) != nullptr;
  };
  if (!wanted.empty() && !taken(wanted)) return wanted;
  // The first file of a name keeps the bare name, so data folders written before files of one
  // name could share a server load as they are.
  if (!taken(name)) return name;
  // Another folder's file of this name: a stem derived from its folder, so that publishing the
  // same path again (after a withdraw, or without its job record) finds its own torrent.
  const std::string base = name.substr(0, kMaxStemBase);
  for (int i = 0; i < kStemTries; ++i) {
    const std::string seed = i == 0 ? folder : folder + "#" + std::to_string(i);
    const Sha1Digest d = sha1(seed.data(), seed.size());
    std::string stem = base + "~" + hex_upper(d.data(), 4);
    if (!taken(stem)) return stem;
  }
  return {};
}

Task* Engine::publish(const std::string& target, const TaskSettings& s, const std::string& wanted_stem) {
  const size_t bar = target.find('|');
  const std::string path = target.substr(0, bar);
  const std::string folder = folder_of(path);
  const std::string name = path.substr(folder.size());
  if (name.empty()) return nullptr;
  // Publishing the same path again gives the task it has.
  if (Task* same = find_by_path(path)) return same;
  // Torrent and resume files in the data folder are named after the stem, so no two tasks
  // may share one.
  const std::string stem = free_stem(folder, name, wanted_stem);
  if (stem.empty()) {
    log_warn("not publishing %s: no free name for its torrent in %s", path.c_str(), ps_.data_folder.c_str());
    return nullptr;
  }
  TaskOwner t(std::make_unique<SeedTask>(*this, folder, name, ps_.data_folder, s, tracker_url_, stem));
  if (bar != std::string::npos) t->set_adurl(target.substr(bar + 1));
  // Hashing a large file takes minutes: the operator sees it begin and end.
  log_info("publish %s: started", path.c_str());
  const uint32_t began = tick_count();
  if (t->start() != 0) {
    if (t->meta().has_torrent())
      if (Task* twin = find_other(t->meta().task_hash(), t.get()))
        log_warn("not publishing %s: %s has the same content", path.c_str(), twin->content_path().c_str());
    return nullptr;
  }
  Lock g(lock_);
  if (find_other(t->hash(), t.get()) != nullptr) return nullptr;
  if (Task* same = find_by_path(path)) return same;  // published meanwhile by another caller
  if (free_stem(folder, name, stem) != stem) return nullptr;
  log_info("publish %s: finished, %lld bytes in %.1f s", path.c_str(),
           static_cast<long long>(t->meta().total_length), (tick_count() - began) / 1000.0);
  return add(std::move(t));
}

bool Engine::remove_job_records(const std::string& path) {
  if (config_ == nullptr) return true;
  TryLock g(ps_.global_lock);
  if (!g.owns()) return false;
  // One file's records go by its exact path: a prefix would also take "clip.rmvb" with
  // "clip.rm".
  std::erase_if(config_->jobs(), [&](const Job& j) { return j.content_path == path; });
  config_->save();
  return true;
}

int Engine::withdraw_folder(const std::string& folder) {
  if (folder.empty()) return 1;  // names no folder; never every one
  auto published = [](Task& t) {
    return t.category() == TaskCategory::kPublished || t.category() == TaskCategory::kPublishedTracked;
  };
  // Out of the table under its lock, one task after its job records; the rest without it.
  std::vector<TaskOwner> gone;
  int rc = 0;
  {
    Lock g(lock_);
    for (auto it = table_.begin(); it != table_.end() && rc == 0;) {
      if (!in_named_folder(it->first, folder)) {
        ++it;
        continue;
      }
      auto& list = it->second;
      for (size_t i = 0; i < list.size();) {
        if (!published(*list[i].task)) {
          ++i;
          continue;
        }
        if (!remove_job_records(list[i].task->content_path())) {
          rc = -1;
          break;
        }
        gone.push_back(std::move(list[i].task));
        list.erase(list.begin() + static_cast<long>(i));
      }
      it = list.empty() ? table_.erase(it) : std::next(it);
    }
  }
  for (TaskOwner& t : gone) retire(std::move(t), false);
  return rc;
}

int Engine::remove_task(uint32_t handle) {
  TaskOwner owner;
  {
    Lock g(lock_);
    auto [it, i] = locate(handle);
    if (it == table_.end()) return 1;
    auto& list = it->second;
    Task& t = *list[i].task;
    // A task the HTTP gateway streams: a fetch that is not complete hands its place to the
    // others, and the gateway lets go of it.
    if (opts_.gateway != nullptr && opts_.gateway->has_task(&t)) {
      const TaskCategory c = t.category();
      if ((c == TaskCategory::kFromHash || c == TaskCategory::kFromTorrent) && !t.meta().is_complete()) activate_all();
      opts_.gateway->restart();
    }
    if (!remove_job_records(t.content_path())) return -1;
    owner = std::move(list[i].task);
    list.erase(list.begin() + static_cast<long>(i));
    if (list.empty()) table_.erase(it);
  }
  retire(std::move(owner), true);
  return 0;
}

std::pair<std::map<std::string, std::vector<Engine::Entry>>::iterator, size_t> Engine::locate(uint32_t handle) {
  for (auto it = table_.begin(); it != table_.end(); ++it)
    for (size_t i = 0; i < it->second.size(); ++i)
      if (it->second[i].handle == handle) return {it, i};
  return {table_.end(), 0};
}

void Engine::retire(TaskOwner t, bool delete_files) {
  if (delete_files)
    log_info("removed %s: no longer offered; its torrent, resume and partial files are deleted, the content "
             "file stays", t->content_path().c_str());
  else
    log_info("withdrawn %s: no longer offered; its files stay", t->content_path().c_str());
  t->deactivate();
  // No gateway slot may keep it: lookups no longer find it, and a slot that streams it or a
  // request between its lookup and its answer restarts the gateway.
  if (opts_.gateway != nullptr) opts_.gateway->release_task(t.get());
  t.quiesce();
  if (delete_files) t->delete_task_files();
}

Engine::Totals Engine::totals() {
  uint64_t sent = 0, received = 0;
  Totals out;
  for_each([&](Task& t) {
    sent += t.bytes_sent();
    received += t.bytes_received();
    out.send_rate += t.send_rate();
    if (t.category() == TaskCategory::kFromHash || t.category() == TaskCategory::kFromTorrent) out.receive_rate += t.receive_rate();
  });
  out.sent_mib = static_cast<uint32_t>(sent >> 20);
  out.received_mib = static_cast<uint32_t>(received >> 20);
  return out;
}

void Engine::activate_all() {
  for_each([](Task& t) { t.activate(); });
}

void Engine::reannounce() {
  const PeerId own = ps_.settings.peer_id();
  for_each([&](Task& t) {
    const TaskCategory c = t.category();
    if (c == TaskCategory::kPublished || c == TaskCategory::kPublishedTracked || t.meta().is_complete())
      queue_index_message(index_wire::encode_task_message({index_wire::kOffer, 0, own, t.hash()}));
    else
      queue_index_message(index_wire::encode_task_message({index_wire::kPeerRequest, 0, own, t.hash()}));
  });
}

void Engine::periodic_pass() {
  Lock g(lock_);
  size_t n = 0;
  for_each([&](Task& t) {
    t.tick();
    ++n;
  });
  last_count_ = n;
  stats_.run(ps_.log_folder, [this](const std::function<void(StatsSubject&)>& fn) {
    for_each([&](Task& t) { fn(t); });
  });
}

void Engine::save_statistics() {
  Lock g(lock_);
  stats_.save([this](const std::function<void(StatsSubject&)>& fn) { for_each([&](Task& t) { fn(t); }); });
}

// --- the swarm ---

void Engine::offer_connection_slot() {
  ++offers_;
  offer_event_.set();
}

void Engine::offer_loop() {
  while (!offer_stop_.load()) {
    offer_event_.wait(1000);
    while (offers_.load() > 0 && !offer_stop_.load()) {
      --offers_;
      offer_now();
    }
  }
}

void Engine::offer_now() {
  Lock g(lock_);
  walk([](Entry& e) { return e.task->connect_next_pending(); });
}

namespace {
// A flood of refused peers must not fill the log: one line a second at most, which counts the
// refusals it did not name.
void say_refused(uint32_t addr_net) {
  static std::mutex m;
  static uint32_t last = 0, unsaid = 0;
  static bool said = false;
  const uint32_t now = tick_count();
  std::lock_guard<std::mutex> g(m);
  if (said && now - last < 1000) {
    ++unsaid;
    return;
  }
  if (unsaid != 0)
    log_info("peer %s refused by the IP rules (and %u more since the last such line)", ipv4_text(addr_net).c_str(),
             unsaid);
  else
    log_info("peer %s refused by the IP rules", ipv4_text(addr_net).c_str());
  said = true;
  last = now;
  unsaid = 0;
}
}  // namespace

void Engine::accept(Socket s, uint32_t addr_net, uint16_t port) {
  if (!rules_->match(addr_net)) {
    say_refused(addr_net);
    return;  // the socket closes here
  }
  auto c = std::make_unique<TcpConnection>(std::move(s), addr_net, port, this, opts_.handshake_ms);
  Connection* raw = c.get();
  if (!count_unshaken(raw, addr_net)) return;
  if (!place(std::move(c))) forget_unshaken(*raw);  // identity only: the connection is gone
}

bool Engine::count_unshaken(Connection* c, uint32_t addr_net) {
  std::lock_guard<std::recursive_mutex> g(unshaken_m_);
  const uint32_t now = tick_count();
  auto refuse = [&] {
    if (unshaken_reported_ != CapSpell::kRefusing)
      log_warn("peer connections: too many without a handshake (%zu in all); new ones are refused",
               unshaken_.size());
    unshaken_reported_ = CapSpell::kRefusing;
    return false;
  };
  auto src = unshaken_by_source_.find(addr_net);
  if (src != unshaken_by_source_.end() && src->second >= opts_.max_unshaken_per_source) return refuse();
  if (unshaken_.size() >= opts_.max_unshaken) {
    // All places taken: a connection that has said nothing for a while is worth less than a
    // new one, which may be a peer about to send its handshake. Without this a flood holds
    // every place until the handshake time-out.
    if (unshaken_by_age_.empty()) return refuse();  // a cap of 0
    Connection* oldest = unshaken_by_age_.begin()->second;
    if (now - unshaken_.find(oldest)->second.since < opts_.make_room_ms) return refuse();
    if (unshaken_reported_ != CapSpell::kMakingRoom)
      log_warn("peer connections: %zu without a handshake; the oldest make room for new ones",
               unshaken_.size());
    unshaken_reported_ = CapSpell::kMakingRoom;
    // Closed under the lock: it cannot be destroyed before its closed() has forgotten it,
    // which waits for the lock (or, on this thread, finds it forgotten already).
    forget_unshaken(*oldest);
    oldest->close();
  } else {
    unshaken_reported_ = CapSpell::kNone;
  }
  ++unshaken_by_source_[addr_net];
  const uint64_t order = next_unshaken_++;
  unshaken_.emplace(c, Unshaken{addr_net, order, now});
  unshaken_by_age_.emplace(order, c);
  return true;
}

void Engine::forget_unshaken(Connection& c) {
  std::lock_guard<std::recursive_mutex> g(unshaken_m_);
  auto it = unshaken_.find(&c);
  if (it == unshaken_.end()) return;  // a UDP session's, or already forgotten
  auto src = unshaken_by_source_.find(it->second.source);
  if (src != unshaken_by_source_.end() && --src->second == 0) unshaken_by_source_.erase(src);
  unshaken_by_age_.erase(it->second.order);
  unshaken_.erase(it);
}

size_t Engine::unshaken() {
  std::lock_guard<std::recursive_mutex> g(unshaken_m_);
  return unshaken_.size();
}

bool Engine::connect(ConnectType type, std::unique_ptr<PeerInfo> peer, Task& task) {
  if (!peer || task.run_state() == RunState::kStopped) return false;
  std::unique_ptr<Connection> c;
  switch (type) {
    case ConnectType::kTcp: {
      ConnectAttempt attempt;
      if (!attempt.start(ps_.settings.connect_attempt_limit.load())) {
        // Another attempt took the last slot since the task looked: the peer waits again.
        task.requeue(std::move(peer));
        return false;
      }
      c = std::make_unique<TcpConnection>(std::move(peer), &task, std::move(attempt));
      break;
    }
    case ConnectType::kUdp:
      c = std::make_unique<UdpConnection>(std::move(peer), &task, ps_);
      break;
    case ConnectType::kTracker:
      // One announce and its answer; not a peer, so no connect attempt is counted.
      c = std::make_unique<TrackerConnection>(std::move(peer), &task);
      break;
  }
  if (!c) return false;
  Connection* raw = c.get();
  task.attach(*raw);
  if (!place(std::move(c))) {
    task.detach(*raw);  // identity only: the connection is gone
    return false;
  }
  return true;
}

void Engine::set_index_sink(std::function<void(std::vector<uint8_t>)> sink) {
  std::lock_guard<std::mutex> g(sink_m_);
  index_sink_ = std::move(sink);
}

void Engine::queue_index_message(std::vector<uint8_t> msg) {
  std::lock_guard<std::mutex> g(sink_m_);
  if (index_sink_) index_sink_(std::move(msg));
}

void Engine::dispatch(uint32_t type, const uint8_t* msg, size_t n) {
  if (!((type >= index_wire::kOffer && type <= index_wire::kTaskReserved) || type == index_wire::kIntroduce) || n < 28)
    return;
  TaskHash hash;
  std::memcpy(hash.data(), msg + 8, hash.size());
  Lock g(lock_);
  if (Entry* e = entry_by_hash(hash)) e->task->on_index(msg, n);
}

bool Engine::wants_peer(const TaskHash& hash, const PeerId& peer) {
  Lock g(lock_);
  Task* t = find_by_hash(hash);
  if (t == nullptr) return false;
  Lock cg(t->connection_lock());
  return t->find_peer(peer) == nullptr;
}

void Engine::connect_peer(const TaskHash& hash, const PeerId& peer, uint32_t addr_net, uint16_t port, bool udp) {
  Lock g(lock_);
  Task* t = find_by_hash(hash);
  if (t == nullptr) return;
  auto p = std::make_unique<PeerInfo>(addr_net, port);
  p->set_peer_id(peer);
  p->udp_introduced = udp;
  connect(udp ? ConnectType::kUdp : ConnectType::kTcp, std::move(p), *t);
}

void Engine::handshake(Connection& c, const Handshake& h) {
  // No longer counted from here on, so no newcomer can close it any more. One that was
  // closed to make room before that is closed for good: it must not be given to a task.
  forget_unshaken(c);
  if (c.closed()) return;
  // Our share keeps the task alive while the handshake is handed on without the table lock,
  // even if the task is removed and its links closed meanwhile.
  std::shared_ptr<Task> task;
  {
    Lock g(lock_);
    // No two tasks share a hash (a start finds the other and refuses).
    if (Entry* e = entry_by_hash(h.task_hash)) task = e->task.share();
    if (task == nullptr) {
      c.close();
      return;
    }
    Lock cg(task->connection_lock());
    if (Connection* older = task->find_peer(h.peer_id)) {
      // A peer reachable directly keeps its first connection; otherwise the new one wins.
      if (older->peer() != nullptr && older->peer()->nat_type == 0) {
        c.close();
        return;
      }
      older->close();
    }
    if (task->run_state() == RunState::kStopped) {
      c.close();
      return;
    }
    if (task->connection_count() >= task->limits().connections) {
      // Full: a link idle long enough makes room, so that peers which only hold their slot
      // cannot keep everyone else out.
      Connection* idle = task->longest_idle(tick_count(), opts_.replace_idle_ms);
      if (idle == nullptr || task->limits().connections == 0) {
        c.close();
        return;
      }
      idle->close();
    }
    auto peer = std::make_unique<PeerInfo>(c.remote_addr(), c.remote_port());
    peer->set_peer_id(h.peer_id);
    if (h.speaks_wexa()) peer->kind = PeerKind::kNetwork;
    task->attach(c, std::move(peer));
  }
  task->handshake(c, h);
}

}  // namespace wexa
