// The announce request of the HTTP tracker client: one HTTP/1.0 GET that asks a tracker for
// peers of a task. Built from plain values so that it does not depend on a socket or a task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/digest.h"
#include "common/settings.h"

namespace wexa {

// The peer id a tracker connection and the peers a tracker names carry.
constexpr char kTrackerPeerId[] = "BT00001-000000000000";
PeerId tracker_peer_id();

// Every ASCII letter and digit stays; every other byte becomes '%' and two upper-case hex
// digits (so '-', '.', '_' and '~' are escaped too).
std::string url_escape(const uint8_t* p, size_t n);

struct AnnounceParams {
  TaskHash task_hash{};
  PeerId peer_id{};
  uint16_t port = 0;   // our peer listener, host order
  int64_t left = 0;    // bytes still missing
  std::string host;    // Host header: host[:port] as the tracker URL gives it
};

// The whole request. The path is always /announce, whatever path the tracker URL names.
std::string announce_request(const AnnounceParams& a);

// "host[:port]" of an http:// URL (what follows the scheme up to the first '/'); "" when the
// URL is not http://, names no host, or holds blanks or control bytes there.
std::string tracker_url_authority(std::string_view url);

}  // namespace wexa
