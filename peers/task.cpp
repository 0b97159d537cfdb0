#include "peers/task.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "content/file_ops.h"
#include "peers/connection_group.h"
#include "peers/peer_wire.h"
#include "peers/swarm_host.h"
#include "platform/ticks.h"

namespace wexa {

Task::Task(SwarmHost& host, TaskCategory category, std::string folder, std::string name, std::string data_folder,
           const TaskSettings& settings)
    : host_(host),
      category_(category),
      folder_(std::move(folder)),
      name_(std::move(name)),
      flags_(settings.flags),
      mode_(settings.mode),
      meta_(name_, std::move(data_folder), &host.state()),
      store_(meta_, folder_, has_flag(settings.flags, TaskFlag::kNoSave)),
      upload_limit_(settings.limits.upload),
      connection_limit_(settings.limits.connections),
      source_limit_(settings.limits.sources) {}

Task::~Task() { close_all_links(); }

PeerId Task::own_peer_id() const { return host_.state().settings.peer_id(); }

// --- ownership ---

TaskOwner::TaskOwner(std::unique_ptr<Task> t) : task_(std::move(t)) {
  if (task_) share_ = std::shared_ptr<Task>(task_.get(), [](Task* gone) { gone->released_.set(); });
}

TaskOwner& TaskOwner::operator=(TaskOwner&& o) noexcept {
  if (this != &o) {
    release();
    task_ = std::move(o.task_);
    share_ = std::move(o.share_);
  }
  return *this;
}

void TaskOwner::quiesce() {
  if (!task_) return;
  {
    Lock g(task_->conn_lock_);
    task_->retired_ = true;
  }
  // Closing a link drops its share; a link attaching from now on is closed at once.
  task_->close_all_links();
  if (share_) {
    share_.reset();
    task_->released_.wait();
  }
}

void TaskOwner::release() {
  quiesce();
  task_.reset();
}

// --- life ---

void Task::activate() { set_run_state(RunState::kActive); }

void Task::pause() { set_run_state(RunState::kPaused); }

void Task::deactivate() {
  set_run_state(RunState::kStopped);
  close_all_links();
  Lock g(store_.lock());
  store_.drop_buffers();
}

// --- links ---

void Task::attach(Connection& link, std::unique_ptr<PeerInfo> peer) {
  Lock g(conn_lock_);
  if (retired_) {
    // The owner is letting go: this connection must not keep the task (its share would).
    link.close();
    return;
  }
  if (member(link) == nullptr) links_.push_back(Member{&link});
  // An outgoing connection was made with its peer record and this task as its handler.
  if (peer) link.attach(this, std::move(peer));
}

void Task::detach(Connection& link) {
  Lock g(conn_lock_);
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    if (it->c == &link) {
      links_.erase(it);
      // Files kept open for serving close with the last link.
      if (links_.empty()) store_.release_files();
      return;
    }
  }
}

Task::Member* Task::member(Connection& c) {
  for (Member& m : links_)
    if (m.c == &c) return &m;
  return nullptr;
}

bool Task::is_ready(Connection& c) {
  Lock g(conn_lock_);
  Member* m = member(c);
  return m != nullptr && m->ready;
}

void Task::set_ready(Connection& c, bool r) {
  Lock g(conn_lock_);
  if (Member* m = member(c)) m->ready = r;
}

size_t Task::connection_count() {
  Lock g(conn_lock_);
  return links_.size();
}

Connection* Task::find_peer(const PeerId& id) {
  for (Member& m : links_)
    if (m.c->peer() != nullptr && same_peer(m.c->peer()->peer_id, id)) return m.c;
  return nullptr;
}

Connection* Task::longest_idle(uint32_t now, uint32_t min_idle_ms) {
  Connection* best = nullptr;
  uint32_t best_idle = 0;
  for (Member& m : links_) {
    if (m.c->state() != Connection::kBoth || m.c->closed()) continue;
    const uint32_t idle = now - m.c->last_activity();
    if (idle >= min_idle_ms && (best == nullptr || idle > best_idle)) {
      best = m.c;
      best_idle = idle;
    }
  }
  return best;
}

bool Task::has_link_to(uint32_t addr_net) {
  Lock g(conn_lock_);
  for (Member& m : links_)
    if (m.c->remote_addr() == addr_net) return true;
  return false;
}

void Task::close_all_links() {
  Lock g(conn_lock_);
  // close() tells us through closed(), which shrinks the list under the same (re-entrant)
  // lock; a connection that was already closing is taken off here.
  while (!links_.empty()) {
    Connection* c = links_.back().c;
    c->close();
    if (!links_.empty() && links_.back().c == c) links_.pop_back();
  }
}

TaskLimits Task::limits() const { return {upload_limit_.load(), connection_limit_.load(), source_limit_.load()}; }

void Task::set_limits(const TaskLimits& l) {
  upload_limit_.store(l.upload);
  connection_limit_.store(l.connections);
  source_limit_.store(l.sources);
}

// --- messages ---

