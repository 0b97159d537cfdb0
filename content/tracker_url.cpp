/*
 * Turns tracker URLs into an IPv4 address and port, both in network order. authority cuts out
 * "host[:port]" and split separates and checks the port. resolve_tracker_url then maps the
 * network's own host to the stored index address and sends other names to the resolver's lookup.
 * The process-wide lookup is copied into a resolver when server_tracker_resolver builds it, so set
 * it before that call.
 */
#include "content/tracker_url.h"

#include <atomic>
#include <cstring>

#include "common/bytes.h"
#include "common/deployment.h"
#include "common/netaddr.h"
#include "common/process_state.h"
#include "platform/ascii.h"

namespace wexa {

static std::atomic<HostLookup> g_lookup{nullptr};

void set_tracker_host_lookup(HostLookup lookup) { g_lookup.store(lookup); }

// "host[:port]" after the scheme, up to the first '/'; false for other schemes.
static bool authority(std::string_view url, std::string_view* out) {
  std::string_view rest;
  if (url.substr(0, 7) == "http://")
    rest = url.substr(7);
  else if (url.substr(0, 6) == "udp://")
    rest = url.substr(6);
  else
    return false;
  *out = rest.substr(0, rest.find('/'));
  return true;
}

static bool split(std::string_view auth, std::string_view* host, uint16_t* port) {
  size_t colon = auth.rfind(':');
  *host = auth.substr(0, colon);
  *port = 80;
  if (colon != std::string_view::npos) {
    std::string_view digits = auth.substr(colon + 1);
    // At most five digits keeps p from overflowing (99999 at most); "host:" with no digits fails
    // here.
    if (digits.empty() || digits.size() > 5) return false;
    uint32_t p = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      p = p * 10 + static_cast<uint32_t>(c - '0');
    }
    // "host:0" and "host:70000" are refused; with no colon the port stays 80.
    if (p == 0 || p > 65535) return false;
    *port = static_cast<uint16_t>(p);
  }
  // ":8080" leaves an empty host and fails.
  return !host->empty();
}

std::string tracker_url_host(std::string_view url) {
  std::string_view auth, host;
  uint16_t port = 0;
  if (!authority(url, &auth) || !split(auth, &host, &port)) return {};
  return std::string(host);
}

int resolve_tracker_url(std::string_view url, const TrackerResolver& r, uint32_t* ip_net,
                        uint16_t* port_net) {
  std::string_view auth, host;
  uint16_t port = 0;
  if (!authority(url, &auth) || !split(auth, &host, &port)) return -1;
  // Names with a NUL would be cut short by the system resolver: never look them up.
  if (host.find('\0') != std::string_view::npos) return -1;
  uint32_t addr = 0;
  if (!r.own_host.empty() && equals_ignoring_case(host, r.own_host)) {
    addr = r.own_addr_net;
  } else {
    HostLookup lookup = r.lookup ? r.lookup : resolve_ipv4;
    if (!lookup(std::string(host), &addr)) return -1;
  }
  // Covers the own host when no server address is known yet (own_addr_net 0).
  if (addr == 0) return -1;
  *ip_net = addr;
  // Writing big-endian bytes and copying them gives network order on any host endianness.
  uint8_t be[2];
  store_be16(be, port);
  std::memcpy(port_net, be, 2);
  return 0;
}

TrackerResolver server_tracker_resolver(const ProcessState* server) {
  TrackerResolver r;
  r.own_host = tracker_url_host(deployment().tracker_url);
  // A snapshot: a later change to index_addr is not seen by this resolver.
  r.own_addr_net = server != nullptr ? server->index_addr.load() : 0;
  r.lookup = g_lookup.load();
  return r;
}

}  // namespace wexa
