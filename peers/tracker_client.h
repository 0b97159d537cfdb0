// What a task does with its trackers, apart from the connection: the announce it sends, the
// redirects it follows and the peers it takes from an answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "content/torrent_meta.h"
#include "content/tracker_url.h"
#include "peers/peer_info.h"
#include "peers/tracker_request.h"
#include "peers/tracker_response.h"

namespace wexa {

// A task follows redirects only while it knows fewer trackers than this, and never to a
// tracker it already knows: a tracker that keeps redirecting cannot make it loop or grow.
constexpr size_t kMaxTrackers = 16;

// The announce for the tracker at addr:port (network order) of the task's tracker map.
// False when the map has no such tracker or its URL gives no usable Host.
bool tracker_announce_params(const TorrentMeta& meta, const TaskHash& hash, const PeerId& own_id,
                             uint16_t listen_port, int64_t left, uint32_t addr_net, uint16_t port_net,
                             AnnounceParams* out);

// Follows a redirect: resolves the target, adds it to the tracker map and returns the record
// to open a tracker connection with; null when it is not followed (unresolvable, known, or
// the map is full). The caller guards the map.
std::unique_ptr<PeerInfo> follow_tracker_redirect(TorrentMeta& meta, const std::string& url,
                                                  const TrackerResolver& resolver);

// The peers of an answer worth a connection: not ourselves (own local or public address at
// own port; public 0 when unknown), not one `known` already names (connected or waiting), no
// address twice. Each carries the peer id kTrackerPeerId, so it counts as another BitTorrent
// peer unless its address is private.
std::vector<std::unique_ptr<PeerInfo>> tracker_answer_peers(const TrackerReply& r, uint32_t own_addr_net,
                                                            uint32_t own_public_net, uint16_t own_port,
                                                            const std::function<bool(uint32_t)>& known);

}  // namespace wexa