bool Task::send_or_close(Connection& link, const uint8_t* p, size_t n) {
  if (link.send(p, n) >= 0) return true;
  link.close();
  return false;
}

void Task::on_message(uint32_t code, const uint8_t* msg, size_t n, Connection& link) {
  switch (code) {
    case kCodeHandshake:
      handshake_received(link);
      return;
    case msg::kInterested: {
      static const auto unchoke = peer_wire::encode_bare(msg::kUnchoke);
      send_or_close(link, unchoke.data(), unchoke.size());
      return;
    }
    case msg::kRequest:
      serve_request(link, msg, n, false);
      return;
    case msg::kCancel: {
      // Only a request still held back by the upload limit can be withdrawn.
      peer_wire::BlockRequest r;
      if (peer_wire::decode_request(msg, n, &r)) link.cancel_deferred(r);
      return;
    }
    case msg::kTorrentRequest:
      send_torrent(link, msg, n);
      return;
    default:
      break;
  }
  if (code >= index_wire::kOffer && code <= index_wire::kTaskReserved) on_index_answer(msg, n);
}

void Task::handshake_received(Connection& link) {
  if (category() == TaskCategory::kPublished) {
    uint32_t users = user_count_.load();
    if (users > source_limit_.load()) {
      user_count_.store(users - 1);
      if (users - 1 == source_limit_.load()) state_changed();
      link.close();
      return;
    }
    state_changed();
  }
  PeerInfo* p = link.peer();
  if (p == nullptr) {
    link.close();
    return;
  }
  if (link.state() == Connection::kOneWay) {
    // The peer spoke first. A complete task has nothing to fetch from other networks' peers.
    if (p->kind == PeerKind::kBitTorrent && meta_.is_complete()) {
      link.close();
      return;
    }
    if (link.send_handshake() < 0) {
      link.close();
      return;
    }
  }
  if (!meta_.has_torrent()) {
    if (!meta_.torrent_exists()) {
      const auto req = peer_wire::encode_torrent_request(hash_);
      send_or_close(link, req.data(), req.size());
      return;
    }
    // The torrent arrived on disk since the task started: load it and its files now.
    Lock g(store_.lock());
    if (!meta_.has_torrent()) {
      if (meta_.load_file() != 0) return;
      store_.clear_files();
      if (store_.create_files() != 0) return;
    }
  }
  send_bitfield(link);
  // Other BitTorrent clients close the connection on these unknown ids; only peers that show
  // our own mark in their handshake get them.
  if (p->kind == PeerKind::kBitTorrent && p->marks_extensions) {
    static const auto list = peer_wire::encode_extension_list();
    if (!send_or_close(link, list.data(), list.size())) return;
    static const auto hello = peer_wire::encode_extension_hello();
    if (!send_or_close(link, hello.data(), hello.size())) return;
    send_extension_peer_id(link);
  }
}

void Task::send_extension_peer_id(Connection& link) {
  const PeerInfo* p = link.peer();
  if (p == nullptr) return;
  const auto pid = peer_wire::encode_extension_peer_id(p->peer_id, host_.listen_port());
  send_or_close(link, pid.data(), pid.size());
}

void Task::send_bitfield(Connection& link) {
  const std::vector<uint8_t> m = peer_wire::encode_bitfield(meta_.have_copy());
  send_or_close(link, m.data(), m.size());
}

bool Task::over_upload_limit() {
  const uint64_t limit = uint64_t{upload_limit_.load()} * 4096u;
  if (limit == 0) return false;
  const uint32_t rate = meta_.upload_rate();
  uint64_t window;
  {
    Lock g(meta_.upload_lock);
    window = meta_.upload_meter.sum();
  }
  // The meter reports 0 while its samples span no time at all (a burst within one
  // millisecond); a window that already holds more than a second's allowance is over then.
  return window > limit && (rate == 0 || rate > limit);
}

bool Task::retry_request(Connection& link, const uint8_t request[17]) {
  if (over_upload_limit()) return false;
  serve_request(link, request, peer_wire::kRequestSize, true);
  return true;
}

