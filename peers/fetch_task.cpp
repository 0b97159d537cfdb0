#include "peers/fetch_task.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "common/log.h"
#include "content/file_ops.h"
#include "peers/connect_attempts.h"
#include "peers/peer_wire.h"
#include "peers/swarm_host.h"
#include "platform/ticks.h"

namespace wexa {

namespace {
constexpr uint32_t kBlock = 16384;
// Pieces far from the cursor start only while less than this is buffered.
constexpr int64_t kFarBufferBytes = 0x4FFFFFF;
constexpr int64_t kFarDistance = 0x5000000;
// Ticks (5 s each) before a task with no connection asks the index server for peers again.
constexpr uint32_t kNoPeerRequery = 12;

// Requests given up (cancelled, expired, dropped by a choke) whose late replies are still
// taken rather than treated as unasked-for.
constexpr size_t kGivenUpKept = 256;
// End game: a request outstanding at one peer is asked of a second one once it has waited
// this many times its peer's usual reply latency, and at least kEndGameMinAgeMs.
constexpr uint32_t kEndGameLatencies = 2;
constexpr uint32_t kEndGameMinAgeMs = 250;

bool bit(const std::vector<uint8_t>& bf, uint32_t i) {
  return i / 8 < bf.size() && (bf[i / 8] & (0x80 >> (i % 8))) != 0;
}

bool same_block(const PeerInfo::Sent& s, uint32_t piece, uint32_t begin) {
  return s.piece == piece && s.begin == begin;
}

void give_up(PeerInfo& p, const PeerInfo::Sent& s) {
  if (p.given_up.size() >= kGivenUpKept) p.given_up.erase(p.given_up.begin());
  p.given_up.push_back(s);
}
}  // namespace

FetchTask::FetchTask(SwarmHost& host, std::string folder, std::string name, std::string data_folder,
                     const TaskSettings& settings, const TaskHash& hash)
    : Task(host, TaskCategory::kFromHash, std::move(folder), std::move(name), std::move(data_folder), settings) {
  set_hash(hash);
}

FetchTask::FetchTask(SwarmHost& host, std::string folder, std::string name, std::string data_folder,
                     const TaskSettings& settings, std::string torrent_path)
    : Task(host, TaskCategory::kFromTorrent, std::move(folder), std::move(name), std::move(data_folder), settings),
      torrent_source_(std::move(torrent_path)) {}

void FetchTask::announce_start() {
  set_run_state(mode_ == 1 ? RunState::kActive : RunState::kPaused);
  queue_index(meta_.is_complete() ? index_wire::kOffer : index_wire::kPeerRequest);
  // Outside trackers hear of the task at once, not only at the first re-announce.
  if (meta_.has_torrent() && !own_tracker() && !meta_.is_complete() && run_state() == RunState::kActive)
    announce_to_trackers();
}

int FetchTask::start() {
  if (category() == TaskCategory::kFromHash) {
    PieceStore::FetchStart r = store_.start_fetch(hash_);
    if (r == PieceStore::FetchStart::kFailed) return -1;
    if (host_.find_other(hash_, this) != nullptr) return kExists;
    announce_start();
    return 0;
  }
  // From a torrent file: it lives in the data folder under the task's key.
  if (!torrent_source_.empty() && torrent_source_ != meta_.torrent_path()) {
    std::vector<uint8_t> t;
    if (!files::read_all(torrent_source_, kMaxTorrentBytes, t) ||
        !files::replace_atomically(meta_.torrent_path(), t.data(), t.size()))
      return -1;
  }
  if (store_.open_local_torrent() != 0) return -1;
  set_hash(meta_.task_hash());
  if (host_.find_other(hash_, this) != nullptr) return kExists;
  if (store_.create_files() != 0) return -1;
  store_.trust_resume_on_disk();
  store_.set_cursor(0);
  announce_start();
  return 0;
}

void FetchTask::activate() {
  const RunState s = run_state();
  if (s == RunState::kPaused) {
    set_run_state(RunState::kActive);
    ask_ready_links();
    if (!meta_.is_complete()) queue_index(index_wire::kPeerRequest);
  } else if (s == RunState::kStopped) {
    set_run_state(RunState::kActive);
    start();
  }
}

void FetchTask::deactivate() {
  queue_index(index_wire::kWithdraw);
  {
    Lock g(peer_lock_);
    pending_.clear();
  }
  Task::deactivate();
  store_.close_files();
}

void FetchTask::delete_task_files() { store_.delete_task_files(); }

size_t FetchTask::pending_count() {
  Lock g(peer_lock_);
  return pending_.size();
}

// --- messages ---

void FetchTask::on_message(uint32_t code, const uint8_t* msg, size_t n, Connection& link) {
  PeerInfo* p = link.peer();
  switch (code) {
    case msg::kChoke: {
      // A choking peer throws our queued requests away: their blocks go back to be asked
      // of anyone, and the window starts small again.
      Lock g(conn_lock_);
      if (p != nullptr) {
        release_requests(*p);
        p->window.on_choke();
      }
      if (Member* m = member(link)) {
        m->choked = true;
        m->ready = true;
      }
      return;
    }
    case msg::kUnchoke:
      set_choked(link, false);
      if (is_ready(link)) request_blocks(link);
      return;
    case msg::kHave:
      on_have(link, msg, n);
      return;
    case msg::kBitfield:
      on_bitfield(link, msg, n);
      return;
    case msg::kPiece:
      on_piece(link, msg, n);
      return;
    case msg::kTorrent:
      install_torrent(link, msg, n);
      return;
    case msg::kExtensionList:
      send_extension_peer_id(link);
      return;
    default:
      Task::on_message(code, msg, n, link);
  }
}

void FetchTask::on_have(Connection& link, const uint8_t* msg, size_t n) {
  PeerInfo* p = link.peer();
  uint32_t index;
  if (p == nullptr || !peer_wire::decode_have(msg, n, &index)) return;
  {
    // The torrent's shape may be installed by another thread; it is read under the task lock,
    // which comes after the connection lock.
    Lock g(conn_lock_);
    Lock t(store_.lock());
    if (p->bitfield.empty()) p->bitfield.assign(meta_.bitfield_size, 0);
    if (index / 8 >= p->bitfield.size() || (meta_.has_torrent() && index >= meta_.piece_count)) {
      link.close();
      return;
    }
    p->bitfield[index / 8] |= static_cast<uint8_t>(0x80 >> (index % 8));
  }
  if (is_ready(link)) request_blocks(link);
}

void FetchTask::on_bitfield(Connection& link, const uint8_t* msg, size_t n) {
  PeerInfo* p = link.peer();
  std::span<const uint8_t> have;
  if (p == nullptr || !peer_wire::decode_bitfield(msg, n, &have)) return;
  bool wrong_size;
  {
    Lock t(store_.lock());
    wrong_size = meta_.has_torrent() && have.size() != meta_.bitfield_size;
  }
  if (wrong_size) {
    link.close();
    return;
  }
  {
    Lock g(conn_lock_);
    p->bitfield.assign(have.begin(), have.end());
  }
  if (is_ready(link) && !meta_.is_complete()) {
    static const auto interested = peer_wire::encode_bare(msg::kInterested);
    if (!send_or_close(link, interested.data(), interested.size())) return;
    request_blocks(link);
  }
}

void FetchTask::on_piece(Connection& link, const uint8_t* msg, size_t n) {
  PeerInfo* p = link.peer();
  peer_wire::Block block;
  if (p == nullptr || !peer_wire::decode_piece(msg, n, &block)) return;
  const uint32_t index = block.piece;
  const uint32_t begin = block.begin;
  const auto count = static_cast<uint32_t>(block.data.size());
  const uint32_t now = tick_count();
  {
    // The outstanding requests are added by whichever thread asked; matched and removed
    // under the same lock.
    Lock g(conn_lock_);
    auto it = std::find_if(p->requests.begin(), p->requests.end(),
                           [&](const PeerInfo::Sent& s) { return same_block(s, index, begin); });
    if (it != p->requests.end()) {
      p->window.on_reply(now - it->at, it->in_use);
      p->requests.erase(it);
    } else {
      // A reply to a request given up is still welcome; one never asked for is a fault.
      auto late = std::find_if(p->given_up.begin(), p->given_up.end(),
                               [&](const PeerInfo::Sent& s) { return same_block(s, index, begin); });
      if (late == p->given_up.end()) {
        link.close();
        return;
      }
      p->given_up.erase(late);
    }
    p->download.add(now, count);
    if (Member* m = member(link)) m->received += count;
  }
  meta_.add_download(count);
  received_ += count;
  // The task lock is taken and released inside; the have broadcast needs the connection
  // lock, which comes first in the lock order.
  if (endgame_.load()) cancel_duplicates(link, index, begin, count);
  int write_error = 0;
  PieceStore::Store r = store_.store_block(index, begin, block.data.data(), count, &write_error);
  if (r == PieceStore::Store::kWriteFailed) on_write_failed(write_error);
  if (r == PieceStore::Store::kAccepted) {
    if (write_failing_.load()) on_write_worked();
    broadcast_have(index);
    // The whole content is here: the index server now lists us as one who offers it, and
    // stops counting us among those who seek it. Once, however many last pieces race in.
    if (meta_.is_complete() && !offered_complete_.exchange(true)) {
      queue_index(index_wire::kOffer);
      log_info("fetch %s%s: complete, %lld bytes", folder().c_str(), name().c_str(),
               static_cast<long long>(meta_.total_length));
    }
  }
  if (link.closed()) return;
  request_blocks(link);
}

void FetchTask::cancel_duplicates(Connection& link, uint32_t piece, uint32_t begin, uint32_t count) {
  // The same blocks asked of other peers in the end game: their requests are cancelled (a
  // reply already under way is still taken when it comes).
  std::vector<std::pair<Connection*, peer_wire::BlockRequest>> cancels;
  Lock g(conn_lock_);
  for (Member& m : links_) {
    PeerInfo* q = m.c->peer();
    if (m.c == &link || q == nullptr) continue;
    for (auto it = q->requests.begin(); it != q->requests.end();) {
      if (it->piece == piece && it->begin >= begin && it->begin + it->length <= begin + count) {
        cancels.push_back({m.c, {it->piece, it->begin, it->length}});
        give_up(*q, *it);
        it = q->requests.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [c, r] : cancels) {
    const auto cancel = peer_wire::encode_cancel(r);
    send_or_close(*c, cancel.data(), cancel.size());
  }
}

void FetchTask::release_requests(PeerInfo& p) {
  // Caller holds the connection lock; the task lock comes after it.
  Lock t(store_.lock());
  for (const PeerInfo::Sent& s : p.requests) {
    store_.release_blocks(s.piece, s.begin, s.length);
    give_up(p, s);
  }
  p.requests.clear();
}

void FetchTask::closed(Connection& link) {
  {
    Lock g(conn_lock_);
    if (PeerInfo* p = link.peer()) release_requests(*p);
  }
  Task::closed(link);
}

void FetchTask::broadcast_have(uint32_t piece) {
  const auto have = peer_wire::encode_have(piece);
  Lock g(conn_lock_);
  std::vector<Connection*> targets;
  for (Member& m : links_) {
    PeerInfo* q = m.c->peer();
    if (q != nullptr && q->kind == PeerKind::kNetwork && !q->bitfield.empty() && !bit(q->bitfield, piece))
      targets.push_back(m.c);
  }
  for (Connection* l : targets) send_or_close(*l, have.data(), have.size());
}

void FetchTask::install_torrent(Connection& link, const uint8_t* msg, size_t n) {
  // Checked and installed under the task lock alone. Asking links for blocks and closing a
  // link both take the connection lock, which comes before the task lock: they wait until
  // it is let go (two peers' torrents on two group threads would otherwise hang both).
  std::span<const uint8_t> file;
  if (!peer_wire::decode_torrent(msg, n, &file)) {
    link.close();
    return;
  }
  enum class Outcome { kHadOne, kInstalled, kRefused, kIgnored } outcome;
  {
    Lock g(store_.lock());
    if (meta_.has_torrent()) {
      outcome = Outcome::kHadOne;
    } else {
      // Checked on a probe first, so a torrent for another task never replaces nothing with junk.
      TorrentMeta probe(meta_.key, "", meta_.server);
      if (probe.load_memory(file.data(), file.size()) != 0) {
        outcome = Outcome::kRefused;
      } else if (probe.piece_table_digest() != hash_) {
        outcome = Outcome::kIgnored;
      } else if (meta_.load_memory(file.data(), file.size()) != 0 || store_.create_fetched_file() != 0) {
        outcome = Outcome::kRefused;
      } else if (!files::replace_atomically(meta_.torrent_path(), file.data(), file.size())) {
        log_error("cannot write %s; the task stays recorded", meta_.torrent_path().c_str());
        outcome = Outcome::kIgnored;
      } else {
        store_.set_cursor(store_.cursor());
        outcome = Outcome::kInstalled;
      }
    }
  }
  switch (outcome) {
    case Outcome::kHadOne:
      if (is_ready(link)) request_blocks(link);
      return;
    case Outcome::kInstalled:
      ask_ready_links();
      return;
    case Outcome::kRefused:
      link.close();
      return;
    case Outcome::kIgnored:
      return;
  }
}

void FetchTask::ask_ready_links() {
  Lock g(conn_lock_);
  std::vector<Connection*> ready;
  for (Member& m : links_)
    if (m.ready && m.c->peer() != nullptr && !m.c->peer()->bitfield.empty()) ready.push_back(m.c);
  for (Connection* l : ready) request_blocks(*l);
}

// --- choosing and requesting ---

int64_t FetchTask::choose_piece(Connection& link) {
  PeerInfo* p = link.peer();
  if (p == nullptr) return -1;
  // The peer's bitfield is replaced under the connection lock and the torrent installed under
  // the task lock, each possibly on another thread: both are held, in that order.
  Lock c(conn_lock_);
  Lock t(store_.lock());
  if (!meta_.has_torrent() || meta_.piece_count == 0 || p->bitfield.size() != meta_.bitfield_size)
    return -1;
  const uint32_t count = meta_.piece_count;
  const uint32_t at = static_cast<uint32_t>(store_.cursor() / meta_.piece_length);
  auto wanted = [&](uint32_t i) { return bit(p->bitfield, i) && !meta_.has_piece(i) && !meta_.is_busy(i); };
  for (uint32_t i = at; i < count; ++i)
    if (wanted(i)) return i;
  const uint32_t end = std::min(count, (at / 8) * 8 + 8);
  for (uint32_t i = 0; i < end; ++i)
    if (wanted(i)) return i;
  return -1;
}

bool FetchTask::choose_duplicate(Connection& link, uint32_t now, PeerInfo::Sent* out) {
  PeerInfo* p = link.peer();
  if (p == nullptr) return false;
  Lock c(conn_lock_);
  Lock t(store_.lock());
  // How many peers each outstanding block is asked of: a block goes to two at most.
  std::map<std::pair<uint32_t, uint32_t>, int> askers;
  for (Member& m : links_)
    if (PeerInfo* q = m.c->peer())
      for (const PeerInfo::Sent& s : q->requests) ++askers[{s.piece, s.begin}];
  const PeerInfo::Sent* best = nullptr;
  for (Member& m : links_) {
    PeerInfo* q = m.c->peer();
    if (m.c == &link || q == nullptr) continue;
    const uint32_t wait = std::max(kEndGameMinAgeMs, kEndGameLatencies * q->window.latency_ms());
    for (const PeerInfo::Sent& s : q->requests) {
      if (now - s.at < wait || askers[{s.piece, s.begin}] > 1) continue;
      if (!bit(p->bitfield, s.piece) || meta_.has_piece(s.piece)) continue;
      // The peer's own requests come in its own size: a run that fits its request size.
      if (!p->plain_id && s.length > kBlock) continue;
      if (best == nullptr || static_cast<int32_t>(s.at - best->at) < 0) best = &s;
    }
  }
  if (best == nullptr) return false;
  *out = *best;
  return true;
}

void FetchTask::set_choked(Connection& link, bool c) {
  Lock g(conn_lock_);
  if (Member* m = member(link)) m->choked = c;
}

bool FetchTask::may_request(Connection& link) {
  PeerInfo* p = link.peer();
  // Our own peers answer at once; other BitTorrent peers start by choking us and drop what
  // is asked while they do, so they are asked only once they unchoke.
  if (p == nullptr || p->kind == PeerKind::kNetwork) return true;
  Lock g(conn_lock_);
  Member* m = member(link);
  return m != nullptr && !m->choked;
}

void FetchTask::on_write_failed(int error) {
  // Pieces still on their way are dropped as they fail too; one hold covers them all.
  if (write_hold_.exchange(true)) return;
  const uint32_t prev = write_backoff_ms_.load();
  const uint32_t backoff = prev == 0 ? kFirstWriteBackoffMs : std::min(prev * 2, kMaxWriteBackoffMs);
  write_backoff_ms_ = backoff;
  write_retry_at_ = tick_count() + backoff;
  if (!write_failing_.exchange(true))
    log_error("fetch %s%s: cannot write its data (%s); requests paused, trying again every %u s at first",
              folder().c_str(), name().c_str(), std::strerror(error), backoff / 1000);
}

void FetchTask::on_write_worked() {
  if (!write_failing_.exchange(false)) return;
  write_backoff_ms_ = 0;
  log_info("fetch %s%s: writing again", folder().c_str(), name().c_str());
}

void FetchTask::retry_writes() {
  if (!write_hold_.load() || static_cast<int32_t>(tick_count() - write_retry_at_.load()) < 0) return;
  write_hold_ = false;
  ask_ready_links();
}

void FetchTask::request_blocks(Connection& link) {
  if (run_state() != RunState::kActive || link.closed() || !may_request(link)) return;
  // Nothing is asked for while pieces cannot be written: they would only be fetched again and
  // again. The link keeps its ready mark for the retry.
  if (write_hold_.load()) return;
  PeerInfo* p = link.peer();
  if (p == nullptr) return;
  // The thread that takes the link's ready mark fills its window; any other thread that
  // reaches it meanwhile (an install, a reply on another group) leaves it be.
  {
    Lock g(conn_lock_);
    Member* m = member(link);
    if (m == nullptr || !m->ready) return;
    m->ready = false;
  }
  std::vector<uint8_t> out;  // the requests, sent in one go
  const uint32_t now = tick_count();
  for (;;) {
    {
      Lock g(conn_lock_);
      if (p->requests.size() >= p->window.size()) break;
    }
    PeerInfo::Sent sent;
    sent.at = now;
    const int64_t chosen = choose_piece(link);
    BlockRun run;
    if (chosen >= 0) {
      const auto piece = static_cast<uint32_t>(chosen);
      Lock g(store_.lock());
      const int64_t buffered = static_cast<int64_t>(store_.buffer_count()) * meta_.piece_length;
      const bool far = buffered > kFarBufferBytes && meta_.piece_offset(piece) >= store_.cursor() + kFarDistance;
      if (store_.find_buffer(piece) != nullptr || (!far && store_.open_buffer(piece) != nullptr))
        run = store_.pick_blocks(piece, p->plain_id ? 4 : 1, now);
      if (run.count > 0) {
        sent.piece = piece;
        sent.begin = run.first * kBlock;
        sent.length = std::min(run.count * kBlock, meta_.piece_size(piece) - sent.begin);
      }
    }
    if (run.count == 0) {
      // A piece that may not start yet (too far ahead of the cursor) waits; with none left
      // unrequested, every block still missing is asked for: the end game.
      if (chosen >= 0 || !choose_duplicate(link, now, &sent)) break;
      sent.at = now;
      endgame_ = true;
    }
    {
      Lock g(conn_lock_);
      sent.in_use = p->requests.size() + 1 >= p->window.size();
      p->requests.push_back(sent);
    }
    const auto req = peer_wire::encode_request({sent.piece, sent.begin, sent.length});
    out.insert(out.end(), req.begin(), req.end());
  }
  set_ready(link, true);
  if (!out.empty()) send_or_close(link, out.data(), out.size());
}

// --- peers ---

void FetchTask::tick() {
  ++ticks_;
  expire_link_requests(tick_count());
  {
    Lock g(store_.lock());
    store_.expire_requests(tick_count());
  }
  retry_writes();
  // Links with room in their windows ask again: blocks given up by a time-out or a choke,
  // and end-game duplicates that were not yet due when their link last asked.
  if (!write_hold_.load() && !meta_.is_complete()) ask_ready_links();
  const bool outside = meta_.has_torrent() && !own_tracker();
  if (!outside) {
    // A task without a single connection asks again after a minute, not after the interval
    // a short list sets: an empty first list would otherwise leave it idle for 20 minutes.
    const size_t links = connection_count();
    const uint32_t wait = links == 0 ? std::min(requery_, kNoPeerRequery) : requery_;
    if (links > 50 || ticks_ <= wait) return;
  } else {
    if (connection_count() == 0) ticks_ += 6;
    if (ticks_ <= 36) return;
  }
  ticks_ = 0;
  if (meta_.is_complete()) return;
  if (outside && run_state() == RunState::kActive) announce_to_trackers();
  queue_index(index_wire::kPeerRequest);
}

void FetchTask::expire_link_requests(uint32_t now) {
  // A request unanswered past the time-out is given up at its link (the store makes its
  // blocks missing again) and halves the link's window.
  Lock g(conn_lock_);
  for (Member& m : links_) {
    PeerInfo* q = m.c->peer();
    if (q == nullptr) continue;
    bool late = false;
    for (auto it = q->requests.begin(); it != q->requests.end();) {
      if (now - it->at > kRequestTimeoutMs) {
        give_up(*q, *it);
        it = q->requests.erase(it);
        late = true;
      } else {
        ++it;
      }
    }
    if (late) q->window.on_timeout();
  }
}

bool FetchTask::connect_peer(std::unique_ptr<PeerInfo> p) {
  if (p->nat_type != 0) return host_.connect(ConnectType::kUdp, std::move(p), *this);
  // No half-open limit on this platform; the attempt limit still bounds connects in flight,
  // and peers beyond it wait here until an attempt ends.
  if (connect_attempts_in_flight() >= std::max<int>(1, host_.state().settings.connect_attempt_limit.load())) {
    Lock g(peer_lock_);
    pending_.push_back(std::move(p));
    return false;
  }
  return host_.connect(ConnectType::kTcp, std::move(p), *this);
}

void FetchTask::requeue(std::unique_ptr<PeerInfo> p) {
  if (!p || run_state() == RunState::kStopped) return;
  Lock g(peer_lock_);
  pending_.push_front(std::move(p));
}

bool FetchTask::connect_next_pending() {
  if (run_state() == RunState::kStopped) return false;
  for (;;) {
    std::unique_ptr<PeerInfo> p;
    {
      Lock g(peer_lock_);
      if (pending_.empty()) return false;
      if (connect_attempts_in_flight() >= std::max<int>(1, host_.state().settings.connect_attempt_limit.load()))
        return false;
      p = std::move(pending_.front());
      pending_.pop_front();
    }
    const ConnectType type = p->nat_type != 0 ? ConnectType::kUdp : ConnectType::kTcp;
    if (host_.connect(type, std::move(p), *this)) return true;
  }
}

bool FetchTask::has_link_to_peer(uint32_t addr, uint16_t port, const PeerId& id) {
  Lock g(conn_lock_);
  for (Member& m : links_) {
    const PeerInfo* q = m.c->peer();
    if (q != nullptr && q->addr_net == addr && (q->port == port || same_peer(q->peer_id, id))) return true;
  }
  return false;
}

void FetchTask::on_peer_list(const uint8_t* msg, size_t n) {
  index_wire::TaskAnswer head;
  std::vector<index_wire::PeerEntry> entries;
  if (index_wire::decode_peer_list(msg, n, &head, &entries) != index_wire::Error::kOk) return;
  if (head.status != index_wire::kTaskOk) {
    if (head.status == index_wire::kTaskRetry) queue_index(index_wire::kPeerRequest);
    return;
  }
  if (n < index_wire::kPeerListOffset) return;
  if (entries.size() < index_wire::kMaxPeersPerAnswer) requery_ = 240;
  if (meta_.is_complete() || run_state() == RunState::kStopped) return;
  for (const index_wire::PeerEntry& e : entries) {
    const uint32_t addr = e.addr;
    const uint16_t port = e.port;
    if (host_.state().is_self(addr, port)) continue;
    // Every source listed is connected, several behind one address (their ports differ)
    // included; a peer already linked is known by its address and port or by its id.
    const PeerId id = listed_peer_id(addr, e.id_tail.data());
    if (has_link_to_peer(addr, port, id)) continue;
    {
      Lock g(peer_lock_);
      bool known = false;
      for (const auto& q : pending_) known = known || (q->addr_net == addr && q->port == port);
      if (known) continue;
    }
    auto p = std::make_unique<PeerInfo>(addr, port);
    p->set_peer_id(id);
    p->nat_type = e.nat_type;
    connect_peer(std::move(p));
  }
}

}  // namespace wexa
