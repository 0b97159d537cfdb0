/*
 * Plain functions over a task's TorrentMeta, which Task calls with tracker_lock_ held: they build
 * the announce for one tracker, follow a redirect by adding its target to the tracker map, and
 * sift an answer's peer list into records to connect to. None of them touches a socket; the
 * records they return are opened by the caller.
 */
#include "peers/tracker_client.h"

#include <set>

namespace wexa {

bool tracker_announce_params(const TorrentMeta& meta, const TaskHash& hash, const PeerId& own_id,
                             uint16_t listen_port, int64_t left, uint32_t addr_net, uint16_t port_net,
                             AnnounceParams* out) {
  // An unknown tracker or an unusable URL both yield an empty authority, and so false.
  std::string host = tracker_url_authority(meta.tracker_url(addr_net, port_net));
  if (host.empty()) return false;
  out->task_hash = hash;
  out->peer_id = own_id;
  out->port = listen_port;
  // A negative count of bytes left is sent as 0.
  out->left = left < 0 ? 0 : left;
  out->host = std::move(host);
  return true;
}

std::unique_ptr<PeerInfo> follow_tracker_redirect(TorrentMeta& meta, const std::string& url,
                                                  const TrackerResolver& resolver) {
  // Refuses an empty URL, a full map of 16 trackers, or a URL already in the map, so redirect
  // chains stay bounded.
  if (url.empty() || meta.trackers.size() >= kMaxTrackers || meta.trackers.count(url) != 0) return nullptr;
  TrackerEntry e;
  e.url = url;
  // A nonzero result means the URL did not resolve; the map is then left unchanged.
  if (resolve_tracker_url(url, resolver, &e.ip_net, &e.port_net) != 0) return nullptr;
  meta.add_tracker(e);
  // The entry keeps its port in network order, and PeerInfo takes it in host order.
  const uint16_t port = static_cast<uint16_t>((e.port_net >> 8) | (e.port_net << 8));
  auto p = std::make_unique<PeerInfo>(e.ip_net, port);
  p->set_peer_id(tracker_peer_id());
  return p;
}

std::vector<std::unique_ptr<PeerInfo>> tracker_answer_peers(const TrackerReply& r, uint32_t own_addr_net,
                                                            uint32_t own_public_net, uint16_t own_port,
                                                            const std::function<bool(uint32_t)>& known) {
  std::vector<std::unique_ptr<PeerInfo>> out;
  if (r.kind != TrackerReplyKind::kAnswer) return out;
  std::set<uint32_t> seen;
  for (const TrackerPeer& t : r.peers) {
    const bool own_addr = t.addr_net == own_addr_net || (own_public_net != 0 && t.addr_net == own_public_net);
    // Self needs both the address and the port, so another process on our address at another port
    // is kept.
    if (own_addr && t.port == own_port) continue;
    // Deduplication is by address only: a second port on an address already taken is dropped.
    if (!seen.insert(t.addr_net).second) continue;
    if (known && known(t.addr_net)) continue;
    auto p = std::make_unique<PeerInfo>(t.addr_net, t.port);
    p->set_peer_id(tracker_peer_id());
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace wexa
