// The tasks' side of the HTTP tracker client: what they announce, the redirects they follow
// and the peers they take from an answer.
#include <memory>
#include <vector>

#include "peers/fetch_task.h"
#include "peers/swarm_host.h"
#include "peers/task.h"
#include "peers/tracker_client.h"

namespace wexa {

namespace {
// Reverses the two bytes of a 16-bit value, so 0x1AE1 becomes 0xE11A and back again; here it turns
// the network-order ports of tracker entries into the order the index port is kept in.
uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
}  // namespace

bool Task::announce_params(uint32_t addr_net, uint16_t port_net, AnnounceParams* out) {
  int64_t left;
  {
    Lock g(meta_.bitfield_lock);
    // Can come out negative if have_bytes exceeds total_length; tracker_announce_params clamps it
    // to 0.
    left = meta_.total_length - meta_.have_bytes;
  }
  // The bitfield lock is released before tracker_lock_ is taken, so the two are never held
  // together here.
  Lock g(tracker_lock_);
  return tracker_announce_params(meta_, hash_, host_.state().settings.peer_id(), host_.listen_port(), left,
                                 addr_net, port_net, out);
}

void Task::announce_to_trackers() {
  std::vector<TrackerEntry> list;
  {
    Lock g(tracker_lock_);
    // Entries are copied under tracker_lock_ so that host_.connect below runs with the lock
    // released.
    for (const auto& [url, t] : meta_.trackers) list.push_back(t);
  }
  // The network's own tracker is the index server: it hears of the task over UDP.
  const uint32_t index_addr = host_.state().index_addr.load();
  const uint16_t index_port = host_.state().index_port.load();
  for (const TrackerEntry& t : list) {
    // The index server hears of the task another way, so its entry is skipped; the match needs
    // both the address and the port.
    if (t.ip_net == index_addr && swap16(t.port_net) == index_port) continue;
    auto p = std::make_unique<PeerInfo>(t.ip_net, swap16(t.port_net));
    p->set_peer_id(tracker_peer_id());
    host_.connect(ConnectType::kTracker, std::move(p), *this);
  }
}

// A redirect changes meta_.trackers, so it is followed under tracker_lock_. The connection is
// closed in every case, whether a connection to the redirect target was opened or not.
void Task::tracker_reply(Connection& c, const TrackerReply& r) {
  if (r.kind == TrackerReplyKind::kRedirect) {
    std::unique_ptr<PeerInfo> next;
    {
      Lock g(tracker_lock_);
      next = follow_tracker_redirect(meta_, r.redirect_url, server_tracker_resolver(&host_.state()));
    }
    if (next) host_.connect(ConnectType::kTracker, std::move(next), *this);
  } else if (r.kind == TrackerReplyKind::kAnswer) {
    on_tracker_peers(r);
  }
  c.close();
}

bool Task::has_peer_link_to(uint32_t addr_net) {
  Lock g(conn_lock_);
  for (Member& m : links_)
    if (m.c->remote_addr() == addr_net && dynamic_cast<TrackerConnection*>(m.c) == nullptr) return true;
  return false;
}

void FetchTask::on_tracker_peers(const TrackerReply& r) {
  // A stopped task ignores answers. The lambda below takes conn_lock_ (inside has_peer_link_to)
  // and releases it before it takes peer_lock_.
  if (run_state() == RunState::kStopped) return;
  auto known = [this](uint32_t addr) {
    if (has_peer_link_to(addr)) return true;
    Lock g(peer_lock_);
    for (const auto& q : pending_)
      if (q->addr_net == addr) return true;
    return false;
  };
  for (auto& p : tracker_answer_peers(r, host_.state().local_addr.load(), host_.state().public_addr.load(),
                                      host_.listen_port(), known))
    connect_peer(std::move(p));
}

}  // namespace wexa
