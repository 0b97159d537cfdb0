// Tracker URLs to addresses: "http://host[:port][/path]" or "udp://host[:port]". The network's
// own tracker host (from WEXA_TRACKER_URL) stands for the index server and is never looked up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wexa {

struct ProcessState;

// Name to first IPv4 address (network order); false when it does not resolve.
using HostLookup = bool (*)(const std::string& host, uint32_t* addr_net);

struct TrackerResolver {
  std::string own_host;       // host of the network's own tracker URL
  uint32_t own_addr_net = 0;  // what it stands for: the index-server address
  HostLookup lookup = nullptr;
};

// Resolves a tracker URL: the part after the scheme up to the first '/', split at the last ':'
// (port 80 without one). 0 on success with address and port in network order, -1 on failure.
int resolve_tracker_url(std::string_view url, const TrackerResolver& r, uint32_t* ip_net,
                        uint16_t* port_net);

// The resolver of a server: own host from deployment().tracker_url, its address the server's
// index-server address known now (0 without a server: the own host then resolves to
// nothing), other names through the system resolver.
TrackerResolver server_tracker_resolver(const ProcessState* server);

// Replaces the system resolver for other names (tests and fuzzers keep lookups off the
// network this way); null restores it.
void set_tracker_host_lookup(HostLookup lookup);

// Host of an http:// or udp:// URL, "" when there is none.
std::string tracker_url_host(std::string_view url);

}  // namespace wexa