void Task::serve_request(Connection& link, const uint8_t* msg, size_t n, bool from_deferred) {
  PeerInfo* p = link.peer();
  peer_wire::BlockRequest r;
  if (p == nullptr || !peer_wire::decode_request(msg, n, &r)) {
    link.close();
    return;
  }
  // Peers of other networks are not served; they stay connected.
  if (p->kind == PeerKind::kBitTorrent) return;
  if (!from_deferred && over_upload_limit() && link.defer_request(msg)) return;
  const uint32_t index = r.piece;
  const uint32_t begin = r.begin;
  uint32_t length = r.length;
  if (!meta_.has_torrent() || meta_.piece_length <= 0 || length == 0 || length > kMaxRequestLength) {
    link.close();
    return;
  }
  const int64_t offset = meta_.piece_offset(index) + begin;
  const int64_t total = meta_.total_length;
  if (!meta_.has_piece(index) || offset >= total) {
    link.close();
    return;
  }
  if (static_cast<int64_t>(length) > total - offset) length = static_cast<uint32_t>(total - offset);
  // Every piece the range touches must be here (a fetching task may lack the next one).
  const int64_t last = (offset + length - 1) / meta_.piece_length;
  for (int64_t i = offset / meta_.piece_length; i <= last; ++i) {
    if (!meta_.has_piece(static_cast<uint32_t>(i))) {
      link.close();
      return;
    }
  }
  const auto head = peer_wire::encode_piece_head(index, begin, length);
  // The block goes from the file to the socket when the link can take it that way; else
  // it is read into a buffer behind the same header.
  FileSpan span;
  if (link.sends_files() && store_.span_range(offset, length, &span)) {
    if (link.send_file(head.data(), head.size(), span) < 0) {
      link.close();
      return;
    }
  } else {
    thread_local std::vector<uint8_t> buf;
    buf.resize(head.size() + size_t{length});
    std::memcpy(buf.data(), head.data(), head.size());
    if (store_.read_range(offset, buf.data() + head.size(), length) != static_cast<int64_t>(length)) {
      link.close();
      return;
    }
    if (!send_or_close(link, buf.data(), buf.size())) return;
  }
  meta_.add_upload(length);
  Lock g(conn_lock_);
  if (Member* m = member(link)) m->sent += length;
  p->upload.add(tick_count(), length);
}

void Task::send_torrent(Connection& link, const uint8_t* msg, size_t n) {
  TaskHash asked;
  if (!peer_wire::decode_torrent_request(msg, n, &asked) || asked != hash_) return;
  std::vector<uint8_t> file;
  if (!files::read_all(meta_.torrent_path(), kMaxTorrentBytes, file)) {
    link.close();
    return;
  }
  const std::vector<uint8_t> m = peer_wire::encode_torrent(file);
  send_or_close(link, m.data(), m.size());
}

// --- index server ---

void Task::queue_index(uint16_t type) {
  // The index client stamps the sequence as it queues the message.
  host_.queue_index_message(index_wire::encode_task_message({type, 0, host_.state().settings.peer_id(), hash_}));
}

bool Task::own_tracker() const {
  return meta_.has_torrent() && meta_.task_hash() == meta_.piece_table_digest();
}

void Task::on_index_answer(const uint8_t* msg, size_t n) {
  index_wire::TaskAnswer a;
  if (index_wire::decode_task_answer(msg, n, &a) != index_wire::Error::kOk) return;
  switch (a.type) {
    case index_wire::kOffer:
      // Both statuses accept the offer.
      if (a.status == index_wire::kTaskOk || a.status == index_wire::kTaskNoList) {
        registered_.store(true);
        state_changed();
      } else if (a.status == index_wire::kTaskRetry) {
        queue_index(index_wire::kOffer);
      }
      break;
    case index_wire::kStateChange:
      // users_plus_one is 0 when the answer does not carry the count.
      if (a.status == index_wire::kTaskOk && n >= index_wire::kTaskAnswerSize)
        user_count_.store(a.users_plus_one == 0 ? 0 : a.users_plus_one - 1u);
      break;
    case index_wire::kPeerRequest:
      on_peer_list(msg, n);
      break;
    default:
      break;
  }
}

// --- reports ---

uint32_t Task::creation_date() const {
  Lock g(store_.lock());
  return static_cast<uint32_t>(meta_.creation_date);
}

uint64_t Task::bytes_sent() {
  Lock g(meta_.upload_lock);
  return meta_.upload_totals[3];
}

std::vector<Task::PeerReport> Task::peer_reports() {
  std::vector<PeerReport> out;
  uint32_t now = tick_count();
  Lock g(conn_lock_);
  for (Member& m : links_) {
    Connection* l = m.c;
    PeerReport r;
    if (PeerInfo* p = l->peer()) {
      r.peer_id = p->peer_id;
      r.nat_type = p->nat_type;
      r.send_rate = p->upload.rate(now, 2);
      r.receive_rate = p->download.rate(now, 1);
    }
    r.addr_net = l->remote_addr();
    r.port = l->remote_port();
    r.sent = m.sent;
    r.received = m.received;
    out.push_back(r);
  }
  return out;
}

uint64_t Task::take_period_upload(StatsPeriod p) {
  Lock g(meta_.upload_lock);
  uint64_t v = meta_.upload_totals[static_cast<size_t>(p)];
  meta_.upload_totals[static_cast<size_t>(p)] = 0;
  return v;
}

uint64_t Task::period_upload(StatsPeriod p) {
  Lock g(meta_.upload_lock);
  return meta_.upload_totals[static_cast<size_t>(p)];
}

void Task::add_period_upload(StatsPeriod p, uint64_t n) {
  Lock g(meta_.upload_lock);
  meta_.upload_totals[static_cast<size_t>(p)] += n;
}

uint64_t Task::stats_size() const {
  // A torrent from a peer replaces the sizes under the task lock.
  Lock g(store_.lock());
  if (!meta_.files.empty()) return meta_.files.front().length;
  return static_cast<uint64_t>(meta_.total_length);
}

}  // namespace wexa
